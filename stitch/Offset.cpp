/*
 * Converts between the offset text and Offset's per-lens lists. parseOffset splits on "_" and
 * fills count, lists and version; setOffset keeps the text only after a successful parse.
 * getOffset rebuilds the text from the lists, so values changed through the setters reach the
 * stored text only on the next getOffset. The setters replace whole lists without checking their
 * lengths against the lens count; getOffset and the indexed getters assert the sizes they read,
 * and every getter returns 1.
 */
#include "Offset.h"

#include <cstdio>
#include <cstdlib>

#include "OffsetTokens.h"
#include "OrvAssert.h"
#include "llog_message.h"

namespace orv {

using inner::splitTokens;
using inner::toFloat;
using inner::toInt;

namespace {

// snprintf reports the full length even when the buffer is too small. A result of 64 or more is
// formatted again into a buffer of exactly that length plus the terminator, and a negative result
// appends nothing.
void appendf(std::string& out, const char* format, double value) {
  char buffer[64];
  const int n = std::snprintf(buffer, sizeof buffer, format, value);
  if (n >= static_cast<int>(sizeof buffer)) {
    std::vector<char> large(static_cast<size_t>(n) + 1);
    std::snprintf(large.data(), large.size(), format, value);
    out.append(large.data(), static_cast<size_t>(n));
  } else if (n > 0) {
    out.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

bool Offset::setOffset(const std::string& offset) {
  // Parse first, so that a rejected text leaves the stored one in place.
  if (!parseOffset(offset)) return false;
  offset_ = offset;
  return true;
}

bool Offset::parseOffset(const std::string& offset) {
  const std::vector<std::string> tokens = splitTokens(offset);
  // splitTokens always yields at least one token, so tokens[0] exists even for empty text; a
  // non-numeric count reads as 0.
  const long long count = toInt(tokens[0]);
  // Two lenses need 1 count + 2 × 6 lens fields + width, height, type + version = 17 tokens; any
  // other count needs 9 per lens plus 2, e.g. 3 lenses need 29 and a count of 0 only "0_version".
  // long long keeps 9 × INT_MAX from overflowing.
  const long long needed = count == 2 ? 17 : 9 * count + 2;
  if (offset.empty() || count < 0 || static_cast<long long>(tokens.size()) < needed) {
    // Empty text is reported first even though its single token also fails the count check.
    if (offset.empty())
      ORV_LLOG(3) << "invalid offset string: empty text; calibration unchanged";
    else if (count < 0)
      ORV_LLOG(3) << "invalid offset string: negative lens count " << static_cast<int>(count)
                  << "; calibration unchanged";
    else
      ORV_LLOG(3) << "invalid offset string: lens count " << static_cast<int>(count) << " needs "
                  << needed << " fields, found " << tokens.size() << "; calibration unchanged";
    return false;
  }

  const int n = static_cast<int>(count);
  circleNum_ = n;
  // resize keeps existing entries up to n and zero-fills added ones, leaving each list exactly n
  // long.
  lensType_.resize(n, Lens::LENSTYPE(0));
  width_.resize(n, 0);
  height_.resize(n, 0);
  cx_.resize(n, 0.f);
  cy_.resize(n, 0.f);
  radius_.resize(n, 0.f);
  roll_.resize(n, 0.f);
  pitch_.resize(n, 0.f);
  yaw_.resize(n, 0.f);

  // Lens i starts at token stride·i + 1: with 3 lenses, lens 1 reads radius from token 10 and its
  // type from token 18; with 2 lenses, lens 1 reads tokens 7..12.
  const int stride = n == 2 ? 6 : 9;
  for (int i = 0; i < n; ++i) {
    const int base = stride * i;
    radius_[i] = toFloat(tokens[base + 1]);
    cx_[i] = toFloat(tokens[base + 2]);
    cy_[i] = toFloat(tokens[base + 3]);
    yaw_[i] = toFloat(tokens[base + 4]);
    pitch_[i] = toFloat(tokens[base + 5]);
    roll_[i] = toFloat(tokens[base + 6]);
    if (n != 2) {
      width_[i] = toInt(tokens[base + 7]);
      height_[i] = toInt(tokens[base + 8]);
      lensType_[i] = Lens::LENSTYPE(toInt(tokens[base + 9]));
    }
  }
  // The version comes from the final token, so surplus tokens change where it is read rather than
  // failing the parse.
  version_ = Lens::LENSVER(toInt(tokens.back()));
  return true;
}

int Offset::getOffset(std::string& offset) {
  // A negative count is treated as zero lenses, so only the count and the version are written.
  const size_t n = circleNum_ > 0 ? static_cast<size_t>(circleNum_) : 0;
  ORV_ASSERT(lensType_.size() >= n && width_.size() >= n && height_.size() >= n &&
             cx_.size() >= n && cy_.size() >= n && radius_.size() >= n && roll_.size() >= n &&
             pitch_.size() >= n && yaw_.size() >= n);
  offset_.clear();
  // Integers through std::to_string, so no value is ever cut short.
  auto appendInt = [this](long long value, const char* after) {
    offset_ += std::to_string(value);
    offset_ += after;
  };
  auto appendSizeAndType = [&](size_t i) {
    appendInt(width_[i], "_");
    appendInt(height_[i], "_");
    appendInt(static_cast<int>(lensType_[i]), "_");
  };
  appendInt(static_cast<unsigned>(circleNum_), "_");
  for (size_t i = 0; i < n; ++i) {
    const float reals[6] = {radius_[i], cx_[i], cy_[i], yaw_[i], pitch_[i], roll_[i]};
    // Each real gets three decimals and a trailing "_", e.g. 1024.5 becomes "1024.500_".
    for (float value : reals) appendf(offset_, "%0.3f_", value);
    if (n != 2) appendSizeAndType(i);
  }
  // A two-lens text writes width, height and type once, taken from lens 0, after both lenses' six
  // fields; this is the layout parseOffset counts as 17 tokens.
  if (n == 2) appendSizeAndType(0);
  // The version closes the text with no separator, so splitTokens reads it as the final token.
  appendInt(static_cast<int>(version_), "");
  // The rebuilt text also replaces the stored one.
  offset = offset_;
  return 1;
}

void Offset::setCircleNum(int circleNum) { circleNum_ = circleNum; }
int Offset::getCircleNum(int& circleNum) {
  circleNum = circleNum_;
  return 1;
}

void Offset::setVersion(Lens::LENSVER version) { version_ = version; }
int Offset::getVersion(Lens::LENSVER& version) {
  version = version_;
  return 1;
}

void Offset::setLensType(std::vector<Lens::LENSTYPE> lensType) { lensType_ = std::move(lensType); }
int Offset::getLensType(std::vector<Lens::LENSTYPE>& lensType) {
  lensType = lensType_;
  return 1;
}
int Offset::getLensType(Lens::LENSTYPE& lensType, int index) {
  // The indexed getters check the index only through ORV_ASSERT.
  ORV_ASSERT(index >= 0 && index < static_cast<int>(lensType_.size()));
  lensType = lensType_[index];
  return 1;
}

void Offset::setWidthAndHeight(std::vector<int> width, std::vector<int> height) {
  width_ = std::move(width);
  height_ = std::move(height);
}
int Offset::getWidthAndHeight(std::vector<int>& width, std::vector<int>& height) {
  width = width_;
  height = height_;
  return 1;
}
void Offset::setSize(std::vector<int> width, std::vector<int> height) {
  setWidthAndHeight(std::move(width), std::move(height));
}
int Offset::getSize(std::vector<int>& width, std::vector<int>& height) {
  return getWidthAndHeight(width, height);
}
int Offset::getSize(int& width, int& height, int index) {
  ORV_ASSERT(index >= 0 && index < static_cast<int>(width_.size()) &&
             index < static_cast<int>(height_.size()));
  width = width_[index];
  height = height_[index];
  return 1;
}

void Offset::setCircle(std::vector<float> cx, std::vector<float> cy, std::vector<float> radius) {
  cx_ = std::move(cx);
  cy_ = std::move(cy);
  radius_ = std::move(radius);
}
int Offset::getCircle(std::vector<float>& cx, std::vector<float>& cy, std::vector<float>& radius) {
  cx = cx_;
  cy = cy_;
  radius = radius_;
  return 1;
}
int Offset::getCircle(float& cx, float& cy, float& radius, int index) {
  ORV_ASSERT(index >= 0 && index < static_cast<int>(cx_.size()) &&
             index < static_cast<int>(cy_.size()) && index < static_cast<int>(radius_.size()));
  cx = cx_[index];
  cy = cy_[index];
  radius = radius_[index];
  return 1;
}

void Offset::setEuler(std::vector<float> roll, std::vector<float> pitch, std::vector<float> yaw) {
  roll_ = std::move(roll);
  pitch_ = std::move(pitch);
  yaw_ = std::move(yaw);
}
int Offset::getEuler(std::vector<float>& roll, std::vector<float>& pitch, std::vector<float>& yaw) {
  roll = roll_;
  pitch = pitch_;
  yaw = yaw_;
  return 1;
}
int Offset::getEuler(float& roll, float& pitch, float& yaw, int index) {
  ORV_ASSERT(index >= 0 && index < static_cast<int>(roll_.size()) &&
             index < static_cast<int>(pitch_.size()) && index < static_cast<int>(yaw_.size()));
  roll = roll_[index];
  pitch = pitch_[index];
  yaw = yaw_[index];
  return 1;
}

}  // namespace orv

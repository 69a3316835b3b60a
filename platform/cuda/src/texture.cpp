// Texture objects of the CPU build.

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_set>

#include "orv_gpu.h"

namespace orv {
namespace gpu_emu {
namespace {

using detail::Texture;
using detail::TexelType;
using detail::fail;

// Set of the textures that exist, guarded by its mutex. cudaCreateTextureObject adds each new
// texture to it and cudaDestroyTextureObject removes it, so a destroy of an unknown handle is
// rejected.
struct TextureRegistry {
  std::mutex mutex;
  std::unordered_set<const Texture*> live;
};
TextureRegistry& textures() {
  // The registry is allocated on the heap and never deleted, so it is never destroyed at exit and
  // stays usable by calls made during static destruction.
  static TextureRegistry* r = new TextureRegistry;
  return *r;
}

// Channel count and texel type of a channel format, or an error as the device reports it.
cudaError_t texelFormat(const cudaChannelFormatDesc& d, int& channels, TexelType& texel) {
  // Bits per channel. The channel count is the number of leading nonzero widths: {8, 8, 0, 0}
  // gives 2 channels, while {8, 0, 8, 0} stops at 1 and then fails the gap check below.
  const int bits[4] = {d.x, d.y, d.z, d.w};
  channels = 0;
  while (channels < 4 && bits[channels] != 0) ++channels;
  for (int c = channels; c < 4; ++c)
    if (bits[c] != 0) return cudaErrorInvalidChannelDescriptor;
  // Only 1, 2 or 4 channels are accepted; three-channel and empty formats are rejected.
  if (channels == 0 || channels == 3) return cudaErrorInvalidChannelDescriptor;
  // Every channel must have the width of the first, so {8, 16, 0, 0} is invalid.
  for (int c = 1; c < channels; ++c)
    if (bits[c] != bits[0]) return cudaErrorInvalidChannelDescriptor;
  switch (d.f) {
    case cudaChannelFormatKindSigned:
    case cudaChannelFormatKindUnsigned: {
      const bool u = d.f == cudaChannelFormatKindUnsigned;
      // For example, Unsigned with 16 bits per channel gives U16, and Signed with 8 bits gives S8.
      if (bits[0] == 8) texel = u ? TexelType::U8 : TexelType::S8;
      else if (bits[0] == 16) texel = u ? TexelType::U16 : TexelType::S16;
      else if (bits[0] == 32) texel = u ? TexelType::U32 : TexelType::S32;
      else return cudaErrorInvalidChannelDescriptor;
      return cudaSuccess;
    }
    case cudaChannelFormatKindFloat:
      if (bits[0] == 32) {
        texel = TexelType::F32;
        return cudaSuccess;
      }
      // Half-float textures are valid on the device but not emulated here.
      return bits[0] == 16 ? cudaErrorNotSupported : cudaErrorInvalidChannelDescriptor;
    case cudaChannelFormatKindNone:
      return cudaErrorInvalidChannelDescriptor;
  }
  // Reached for a format kind that is not one of the cases above.
  return cudaErrorInvalidChannelDescriptor;
}

// The lean read of a texture (see tex2D), or the reference fetch in reference mode.
detail::Read leanRead(TexelType texel, bool linear, bool normalizedRead) {
  using detail::Read;
  // Reference mode takes precedence over every other choice.
  if (referenceMode()) return Read::Reference;
  // Integer texels read as elements always take the element read, whatever the filter.
  if (texel != TexelType::F32 && !normalizedRead) return Read::Element;
  switch (texel) {
    case TexelType::F32: return linear ? Read::F32Linear : Read::F32Point;
    case TexelType::U8: return linear ? Read::U8Linear : Read::U8Point;
    case TexelType::S8: return linear ? Read::S8Linear : Read::S8Point;
    case TexelType::U16: return linear ? Read::U16Linear : Read::U16Point;
    case TexelType::S16: return linear ? Read::S16Linear : Read::S16Point;
    default: return Read::Reference;  // 32-bit integers are read only as elements
  }
}

}  // namespace

namespace detail {
// Prints the message, flushes it and aborts the process; it never returns.
void textureFault(const char* what) {
  std::fprintf(stderr, "orv gpu: %s\n", what);
  std::fflush(stderr);
  std::abort();
}
}  // namespace detail
}  // namespace gpu_emu
}  // namespace orv

// Copies the widths and kind without validation; texelFormat checks them when a texture is
// created.
cudaChannelFormatDesc cudaCreateChannelDesc(int x, int y, int z, int w, cudaChannelFormatKind f) {
  cudaChannelFormatDesc d;
  d.x = x;
  d.y = y;
  d.z = z;
  d.w = w;
  d.f = f;
  return d;
}

cudaError_t cudaCreateTextureObject(cudaTextureObject_t* pTexObject, const cudaResourceDesc* pResDesc,
                                    const cudaTextureDesc* pTexDesc, const cudaResourceViewDesc* pResViewDesc) {
  using namespace orv::gpu_emu;
  if (pTexObject == nullptr || pResDesc == nullptr || pTexDesc == nullptr) return fail(cudaErrorInvalidValue);
  // Resource view descriptors are rejected outright, even when they are otherwise valid.
  if (pResViewDesc != nullptr) return fail(cudaErrorNotSupported);
  if (pResDesc->resType != cudaResourceTypePitch2D) return fail(cudaErrorNotSupported);  // only pitch 2D here
  const auto& r = pResDesc->res.pitch2D;

  int channels = 0;
  TexelType texel = TexelType::U8;
  const cudaError_t format = texelFormat(r.desc, channels, texel);
  if (format != cudaSuccess) return fail(format);
  const bool integer = texel != TexelType::F32;
  const bool wide = texel == TexelType::U32 || texel == TexelType::S32;
  if (pTexDesc->filterMode != cudaFilterModePoint && pTexDesc->filterMode != cudaFilterModeLinear)
    return fail(cudaErrorInvalidValue);
  if (pTexDesc->readMode != cudaReadModeElementType && pTexDesc->readMode != cudaReadModeNormalizedFloat)
    return fail(cudaErrorInvalidValue);
  // Normalised reads apply only to integer texels. A float texture with
  // cudaReadModeNormalizedFloat is still read as plain floats.
  const bool normalizedRead = integer && pTexDesc->readMode == cudaReadModeNormalizedFloat;
  // 32-bit integer textures cannot be read as normalised floats.
  if (normalizedRead && wide) return fail(cudaErrorInvalidNormSetting);
  const bool linear = pTexDesc->filterMode == cudaFilterModeLinear;
  // Linear filtering of an integer texture needs normalised float reads, since element reads
  // cannot be interpolated.
  if (linear && integer && !normalizedRead) return fail(cudaErrorInvalidFilterSetting);
  // Only the first two address modes are checked, one for each axis of a 2D texture.
  for (int i = 0; i < 2; ++i) {
    const cudaTextureAddressMode m = pTexDesc->addressMode[i];
    if (m == cudaAddressModeMirror || m == cudaAddressModeBorder) return fail(cudaErrorNotSupported);
    if (m != cudaAddressModeWrap && m != cudaAddressModeClamp) return fail(cudaErrorInvalidValue);
  }

  cudaDeviceProp prop;
  // Size and alignment limits are taken from device 0.
  cudaGetDeviceProperties(&prop, 0);
  // Bytes per texel: channels times the channel size. For example, two S16 channels give 4 bytes
  // and four F32 channels give 16.
  const size_t elemSize = static_cast<size_t>(channels) * (texel == TexelType::U8 || texel == TexelType::S8 ? 1
                                                           : texel == TexelType::U16 || texel == TexelType::S16 ? 2
                                                                                                                 : 4);
  // The pitch must hold a full row: width 100 of two-channel floats (8 bytes each) needs a pitch
  // of at least 800. The pitch and the base pointer must both be multiples of
  // texturePitchAlignment.
  if (r.devPtr == nullptr || r.width == 0 || r.height == 0 ||
      r.width > static_cast<size_t>(prop.maxTexture2DLinear[0]) ||
      r.height > static_cast<size_t>(prop.maxTexture2DLinear[1]) ||
      r.pitchInBytes > static_cast<size_t>(prop.maxTexture2DLinear[2]) || r.pitchInBytes < r.width * elemSize ||
      reinterpret_cast<uintptr_t>(r.devPtr) % prop.texturePitchAlignment != 0 ||
      r.pitchInBytes % prop.texturePitchAlignment != 0)
    return fail(cudaErrorInvalidValue);
  // The checked span is the full pitch for every row but the last, which needs only its texels.
  // With pitch 1024, height 3, width 100 and 8-byte texels, that is 2048 + 800 = 2848 bytes.
  if (!isDeviceMemory(r.devPtr, r.pitchInBytes * (r.height - 1) + r.width * elemSize)) {
    detail::reportFault(cudaErrorInvalidValue, "texture over memory outside device memory");
    return cudaErrorInvalidValue;
  }

  // The texture stays allocated until cudaDestroyTextureObject finds it in the registry and
  // deletes it.
  auto* t = new Texture;
  t->magic = detail::kTextureMagic;
  t->texel = texel;
  t->channels = channels;
  t->width = static_cast<int>(r.width);
  t->height = static_cast<int>(r.height);
  t->pitch = r.pitchInBytes;
  t->base = static_cast<const unsigned char*>(r.devPtr);
  t->normalizedCoords = pTexDesc->normalizedCoords != 0;
  // Wrap needs normalised coordinates; with texel coordinates the unit clamps instead.
  t->wrapX = t->normalizedCoords && pTexDesc->addressMode[0] == cudaAddressModeWrap;
  t->wrapY = t->normalizedCoords && pTexDesc->addressMode[1] == cudaAddressModeWrap;
  t->linear = linear;
  t->normalizedRead = normalizedRead;
  t->widthF = static_cast<float>(t->width);
  t->heightF = static_cast<float>(t->height);
  // The signature records the channel count, whether reads yield floats, and the texel type.
  // lanes8 compares check with the checkWord of the signature it expects before reading.
  t->signature = detail::resultSignature(channels, !integer || normalizedRead, texel);
  t->read = leanRead(texel, linear, normalizedRead);
  using detail::Addressing;
  // Texel coordinates always give Texels. With normalised coordinates, wrapping on x only gives
  // WrapX, and no wrapping on either axis gives Clamp.
  const Addressing addressing = !t->normalizedCoords ? Addressing::Texels
                                : t->wrapX && t->wrapY ? Addressing::Wrap
                                : t->wrapX             ? Addressing::WrapX
                                : t->wrapY             ? Addressing::WrapY
                                                       : Addressing::Clamp;
  // mode joins the read and the addressing into one value, which lanes8 switches on to pick its
  // eight-lane routine.
  t->mode = detail::fastMode(t->read, addressing);
  t->check = detail::checkWord(t->signature);
  {
    TextureRegistry& reg = textures();
    std::lock_guard<std::mutex> lock(reg.mutex);
    reg.live.insert(t);
  }
  *pTexObject = static_cast<cudaTextureObject_t>(reinterpret_cast<uintptr_t>(t));
  return cudaSuccess;
}

cudaError_t cudaDestroyTextureObject(cudaTextureObject_t texObject) {
  using namespace orv::gpu_emu;
  // A zero handle is accepted and nothing is done.
  if (texObject == 0) return cudaSuccess;
  auto* t = reinterpret_cast<Texture*>(static_cast<uintptr_t>(texObject));
  {
    TextureRegistry& reg = textures();
    std::lock_guard<std::mutex> lock(reg.mutex);
    // Erasing under the lock means that, of several destroys of one handle, only one succeeds; the
    // rest report cudaErrorInvalidValue.
    if (reg.live.erase(t) == 0) return fail(cudaErrorInvalidValue);
  }
  t->check = 0;
  t->magic = 0;
  delete t;
  return cudaSuccess;
}

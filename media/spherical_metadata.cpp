/*
 * Builds three metadata texts as plain strings: Spherical Video RDF for a stitched equirectangular
 * video, a Photo Sphere XMP packet for a panorama, and an XMP block holding a GPS position. Each
 * builder joins fixed tags around its values and escapes free text with xml_escape. The GPS
 * builder formats positions through a local coordinate helper. The only shared state is the
 * constant product name and namespace strings, so the calls need no order.
 */
#include "media/spherical_metadata.h"

#include <cmath>
#include <sstream>

const char* const spherical_metadata::product_name = "Orvanta Stitcher";

namespace {

const char kRdfNs[] = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
const char kXmpMeta[] = "<x:xmpmeta xmlns:x='adobe:ns:meta/' x:xmptk='Image::ExifTool 9.46'>";

// Lowercases ASCII letters only, with no locale; every other byte passes through unchanged.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Degrees as "whole,minutes" and the hemisphere letter.
std::string coordinate(double value, char positive, char negative) {
  // Works in float, so digits beyond float precision are lost. For example, -33.5 gives 33
  // degrees, (33.5 - 33) * 60 = 30 minutes and the negative letter: "33,30S".
  float magnitude = static_cast<float>(std::fabs(value));
  // Zeroing values that are not finite or are huge keeps the int cast below in range. A NaN value
  // still takes the negative letter, because value >= 0 is false.
  if (!std::isfinite(magnitude) || magnitude > 1e9f) magnitude = 0.0f;  // no position
  const int degrees = static_cast<int>(magnitude);
  std::ostringstream out;
  // The minutes use the stream's default precision of six significant digits.
  out << degrees << "," << (magnitude - static_cast<float>(degrees)) * 60.0f
      << (value >= 0 ? positive : negative);
  return out.str();
}

}  // namespace

// Replaces all five predefined XML entities, so the result fits element text and attributes in
// either quote style. reserve only sets a lower bound on the size.
std::string spherical_metadata::xml_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string spherical_metadata::video_spherical(std::string stereo_mode) {
  std::string xml;
  xml += "<rdf:SphericalVideo xmlns:GSpherical='http://ns.google.com/videos/1.0/spherical/'\n";
  xml += std::string("xmlns:rdf='") + kRdfNs + "'>\n";
  xml += "<GSpherical:Spherical>true</GSpherical:Spherical>\n";
  xml += "<GSpherical:Stitched>true</GSpherical:Stitched>\n";
  xml += "<GSpherical:ProjectionType>equirectangular</GSpherical:ProjectionType>\n";
  xml += "<GSpherical:StereoMode>" + xml_escape(stereo_mode) + "</GSpherical:StereoMode>\n";
  xml += "<GSpherical:StitchingSoftware>" + xml_escape(lower(product_name)) +
         "</GSpherical:StitchingSoftware>\n";
  xml += "</rdf:SphericalVideo>\n";
  return xml;
}

std::string spherical_metadata::exif_gpano(int width, int height, int cube) {
  const std::string w = std::to_string(width), h = std::to_string(height);
  const std::string product = xml_escape(product_name);
  // Inserts values unescaped, so text that can hold special characters is escaped before it gets
  // here, as the product name is.
  auto element = [](const std::string& name, const std::string& value) {
    return "    <GPano:" + name + ">" + value + "</GPano:" + name + ">";
  };
  std::string xmp = " <?xpacket begin=\"?\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>";
  xmp += std::string(" ") + kXmpMeta;
  xmp += std::string("  <rdf:RDF xmlns:rdf='") + kRdfNs + "'>";
  xmp += "   <rdf:Description rdf:about='' xmlns:GPano='http://ns.google.com/photos/1.0/panorama/'>";
  xmp += element("UsePanoramaViewer", "True");
  // Any nonzero cube selects the cube projection.
  xmp += element("ProjectionType", cube ? "cube" : "equirectangular");
  xmp += element("CaptureSoftware", product);
  xmp += element("StitchingSoftware", product);
  xmp += element("InitialHorizontalFOVDegrees", "100");
  xmp += element("InitialViewVerticalFOVDegrees", "95");
  xmp += element("FullPanoWidthPixels", w);
  xmp += element("FullPanoHeightPixels", h);
  // The cropped size equals the full size at offset 0,0, which declares the panorama uncropped.
  xmp += element("CroppedAreaImageWidthPixels", w);
  xmp += element("CroppedAreaImageHeightPixels", h);
  xmp += element("CroppedAreaLeftPixels", "0");
  xmp += element("CroppedAreaTopPixels", "0");
  xmp += "   </rdf:Description>";
  xmp += "  </rdf:RDF>";
  xmp += " </x:xmpmeta>";
  xmp += " <?xpacket end=\"w\"?>";
  return xmp;
}

std::string spherical_metadata::gps_xmp(const orv_gps_data& gps) {
  // Unlike exif_gpano, the text has no xpacket wrapper.
  std::string xmp = kXmpMeta;
  xmp += std::string("<rdf:RDF xmlns:rdf='") + kRdfNs + "'>";
  xmp += "<rdf:Description rdf:about='' xmlns:exif='http://ns.adobe.com/exif/1.0/'>";
  xmp += "<exif:GPSLatitude>" + coordinate(gps.latitude, 'N', 'S') + "</exif:GPSLatitude>";
  xmp += "<exif:GPSLongitude>" + coordinate(gps.longitude, 'E', 'W') + "</exif:GPSLongitude>";
  // Altitude is written as a rational in tenths, truncated toward zero: 123.45 m gives 1234.5,
  // which becomes "1234/10". Values that are not finite, or whose magnitude is 9e18 or more,
  // become 0 so the long long cast stays in range.
  const float tenths = gps.altitude * 10.0f;
  const long long altitude = std::isfinite(tenths) && std::fabs(tenths) < 9e18f
                                 ? static_cast<long long>(tenths)
                                 : 0;
  xmp += "<exif:GPSAltitude>" + std::to_string(altitude) + "/10</exif:GPSAltitude>";
  xmp += "</rdf:Description></rdf:RDF></x:xmpmeta>";
  return xmp;
}

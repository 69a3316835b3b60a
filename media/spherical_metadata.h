#pragma once

// Texts of the spherical-video and panorama metadata.

#include <string>

struct orv_gps_data {
  double latitude;   // degrees, north positive
  double longitude;  // degrees, east positive
  float altitude;    // metres
};

class spherical_metadata {
 public:
  // Name of the product in the container and XMP metadata.
  static const char* const product_name;

  // Spherical Video V1 metadata (RDF/XML, one element per line) of a stitched
  // equirectangular video with the given stereo mode ("mono", "top-bottom", "left-right").
  static std::string video_spherical(std::string stereo_mode);
  // Photo Sphere XMP packet of a full panorama, one line.
  static std::string exif_gpano(int width, int height, int cube);
  // XMP text with the GPS position, one line.
  static std::string gps_xmp(const orv_gps_data& gps);
  // `text` with the XML special characters replaced by entities.
  static std::string xml_escape(const std::string& text);
};

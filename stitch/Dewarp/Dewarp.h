#pragma once

// Fisheye dewarping: lookup maps from the sphere (or a cube face, or a flat view) into a lens's
// fisheye picture. The static functions need no object.

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "Dewarp/DewarpTypes.h"
#include "Lens.h"
#include "Transform/Transform.h"

namespace orv {

class Dewarp {
 public:
  // Fisheye-to-sphere map of one lens, on eight threads. For every element (row, column) below
  // mapHeight by mapWidth of the CV_32FC3 direction map `sphere`, the direction turned by the
  // 3 by 3 CV_32F rotation R (into the lens frame: +z the optical axis, +x image x, +y image y)
  // is looked up in the lens model; if it lies within half the field of view, the CV_32FC2 `map`
  // element becomes its fisheye position divided by the picture width and height (written even
  // when outside [0, 1)). Other elements keep their value. `map` may be a view of rows of a
  // larger matrix.
  static void getMap(cv::Mat& map, const cv::Mat& sphere, float cx, float cy, float radius,
                     int lensType, int width, int height, int mapWidth, int mapHeight,
                     const cv::Mat& R);

  // ---- The dewarp object: a rig's calibration and the raw buffers built from it ----
  //
  // Calling order: construct; optionally setTransformType and setTransformSphereMapSize;
  // setOffset or initParams; init; then any number of map, alpha, lens-index and cube calls.
  // Every buffer a member function returns belongs to the object and stays valid until the next
  // clear, init or the object's end. Buffers returned by the static functions belong to the
  // caller, who frees them with delete[]. Maps are W*H float pairs (x, y), row-major without
  // gaps; alphas W*H floats; masks and lens indexes W*H bytes; images W*H*C bytes.

  Dewarp();
  ~Dewarp();
  Dewarp(const Dewarp&) = delete;
  Dewarp& operator=(const Dewarp&) = delete;

  // Frees every buffer the object has handed out.
  void clear();
  // Output projection; the cube maps that CUBE needs are built by the next init.
  void setTransformType(TRANSFORMTYPE type);
  // Size of the intermediate sphere map of CUBE output; width must be twice the height.
  void setTransformSphereMapSize(int width, int height);
  // Parses an offset string into the lens records (and, for lens counts other than 2, the
  // version). A string too short for its lens count is refused with an ERROR line and leaves
  // the object as it was; returns whether the string was taken.
  bool setOffset(const std::string& offset);
  // Fills the version and the lens records from per-lens lists of equal length.
  void initParams(std::vector<float>& cx, std::vector<float>& cy, std::vector<float>& radius,
                  std::vector<float>& roll, std::vector<float>& pitch, std::vector<float>& yaw,
                  std::vector<int>& width, std::vector<int>& height,
                  std::vector<int>& lenTypeVect, Lens::LENSVER version);
  // Frees every buffer, then sets the input size of each lens, the output size and the rig
  // mode (1 turns lens 0 of a two-lens rig by 180 degrees of yaw); for CUBE output, builds each
  // lens's sphere-to-cube map (outWidth * 2 must equal outHeight * 3).
  void init(std::vector<int> inWidth, std::vector<int> inHeight, int outWidth, int outHeight,
            int type);

  // Lens map of lens `index` for the current output, outWidth by outHeight points. flag 1 turns
  // lens i by -360 * i / n degrees of yaw on top of `yaw`. Calibration version 8 turns the maps
  // of odd lenses upside down (SPHERE output only).
  float* getMap(int index, MAPTYPE type, int flag, float yaw);
  // Turns a pixel map upside down in place: y becomes srcHeight - 1 - y at width*height points.
  static void flipMapTopBottomCPU(float* map, int width, int height, int srcWidth, int srcHeight);
  // Turns a normalised map upside down in place: y becomes 1 - y at width*height points. Like
  // every buffer of this class the map is a host array; device maps are flipped by the CUDA
  // template blender's own kernel.
  static void flipMapTopBottomGPU(float* map, int width, int height, int srcWidth, int srcHeight);

  // Lens map from a rotation R (3 by 3 row-major), in double precision on the calling thread.
  // The circle is in pixels of the calibration picture, the result in pixels (or fractions of
  // size - 1) of the input picture. Fills the region (x0, y0, regionWidth, regionHeight) of an
  // outWidth by outHeight grid, row by row with regionWidth points per row; a region width or
  // height of 0 means the whole grid. fov 0 means the lens type's own.
  static void getMap(float* map, float cx, float cy, float radius, int calibWidth,
                     int calibHeight, int inWidth, int inHeight, int outWidth, int outHeight,
                     int lensType, const float* R, int x0, int y0, int regionWidth,
                     int regionHeight, float unused, float fov, MAPTYPE type);
  static float* getMap(float cx, float cy, float radius, int calibWidth, int calibHeight,
                       int inWidth, int inHeight, int outWidth, int outHeight, int lensType,
                       const float* R, int x0, int y0, int regionWidth, int regionHeight,
                       float unused, float fov, MAPTYPE type);
  // Lens map from a lens record and its orientation, turned by an extra yaw (degrees), in
  // single precision on eight threads. Region and fov as above.
  static void getMap(float* map, const _LenParam& param, const _Euler& euler, int inWidth,
                     int inHeight, int outWidth, int outHeight, int x0, int y0, int regionWidth,
                     int regionHeight, float yaw, float fov, MAPTYPE type);
  static float* getMap(const _LenParam& param, const _Euler& euler, int inWidth, int inHeight,
                       int outWidth, int outHeight, int x0, int y0, int regionWidth,
                       int regionHeight, float yaw, float fov, MAPTYPE type);

  // ---- Cube faces and flat views ----

  // Face to sphere: for each pixel of a side by side face, its position in pixels of a
  // sphereWidth by sphereHeight equirectangular image; R (or null) turns the face.
  static void getMapCube(float* map, int sphereWidth, int sphereHeight, int side, CUBETYPE face,
                         MAPTYPE type, const float* R);
  static float* getMapCube(int sphereWidth, int sphereHeight, int side, CUBETYPE face,
                           MAPTYPE type, const float* R);
  // The NEG_X face turned by R (required); a NORMALIZED grid puts the outermost pixel centres
  // on the face edges.
  static void getMapCube(float* map, int sphereWidth, int sphereHeight, int side, const float* R,
                         MAPTYPE type);
  static float* getMapCube(int sphereWidth, int sphereHeight, int side, const float* R,
                           MAPTYPE type);
  // The NEG_X face into a picture shared by two lenses (calibration pixels).
  static float* getMapCube(const _LenParam& param, const _Euler& euler, int inWidth,
                           int inHeight, int side, const float* R, float yaw, MAPTYPE type);
  // A face into the lens's picture, turned by R (or null) or by an extra yaw.
  static float* getCubeMap(const _LenParam& param, const _Euler& euler, int inWidth,
                           int inHeight, int side, CUBETYPE face, const float* R, MAPTYPE type);
  static float* getCubeMap(const _LenParam& param, const _Euler& euler, int inWidth,
                           int inHeight, int side, CUBETYPE face, float yaw, MAPTYPE type);
  // A flat view looking along -x before rotation, with square pixels. The half width of its
  // view plane is viewAngle / 90, so it is a true perspective of that angle only at 90 degrees.
  static float* getMapRect(const _LenParam& param, const _Euler& euler, int inWidth,
                           int inHeight, int outWidth, int outHeight, float viewAngle,
                           const float* R, float yaw, MAPTYPE type);

  // A face of lens `index`, side outWidth, turned by R or by the yaw of the rig mode and flag.
  float* getCubeMap(int index, CUBETYPE face, const float* R, MAPTYPE type);
  float* getCubeMap(int index, CUBETYPE face, MAPTYPE type, int flag);
  // Longitude alphas of lens `index` over a face of side outWidth.
  float* getCubeAlpha(int index, CUBETYPE face, int type, MAPTYPE mapType);
  float* getCubeAlphaLeft(int index, CUBETYPE face, MAPTYPE mapType);
  float* getCubeAlphaRight(int index, CUBETYPE face, MAPTYPE mapType);

  // ---- Alphas, lens index, remap and coverage masks ----

  // Longitude blend alpha of lens `index` (60 degrees per lens), outWidth by outHeight; type 0:
  // 60 degrees with ramps of `blend` degrees; type 1: 120 degrees on even lenses only.
  float* getAlpha(int index, int type, MAPTYPE mapType, float yaw, float blend);
  // Alphas of the left and right blend zones of lens `index`.
  float* getAlphaLeft(int index, MAPTYPE mapType, float yaw, float blend);
  float* getAlphaRight(int index, MAPTYPE mapType, float yaw, float blend);
  // Lens index of at most eight alphas: bit i set where alphas[i] is positive.
  unsigned char* getAlphaIndex(std::vector<float*>& alphas, int width, int height);

  // 8-bit bilinear remap through a map of outWidth by outHeight points, rounded to the nearest
  // byte on eight threads; a NORMALIZED map is scaled by the input width and height. A negative
  // position leaves the pixel 0; taps beyond the picture read its border.
  static void getImage(const unsigned char* src, unsigned char* dst, const float* map,
                       int inWidth, int inHeight, int outWidth, int outHeight, int channels,
                       MAPTYPE type);
  static unsigned char* getImage(const unsigned char* src, const float* map, int inWidth,
                                 int inHeight, int outWidth, int outHeight, int channels);
  // The same with a pixel map and separate channel counts, on six threads: the first
  // min(inChannels, outChannels) channels are written, further ones keep their value.
  static void getImage(const unsigned char* src, unsigned char* dst, const float* map,
                       int inWidth, int inHeight, int outWidth, int outHeight, int inChannels,
                       int outChannels);
  static unsigned char* getImage(const unsigned char* src, const float* map, int inWidth,
                                 int inHeight, int outWidth, int outHeight, int inChannels,
                                 int outChannels);
  // Coverage mask: 255 where the map, stretched over the mask, holds a position strictly
  // inside a mapWidth by mapHeight picture.
  static void getMask(unsigned char* mask, const float* map, int mapWidth, int mapHeight,
                      int maskWidth, int maskHeight);
  static unsigned char* getMask(const float* map, int mapWidth, int mapHeight, int maskWidth,
                                int maskHeight);

 private:
  float* keep(float* buffer);
  void checkLens(int index) const;
  void checkAlphaLens(int index) const;
  float lensYaw(int index, int flag, float yaw) const;
  int alphaWidth() const;
  int alphaHeight() const;
  float* placeAlpha(std::unique_ptr<float[]> sphereAlpha, int index);

  int type = 0;
  TRANSFORMTYPE transformType = SPHERE;
  Lens::LENSVER version = Lens::LENSVER(0);
  std::vector<_LenParam> lenParamVect;
  std::vector<_Euler> eulerVect;
  std::vector<int> inWidth;
  std::vector<int> inHeight;
  int outWidth = 0;
  int outHeight = 0;
  int sphereWidth = 1024;
  int sphereHeight = 512;
  std::vector<std::unique_ptr<float[]>> mapVect;  // every float buffer handed out
  std::vector<float*> cubeMapVect;                // per-lens sphere-to-cube maps, owned by mapVect
  std::vector<std::unique_ptr<unsigned char[]>> indexVect;

  friend class DewarpInspector;  // read access for the tests
};

}  // namespace orv

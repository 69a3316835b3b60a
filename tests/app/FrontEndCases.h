#pragma once
// What the template and seamless front-end tests share: the table check of the blenders a front
// end builds for a blender type and panorama type.

#include <gtest/gtest.h>

#include <vector>

#include <opencv2/core.hpp>

#include "SyntheticRig.h"
#include "TemplateBlender/BlenderBase/BlenderTypes.h"

namespace orv_test {

// Reads the settings a front end gave its blenders.
template <typename Base>
struct BaseView : Base {
  static orv::PANOTYPE pano(const Base& b) { return b.*(&BaseView::panoType); }
  static int index(const Base& b) { return b.*(&BaseView::outIndex); }
  static int count(const Base& b) { return b.*(&BaseView::outCount); }
};

// The blenders a front end of `type` for `pano` must hold: how many, and each one's eye and
// part of the output.
struct FrontEndCase {
  orv::BLENDERTYPE type;
  orv::PANOTYPE pano;
  int count;
  orv::PANOTYPE eyes[2];
  int outIndex[2], outCount;
};

// Builds the front end of a case and checks its blenders; isClassOf(type, blender) tells
// whether the blender is of the class for that type.
template <typename Front, typename Base, typename ClassCheck>
void checkFrontEndCase(const FrontEndCase& c, ClassCheck isClassOf) {
  SCOPED_TRACE(::testing::Message() << "type " << c.type << " pano " << c.pano);
  Front front(c.type, c.pano);
  ASSERT_EQ(front.blenderCount(), c.count);
  for (int i = 0; i < c.count; ++i) {
    const Base* b = front.blender(i);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(isClassOf(c.type, b));
    EXPECT_EQ(BaseView<Base>::pano(*b), c.eyes[i]);
    EXPECT_EQ(BaseView<Base>::index(*b), c.outIndex[i]);
    EXPECT_EQ(BaseView<Base>::count(*b), c.outCount);
  }
  if (c.count == 1) {
    EXPECT_EQ(front.blender(1), nullptr);
  }
}

}  // namespace orv_test

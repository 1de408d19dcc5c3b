#include "platform/tray_pictures.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

namespace tvm::platform {
namespace {

using Rgba = std::array<std::uint8_t, 4>;

Rgba pixel_at(const Picture& picture, int x, int y) {
  const auto at = (static_cast<std::size_t>(y) * kPictureSide + static_cast<std::size_t>(x)) * 4;
  return {picture[at], picture[at + 1], picture[at + 2], picture[at + 3]};
}

// The status disc sits in the bottom-right corner, its centre on this pixel.
constexpr int kDiscCentre = 24;

TEST(TrayPicturesTest, DiscCentreCarriesTheExactColour) {
  struct Case {
    std::string_view name;
    Rgba centre;
  };
  const Case cases[] = {
      {"green", {0x00, 0xdf, 0x86, 0xff}}, {"amber", {0xe8, 0xaa, 0x46, 0xff}},
      {"red", {0xff, 0x52, 0x6d, 0xff}},   {"gray", {0x78, 0x7e, 0x82, 0xff}},
      {"Red", {0x78, 0x7e, 0x82, 0xff}},   {"", {0x78, 0x7e, 0x82, 0xff}},
      {"blue", {0x78, 0x7e, 0x82, 0xff}},
  };
  for (const auto& c : cases) {
    const Picture& picture = tray_picture(c.name);
    EXPECT_EQ(pixel_at(picture, kDiscCentre, kDiscCentre), c.centre) << c.name;
    EXPECT_EQ(pixel_at(picture, kDiscCentre + 2, kDiscCentre - 2), c.centre) << c.name;
  }
  // Every name the window does not know is the one gray picture.
  EXPECT_EQ(&tray_picture("Red"), &tray_picture("gray"));
  EXPECT_EQ(&tray_picture(""), &tray_picture("gray"));
  EXPECT_NE(tray_picture("red"), tray_picture("green"));
}

TEST(TrayPicturesTest, CornersAreTransparentAndTheSquareOpaque) {
  for (const Picture* picture :
       {&tray_picture("green"), &tray_picture("red"), &tray_picture("gray"), &application_picture()}) {
    for (const auto& [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) {
      EXPECT_EQ(pixel_at(*picture, x, y)[3], 0) << x << "," << y;
    }
    // Inside the square, away from the letter and the disc: near-black, opaque.
    EXPECT_EQ(pixel_at(*picture, 3, 28), (Rgba{0x05, 0x06, 0x07, 0xff}));
    EXPECT_EQ(pixel_at(*picture, 16, 1), (Rgba{0x05, 0x06, 0x07, 0xff}));
  }
}

TEST(TrayPicturesTest, ApplicationPictureHasTheLetterAndNoDisc) {
  const Picture& application = application_picture();
  EXPECT_EQ(pixel_at(application, kDiscCentre, kDiscCentre), (Rgba{0x05, 0x06, 0x07, 0xff}));

  // The cyan letter lies over the upper two thirds and nowhere below them.
  for (const Picture* picture : {&application, &tray_picture("amber")}) {
    int upper = 0;
    int lower = 0;
    for (int y = 0; y < kPictureSide; ++y) {
      for (int x = 0; x < kPictureSide; ++x) {
        if (pixel_at(*picture, x, y) != Rgba{0x43, 0xd7, 0xe2, 0xff}) continue;
        (y < kPictureSide * 2 / 3 ? upper : lower) += 1;
      }
    }
    EXPECT_GT(upper, 40);
    EXPECT_EQ(lower, 0);
  }
}

}  // namespace
}  // namespace tvm::platform

#include "platform/tray_pictures.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace tvm::platform {

namespace {

struct Colour {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
};

constexpr Colour kBackground{0x05, 0x06, 0x07};
constexpr Colour kLetter{0x43, 0xd7, 0xe2};
constexpr Colour kRing{0x11, 0x14, 0x16};
constexpr Colour kGreen{0x00, 0xdf, 0x86};
constexpr Colour kAmber{0xe8, 0xaa, 0x46};
constexpr Colour kRed{0xff, 0x52, 0x6d};
constexpr Colour kGray{0x78, 0x7e, 0x82};

// Shapes in pixel units, (0, 0) the top-left corner of the picture.
constexpr double kSide = kPictureSide;
constexpr double kCornerRadius = 6.0;
// The disc's centre sits on a pixel's centre, so that pixel is wholly inside
// it and carries the exact status colour.
constexpr double kDiscX = 24.5;
constexpr double kDiscY = 24.5;
constexpr double kDiscRadius = 5.5;
constexpr double kRingRadius = 7.0;
// The letter: a bar and a stem over the upper two thirds, leaning right.
constexpr double kLetterTop = 4.0;
constexpr double kBarBottom = 9.0;
constexpr double kLetterBottom = 21.0;
constexpr double kBarLeft = 7.0;
constexpr double kBarRight = 25.0;
constexpr double kStemLeft = 12.5;
constexpr double kStemRight = 18.0;
constexpr double kSlant = 0.22;  // horizontal shift per pixel of height

// Each pixel is sampled on a 4 x 4 grid: soft edges, no drawing library.
constexpr int kSamples = 4;

bool in_rounded_square(double x, double y) {
  const double cx = std::clamp(x, kCornerRadius, kSide - kCornerRadius);
  const double cy = std::clamp(y, kCornerRadius, kSide - kCornerRadius);
  return std::hypot(x - cx, y - cy) <= kCornerRadius;
}

bool in_letter(double x, double y) {
  if (y < kLetterTop || y > kLetterBottom) return false;
  const double upright_x = x - (kLetterBottom - y) * kSlant;
  if (y <= kBarBottom && upright_x >= kBarLeft && upright_x <= kBarRight) return true;
  return upright_x >= kStemLeft && upright_x <= kStemRight;
}

// The colour at one sample point, none where the picture is transparent.
std::optional<Colour> colour_at(double x, double y, const std::optional<Colour>& disc) {
  if (disc) {
    const double distance = std::hypot(x - kDiscX, y - kDiscY);
    if (distance <= kDiscRadius) return *disc;
    if (distance <= kRingRadius) return kRing;
  }
  if (!in_rounded_square(x, y)) return std::nullopt;
  if (in_letter(x, y)) return kLetter;
  return kBackground;
}

Picture draw(const std::optional<Colour>& disc) {
  Picture picture{};
  for (int py = 0; py < kPictureSide; ++py) {
    for (int px = 0; px < kPictureSide; ++px) {
      int covered = 0;
      int r = 0;
      int g = 0;
      int b = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const double x = px + (sx + 0.5) / kSamples;
          const double y = py + (sy + 0.5) / kSamples;
          const auto colour = colour_at(x, y, disc);
          if (!colour) continue;
          ++covered;
          r += colour->r;
          g += colour->g;
          b += colour->b;
        }
      }
      const auto at = (static_cast<std::size_t>(py) * kPictureSide + static_cast<std::size_t>(px)) * 4;
      if (covered == 0) continue;
      // Colour averaged over the covered samples, coverage as alpha: a pixel
      // wholly inside one shape keeps that shape's exact colour.
      picture[at] = static_cast<std::uint8_t>((r + covered / 2) / covered);
      picture[at + 1] = static_cast<std::uint8_t>((g + covered / 2) / covered);
      picture[at + 2] = static_cast<std::uint8_t>((b + covered / 2) / covered);
      picture[at + 3] =
          static_cast<std::uint8_t>((covered * 255 + kSamples * kSamples / 2) / (kSamples * kSamples));
    }
  }
  return picture;
}

}  // namespace

const Picture& tray_picture(std::string_view colour) {
  static const Picture green = draw(kGreen);
  static const Picture amber = draw(kAmber);
  static const Picture red = draw(kRed);
  static const Picture gray = draw(kGray);
  if (colour == "green") return green;
  if (colour == "amber") return amber;
  if (colour == "red") return red;
  return gray;
}

const Picture& application_picture() {
  static const Picture picture = draw(std::nullopt);
  return picture;
}

}  // namespace tvm::platform

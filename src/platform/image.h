// A plain in-memory image, the one shape images take between the shell's logic and the desktop.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tovisk::platform {

// Straight (not premultiplied) RGBA, rows top to bottom, four bytes a pixel, no padding.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;

  friend bool operator==(const RgbaImage&, const RgbaImage&) = default;
};

// The widest and tallest image decode_image takes: its RGBA copy is at most 1 GiB. (A PNG of
// 30000 × 30000 pixels is a few MiB of file and 3.6 GB of pixels.)
inline constexpr int kMaxImageSide = 16384;

// Decodes an image file held in memory (PNG, JPEG, GIF, ICO, BMP and whatever else the desktop's
// image loaders read). An image wider or taller than kMaxImageSide is refused as soon as its
// header tells the size, before its pixels are allocated. The error is the loader's own text, or
// "image is larger than 16384 × 16384 pixels".
std::expected<RgbaImage, std::string> decode_image(std::string_view bytes);

}  // namespace tovisk::platform

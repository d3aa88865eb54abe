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

// Decodes an image file held in memory (PNG, JPEG, GIF, ICO, BMP and whatever else the desktop's
// image loaders read). The error is the loader's own text.
std::expected<RgbaImage, std::string> decode_image(std::string_view bytes);

}  // namespace tovisk::platform

// A plain in-memory image, the one shape images take between the shell's logic and the desktop.
#pragma once

#include <cstdint>
#include <vector>

namespace tovisk::platform {

// Straight (not premultiplied) RGBA, rows top to bottom, four bytes a pixel, no padding.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;

  friend bool operator==(const RgbaImage&, const RgbaImage&) = default;
};

}  // namespace tovisk::platform

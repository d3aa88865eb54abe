// Image files decoded with gdk-pixbuf's loaders.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>

#include "platform/gtk/glib_ptr.h"
#include "platform/image.h"

namespace tovisk::platform {
namespace {

// The loader is fed this much at a time, so that once the header has told the size, at most one
// piece more is decoded before a refusal stops it.
constexpr std::size_t kPiece = 64 * 1024;

bool too_large(int width, int height) {
  return width > kMaxImageSide || height > kMaxImageSide;
}

std::string too_large_text() {
  return "image is larger than " + std::to_string(kMaxImageSide) + " × " +
         std::to_string(kMaxImageSide) + " pixels";
}

// Called by the loader as soon as the header is read, before it allocates any pixels. A size of
// 0 × 0 makes the loaders give up at once (gdk_pixbuf_get_file_info stops them the same way).
void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer refused) {
  if (too_large(width, height)) {
    *static_cast<bool*>(refused) = true;
    gdk_pixbuf_loader_set_size(loader, 0, 0);
  }
}

}  // namespace

std::expected<RgbaImage, std::string> decode_image(std::string_view bytes) {
  using gtk::GErrorHolder;
  using gtk::GObjectPtr;
  const auto loader = GObjectPtr<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new());
  bool refused = false;
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &refused);
  GErrorHolder error;
  // A write that fails closes the loader itself; every other way out closes it here, since a
  // loader dropped open is a GLib warning.
  for (std::size_t offset = 0; offset < bytes.size() && !refused; offset += kPiece) {
    const std::size_t length = std::min(kPiece, bytes.size() - offset);
    const auto* piece = reinterpret_cast<const guchar*>(bytes.data()) + offset;
    if (!gdk_pixbuf_loader_write(loader.get(), piece, length, error.out())) {
      if (refused) return std::unexpected(too_large_text());
      return std::unexpected(error.message("not an image"));
    }
  }
  if (refused) {
    GErrorHolder ignored;
    gdk_pixbuf_loader_close(loader.get(), ignored.out());
    return std::unexpected(too_large_text());
  }
  if (!gdk_pixbuf_loader_close(loader.get(), error.out())) {
    if (refused) return std::unexpected(too_large_text());
    return std::unexpected(error.message("not an image"));
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (pixbuf == nullptr) {
    return std::unexpected(std::string("not an image"));
  }
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  // A loader that reads the whole file before it says the size has decoded it by now; it is
  // still not copied.
  if (refused || too_large(width, height)) return std::unexpected(too_large_text());
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || (channels != 3 && channels != 4)) {
    return std::unexpected(std::string("unsupported pixel format"));
  }
  // Rows go straight into the RGBA copy, an opaque image getting its alpha on the way rather
  // than through a third copy of its pixels.
  RgbaImage image;
  image.width = width;
  image.height = height;
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  const auto row_bytes = static_cast<std::ptrdiff_t>(width) * 4;
  image.rgba.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  for (int y = 0; y < height; ++y) {
    const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    std::uint8_t* out = image.rgba.data() + static_cast<std::ptrdiff_t>(y) * row_bytes;
    if (channels == 4) {
      std::copy_n(row, row_bytes, out);
      continue;
    }
    for (int x = 0; x < width; ++x, row += 3, out += 4) {
      out[0] = row[0];
      out[1] = row[1];
      out[2] = row[2];
      out[3] = 255;
    }
  }
  return image;
}

}  // namespace tovisk::platform

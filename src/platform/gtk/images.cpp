// Image files decoded with gdk-pixbuf's loaders.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "platform/gtk/glib_ptr.h"
#include "platform/image.h"

namespace tovisk::platform {

std::expected<RgbaImage, std::string> decode_image(std::string_view bytes) {
  using gtk::GErrorHolder;
  using gtk::GObjectPtr;
  const auto loader = GObjectPtr<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new());
  GErrorHolder error;
  if (!gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()),
                               bytes.size(), error.out()) ||
      !gdk_pixbuf_loader_close(loader.get(), error.out())) {
    return std::unexpected(error.message("not an image"));
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (pixbuf == nullptr) {
    return std::unexpected(std::string("not an image"));
  }
  const auto rgba =
      gdk_pixbuf_get_has_alpha(pixbuf)
          ? GObjectPtr<GdkPixbuf>::add_ref(pixbuf)
          : GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0));
  if (gdk_pixbuf_get_bits_per_sample(rgba.get()) != 8 || gdk_pixbuf_get_n_channels(rgba.get()) != 4) {
    return std::unexpected(std::string("unsupported pixel format"));
  }
  RgbaImage image;
  image.width = gdk_pixbuf_get_width(rgba.get());
  image.height = gdk_pixbuf_get_height(rgba.get());
  const int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba.get());
  image.rgba.reserve(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4);
  for (int y = 0; y < image.height; ++y) {
    const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    image.rgba.insert(image.rgba.end(), row, row + static_cast<std::ptrdiff_t>(image.width) * 4);
  }
  return image;
}

}  // namespace tovisk::platform

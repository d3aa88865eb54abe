// The application's icon, carried in the executable's resource bundle.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <mutex>

#include "platform/desktop_integration.h"
#include "platform/gtk/resources.h"

namespace tovisk::platform {
namespace {

constexpr const char* kIconResource = "/com/tovisk/app/chrome/icon.png";

GBytes* icon_bytes() {
  static GBytes* bytes = [] {
    gtk::ensure_resources();
    return g_resources_lookup_data(kIconResource, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  }();
  return bytes;
}

}  // namespace

std::string_view app_icon_png() {
  GBytes* bytes = icon_bytes();
  if (bytes == nullptr) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  return {data, size};
}

std::optional<RgbaImage> app_icon() {
  GBytes* bytes = icon_bytes();
  if (bytes == nullptr) return std::nullopt;
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
  g_object_unref(stream);
  if (pixbuf == nullptr) return std::nullopt;
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? g_object_ref(pixbuf)
                                                      : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  g_object_unref(pixbuf);
  RgbaImage image;
  image.width = gdk_pixbuf_get_width(rgba);
  image.height = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  image.rgba.reserve(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4);
  for (int y = 0; y < image.height; ++y) {
    const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    image.rgba.insert(image.rgba.end(), row, row + static_cast<std::ptrdiff_t>(image.width) * 4);
  }
  g_object_unref(rgba);
  return image;
}

}  // namespace tovisk::platform

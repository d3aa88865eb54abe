// The application's icon, carried in the executable's resource bundle. Any thread: the bundle's
// bytes are read once and never change, and the icon is decoded into a fresh image at each call.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include "platform/desktop_integration.h"
#include "platform/gtk/glib_log.h"
#include "platform/gtk/glib_ptr.h"
#include "platform/gtk/resources.h"

namespace tovisk::platform {
namespace {

using gtk::GErrorHolder;
using gtk::GObjectPtr;

// Looked up in the bundle that ensure_resources registers. When the lookup misses, app_icon_png
// gives an empty view and app_icon gives no image.
constexpr const char* kIconResource = "/com/tovisk/app/chrome/icon.png";

// Kept for the life of the process.
GBytes* icon_bytes() {
  // A function-local static is set up only once, even when several threads call at the same
  // moment. The lookup and any error log therefore happen on the first call only, and a null
  // result is kept and never retried.
  static GBytes* const bytes = [] {
    gtk::ensure_resources();
    GErrorHolder error;
    GBytes* found =
        g_resources_lookup_data(kIconResource, G_RESOURCE_LOOKUP_FLAGS_NONE, error.out());
    if (found == nullptr) {
      gtk::log_error("ui", "no application icon", error);
    }
    return found;
  }();
  return bytes;
}

}  // namespace

// The view points into bytes held for the life of the process, so it stays valid after the call.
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
  const auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
  GErrorHolder error;
  const auto pixbuf =
      GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_stream(stream.get(), nullptr, error.out()));
  if (!pixbuf) {
    static gtk::LogOnce log_once;
    log_once("ui", "application icon not decoded", error);
    return std::nullopt;
  }
  // A pixbuf without alpha has 3 bytes a pixel. Adding an opaque alpha channel (FALSE: no colour
  // made transparent) gives the 4 bytes a pixel that the copy below takes. Each branch holds its
  // own reference.
  const auto rgba =
      gdk_pixbuf_get_has_alpha(pixbuf.get())
          ? GObjectPtr<GdkPixbuf>::add_ref(pixbuf.get())
          : GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_add_alpha(pixbuf.get(), FALSE, 0, 0, 0));
  RgbaImage image;
  image.width = gdk_pixbuf_get_width(rgba.get());
  image.height = gdk_pixbuf_get_height(rgba.get());
  const int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba.get());
  image.rgba.reserve(static_cast<std::size_t>(image.width) *
                     static_cast<std::size_t>(image.height) * 4);
  // Copied row by row because the stride may pad each row. For a width of 3, the copy takes 12
  // bytes from each row and leaves out any padding beyond them.
  for (int y = 0; y < image.height; ++y) {
    const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    image.rgba.insert(image.rgba.end(), row, row + static_cast<std::ptrdiff_t>(image.width) * 4);
  }
  return image;
}

}  // namespace tovisk::platform

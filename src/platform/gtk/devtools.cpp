// The web inspector of one webview, opened and closed from the page.
#include <webkit2/webkit2.h>

#include "platform/gtk/gtk_desktop.h"

namespace tovisk::platform::gtk {

void GtkDesktop::toggle_devtools(std::string_view label) {
  WebKitWebView* view = find(label);
  if (view == nullptr) return;
  // The inspector needs the developer extras; they are turned on only when a page asks for it.
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  if (!webkit_settings_get_enable_developer_extras(settings)) {
    webkit_settings_set_enable_developer_extras(settings, TRUE);
  }
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
  if (webkit_web_inspector_get_web_view(inspector) != nullptr) {
    webkit_web_inspector_close(inspector);
  } else {
    webkit_web_inspector_show(inspector);
  }
}

}  // namespace tovisk::platform::gtk

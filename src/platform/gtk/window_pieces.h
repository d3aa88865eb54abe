// The pieces of this layer that live on the main window. The application makes them (see
// platform::Application), since only it knows that its window facility is the GTK one.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop_integration.h"
#include "platform/gtk/gtk_desktop.h"

namespace tovisk::platform::gtk {

// The application menu as a pop-up over `desktop`'s window (app_menu.cpp).
std::unique_ptr<AppMenu> create_app_menu(GtkDesktop& desktop, const std::vector<MenuEntry>& entries,
                                         MenuItemHandler on_item);

// The snap region over `desktop`'s window, which must exist (snap_overlay.cpp).
std::expected<std::unique_ptr<SnapOverlay>, std::string> install_snap_overlay(
    GtkDesktop& desktop, SnapOverlayHooks hooks);

}  // namespace tovisk::platform::gtk

/*
 * Builds the tray menu from the shell's fixed items, the page's accepted apps and any items a page
 * adds, and sends a chosen id to its action by exact id or prefix. TrayController keeps the apps
 * and page items and rebuilds the whole menu when either changes; LoginItems keeps one check
 * setter per menu and pushes the state read back to all of them after each change.
 */
#include "shell/tray.h"

#include <algorithm>

#include "util/config.h"

namespace tovisk::shell {
namespace {

using Kind = platform::TrayMenuItem::Kind;

platform::TrayMenuItem separator() { return {Kind::Separator, "", "", false}; }

bool is_id_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

bool is_accepted_tray_app_id(std::string_view id) {
  // Example: "my-app_2" passes; "my app", an empty id and 129 letters do not.
  return !id.empty() && id.size() <= kMaxTrayAppIdBytes && std::ranges::all_of(id, is_id_byte);
}

std::vector<TrayApp> accept_tray_apps(const std::vector<TrayApp>& apps) {
  std::vector<TrayApp> kept;
  for (const auto& app : apps) {
    // Only kept entries count toward the 12: refused ids take no place, and the test before each
    // entry stops at exactly 12.
    if (kept.size() == kMaxTrayApps) {
      break;
    }
    if (is_accepted_tray_app_id(app.id)) {
      kept.push_back(app);
    }
  }
  return kept;
}

std::vector<platform::TrayMenuItem> tray_menu_items(
    const std::vector<TrayApp>& apps, bool open_at_login,
    const std::vector<platform::TrayMenuItem>& page_items) {
  std::vector<platform::TrayMenuItem> items;
  items.push_back({Kind::Item, std::string(kTrayOpen), "Open " + std::string(config::kProductName), false});
  items.push_back({Kind::Item, std::string(kTrayNewChat), "New Chat", false});
  items.push_back(separator());
  for (const auto& app : apps) {
    // The app id follows the prefix so on_menu_item can recover it for /apps/<id>; its accepted
    // characters and 128-byte limit match those a route identifier takes.
    items.push_back({Kind::Item, std::string(kTrayAppPrefix) + app.id, app.name, false});
  }
  // A separator follows only a non-empty group, so two separators never sit together.
  if (!apps.empty()) {
    items.push_back(separator());
  }
  if (!page_items.empty()) {
    items.insert(items.end(), page_items.begin(), page_items.end());
    items.push_back(separator());
  }
  items.push_back({Kind::Item, std::string(kTrayStopBuild), "Stop build", false});
  items.push_back({Kind::Check, std::string(kTrayOpenAtLogin), "Open at Login", open_at_login});
  items.push_back(separator());
  items.push_back({Kind::Item, std::string(kTrayQuit), "Quit " + std::string(config::kProductName), false});
  return items;
}

void LoginItems::track(std::string owner, CheckSetter set_checked) {
  TOVISK_CHECK_ON_THREAD(thread_);
  items_.insert_or_assign(std::move(owner), std::move(set_checked));
}

void LoginItems::toggle() {
  TOVISK_CHECK_ON_THREAD(thread_);
  // A failed change shows in the state read back; there is nobody to tell.
  (void)set(!registered());
}

std::expected<void, std::string> LoginItems::set(bool on) {
  TOVISK_CHECK_ON_THREAD(thread_);
  auto changed = facility_.set_registered(on);
  // The check marks show the state read back, so a failed change shows as unchanged, or the state
  // asked for when it cannot be read; the facility's result is returned only after every setter
  // has run.
  const bool shown = facility_.is_registered().value_or(on);
  for (const auto& [owner, set_checked] : items_) {
    set_checked(shown);
  }
  return changed;
}

TrayController::TrayController(platform::Tray& tray, LoginItems& login_items, TrayActions actions)
    : tray_(tray), login_items_(login_items), actions_(std::move(actions)) {}

void TrayController::build_menu() {
  TOVISK_CHECK_ON_THREAD(thread_);
  tray_.set_menu(tray_menu_items(apps_, login_items_.registered(), page_items_));
  // The owner is always "tray", so rebuilding the menu replaces this setter rather than adding
  // one.
  login_items_.track("tray", [this](bool checked) {
    tray_.set_checked(kTrayOpenAtLogin, checked);
  });
}

void TrayController::set_tray_apps(const std::vector<TrayApp>& apps) {
  TOVISK_CHECK_ON_THREAD(thread_);
  apps_ = accept_tray_apps(apps);
  build_menu();
}

std::vector<TrayApp> TrayController::apps() const {
  TOVISK_CHECK_ON_THREAD(thread_);
  return apps_;
}

namespace {
// Prefixes every non-empty id at every depth of children, so no page id can equal a shell id;
// separators keep their empty ids.
void prefix_ids(std::vector<platform::TrayMenuItem>& items) {
  for (auto& item : items) {
    if (!item.id.empty()) item.id = std::string(kTrayPagePrefix) + item.id;
    prefix_ids(item.children);
  }
}
}  // namespace

void TrayController::set_page_items(std::vector<platform::TrayMenuItem> items,
                                    std::function<void(const std::string& id)> on_chosen) {
  TOVISK_CHECK_ON_THREAD(thread_);
  prefix_ids(items);
  page_items_ = std::move(items);
  on_page_item_ = std::move(on_chosen);
  build_menu();
}

void TrayController::on_menu_item(const std::string& id) {
  TOVISK_CHECK_ON_THREAD(thread_);
  const std::string_view item = id;
  // Tested first, so a page id reaches only the page: "tray-page:tray-quit" calls on_page_item_
  // with "tray-quit" and never quits.
  if (item.starts_with(kTrayPagePrefix)) {
    if (on_page_item_) on_page_item_(std::string(item.substr(kTrayPagePrefix.size())));
  } else if (item == kTrayOpen) {
    actions_.show_main_window();
  } else if (item == kTrayNewChat) {
    actions_.show_main_window();
    actions_.new_chat();
  } else if (item.starts_with(kTrayAppPrefix)) {
    actions_.show_main_window();
    // Example: "tray-app:notes" shows the window, then opens "/apps/notes".
    actions_.open_route("/apps/" + std::string(item.substr(kTrayAppPrefix.size())));
  } else if (item == kTrayStopBuild) {
    actions_.stop_builds();
  } else if (item == kTrayOpenAtLogin) {
    login_items_.toggle();
  } else if (item == kTrayQuit) {
    actions_.quit();
  }
}

void TrayController::on_activate() {
  TOVISK_CHECK_ON_THREAD(thread_);
  actions_.show_main_window();
}

}  // namespace tovisk::shell

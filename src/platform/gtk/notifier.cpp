// Desktop notifications through the notification service (org.freedesktop.Notifications), with
// libnotify: the application's name, its desktop entry and icon, and a default action so that
// clicking a notification reaches the shell.
#include <libnotify/notify.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <system_error>

#include "util/config.h"
#include "platform/desktop_integration.h"
#include "platform/gtk/glib_log.h"
#include "platform/gtk/glib_ptr.h"
#include "platform/linux/desktop_entry.h"
#include "util/thread_check.h"

namespace tovisk::platform {
namespace {

using gtk::GErrorHolder;
using gtk::GObjectPtr;

// Whether the notification service reads bodies as markup (dunst and GNOME Shell do): asked at
// each notification, since the service may be replaced while the shell runs.
bool service_reads_markup() {
  GList* capabilities = notify_get_server_caps();
  bool markup = false;
  for (GList* item = capabilities; item != nullptr; item = item->next) {
    if (g_strcmp0(static_cast<const char*>(item->data), "body-markup") == 0) markup = true;
  }
  g_list_free_full(capabilities, g_free);
  return markup;
}

// The body as the service must be sent it for the text to appear exactly as given.
std::string body_as_sent(std::string_view body) {
  const std::string text(body);
  if (!service_reads_markup()) return text;
  const gtk::GBoxedPtr<gchar, g_free> escaped(g_markup_escape_text(text.c_str(), -1));
  return escaped ? std::string(escaped.get()) : text;
}

// The icon installed with the shell's identity when there is one, else its name in the theme.
std::string notification_icon() {
  if (const auto file = linux_desktop::user_icon_file()) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(*file, ec)) {
      return file->string();
    }
  }
  return std::string(config::kIdentifier);
}

struct Activation {
  std::function<void()> run;
};

// Main thread.
class DesktopNotifier final : public Notifier {
 public:
  DesktopNotifier() {
    if (!notify_init(std::string(config::kProductName).c_str())) {
      log_line("notify", "the notification library could not start");
    }
  }

  std::expected<void, std::string> show(std::string_view title, std::string_view body,
                                        std::function<void()> on_activate) override {
    auto shown = present(title, body, std::move(on_activate));
    if (!shown) return std::unexpected(shown.error());
    return {};
  }

  std::expected<void, std::string> show_keyed(std::uint64_t key, std::string_view title,
                                              std::string_view body,
                                              std::function<void()> on_activate) override {
    withdraw(key);
    auto shown = present(title, body, std::move(on_activate));
    if (!shown) return std::unexpected(shown.error());
    // Our own reference, dropped when the notification closes or is withdrawn.
    keyed_[key] = NotifyPtr::add_ref(*shown);
    g_signal_connect_data(*shown, "closed", G_CALLBACK(&DesktopNotifier::on_keyed_closed),
                          new Keyed{this, key},
                          +[](gpointer data, GClosure*) { delete static_cast<Keyed*>(data); },
                          GConnectFlags{});
    return {};
  }

  void withdraw(std::uint64_t key) override {
    TOVISK_CHECK_ON_THREAD(thread_);
    const auto it = keyed_.find(key);
    if (it == keyed_.end()) return;
    const NotifyPtr notification = std::move(it->second);
    keyed_.erase(it);
    GErrorHolder error;
    if (!notify_notification_close(notification.get(), error.out())) {
      log_line("notify", error.message("notification not withdrawn"));
    }
  }

 private:
  using NotifyPtr = GObjectPtr<NotifyNotification>;
  struct Keyed {
    DesktopNotifier* self;
    std::uint64_t key;
  };

  static void on_keyed_closed(NotifyNotification* closed, gpointer data) {
    const auto* keyed = static_cast<Keyed*>(data);
    auto& map = keyed->self->keyed_;
    if (const auto it = map.find(keyed->key); it != map.end() && it->second.get() == closed) {
      map.erase(it);
    }
  }

  // Shows one notification; its reference belongs to the handler of its "closed" signal.
  std::expected<NotifyNotification*, std::string> present(std::string_view title,
                                                          std::string_view body,
                                                          std::function<void()> on_activate) {
    TOVISK_CHECK_ON_THREAD(thread_);
    const std::string icon = notification_icon();
    // The title is plain text for every service; the body may be read as markup.
    auto notification = GObjectPtr<NotifyNotification>::adopt(notify_notification_new(
        std::string(title).c_str(), body_as_sent(body).c_str(), icon.c_str()));
    NotifyNotification* n = notification.get();
    notify_notification_set_app_name(n, std::string(config::kProductName).c_str());
    notify_notification_set_hint(
        n, "desktop-entry", g_variant_new_string(std::string(config::kIdentifier).c_str()));
    // The default action is what a click on the notification's body invokes.
    notify_notification_add_action(
        n, "default", "Open",
        +[](NotifyNotification*, char*, gpointer data) {
          if (auto* activation = static_cast<Activation*>(data); activation->run) {
            activation->run();
          }
        },
        new Activation{std::move(on_activate)},
        +[](gpointer data) { delete static_cast<Activation*>(data); });
    GErrorHolder error;
    if (!notify_notification_show(n, error.out())) {
      return std::unexpected(error.message("notification not shown"));
    }
    // The notification object must outlive its display to receive the click: its reference
    // passes to the handler that drops it when the service says the notification was closed.
    g_signal_connect(n, "closed", G_CALLBACK(+[](NotifyNotification* closed, gpointer) {
                       g_object_unref(closed);
                     }),
                     nullptr);
    return notification.release();
  }

  std::map<std::uint64_t, NotifyPtr> keyed_;
  TOVISK_THREAD_CHECKER(thread_);
};

}  // namespace

std::unique_ptr<Notifier> create_notifier() { return std::make_unique<DesktopNotifier>(); }

}  // namespace tovisk::platform

#include <glib-unix.h>
#include <gtk/gtk-a11y.h>
#include <gtk/gtk.h>

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/config.h"
#include "util/fatal.h"
#include "platform/application.h"
#include "platform/gtk/glib_log.h"
#include "platform/gtk/glib_ptr.h"
#include "platform/gtk/gtk_desktop.h"
#include "platform/gtk/window_pieces.h"
#include "util/files.h"
#include "util/log.h"
#include "util/thread_check.h"

namespace tovisk::platform {
namespace {

using gtk::GErrorHolder;
using gtk::GObjectPtr;

// Screen readers call the application by its root accessible's name, which GTK 3 takes from the
// program name: our identifier, which has to stay the windows' class. The root says the
// application name ("Tovisk") instead. The class reference is kept for the process's life.
void name_the_accessible_application() {
  auto* root = static_cast<AtkObjectClass*>(g_type_class_ref(GTK_TYPE_TOPLEVEL_ACCESSIBLE));
  root->get_name = +[](AtkObject*) -> const char* { return g_get_application_name(); };
}

std::vector<std::string> arguments_of(GApplicationCommandLine* cmdline) {
  int argc = 0;
  const gtk::GBoxedPtr<gchar*, g_strfreev> argv(
      g_application_command_line_get_arguments(cmdline, &argc));
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    out.emplace_back(argv.get()[i] != nullptr ? argv.get()[i] : "");
  }
  return out;
}

// Log levels that end the process: errors always, and whatever the environment made fatal
// (G_DEBUG=fatal-warnings or fatal-criticals), read once when the writer is installed.
GLogLevelFlags g_fatal_levels = G_LOG_LEVEL_ERROR;

// Every GLib, GTK and WebKit log message of this process passes through here. A message that
// will end the process goes to the fatal-error hook instead (standard error and the crash log),
// which then ends it; everything else is written as GLib would.
GLogWriterOutput write_log(GLogLevelFlags level, const GLogField* fields, gsize count,
                           gpointer data) {
  if ((level & (G_LOG_FLAG_FATAL | g_fatal_levels)) == 0) {
    return g_log_writer_default(level, fields, count, data);
  }
  std::string domain;
  std::string message;
  for (gsize i = 0; i < count; ++i) {
    const auto text = [&] {
      return fields[i].length < 0
                 ? std::string(static_cast<const char*>(fields[i].value))
                 : std::string(static_cast<const char*>(fields[i].value),
                               static_cast<std::size_t>(fields[i].length));
    };
    if (g_strcmp0(fields[i].key, "GLIB_DOMAIN") == 0) {
      domain = text();
    } else if (g_strcmp0(fields[i].key, "MESSAGE") == 0) {
      message = text();
    }
  }
  fatal::fail((domain.empty() ? std::string() : domain + ": ") + message);
}

// Routes fatal GLib messages through the fatal-error hook. Only a program may install the writer,
// once, before anything logs.
void route_fatal_log_messages() {
  const GLogLevelFlags always_fatal =
      g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK));
  g_log_set_always_fatal(always_fatal);
  g_fatal_levels = static_cast<GLogLevelFlags>(
      G_LOG_LEVEL_ERROR | (always_fatal & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)));
  g_log_set_writer_func(write_log, nullptr, nullptr);
}

// Main thread: made there by create_application, and run and destroyed there.
class GtkApp final : public Application {
 public:
  GtkApp()
      // A unique application on the session bus: a second launch forwards its command line to
      // the running instance and exits.
      : app_(GObjectPtr<GtkApplication>::adopt(gtk_application_new(
            std::string(config::kIdentifier).c_str(), G_APPLICATION_HANDLES_COMMAND_LINE))),
        desktop_(std::make_unique<gtk::GtkDesktop>(app_.get())) {
    name_the_accessible_application();
  }
  GtkApp(const GtkApp&) = delete;
  GtkApp& operator=(const GtkApp&) = delete;

  // Detached threads (the reachability watcher, timers, the sign-in loop) hold the desktop
  // facility until the process is gone and may still post to it, so it is not destroyed (nor the
  // application, which it holds a reference to): after the loop has ended it only refuses posts.
  // What points at this object is cut: the command-line handler and the signal sources.
  ~GtkApp() override {
    TOVISK_CHECK_ON_THREAD(thread_);
    g_signal_handlers_disconnect_by_data(app_.get(), this);
    for (const guint source : signal_sources_) {
      if (source != 0) g_source_remove(source);
    }
    (void)desktop_.release();
  }

  Desktop& desktop() override {
    TOVISK_CHECK_ON_THREAD(thread_);
    return *desktop_;
  }

  std::unique_ptr<AppMenu> create_app_menu(const std::vector<MenuEntry>& entries,
                                           MenuItemHandler on_item) override {
    TOVISK_CHECK_ON_THREAD(thread_);
    return gtk::create_app_menu(*desktop_, entries, std::move(on_item));
  }

  std::expected<std::unique_ptr<SnapOverlay>, std::string> install_snap_overlay(
      SnapOverlayHooks hooks) override {
    TOVISK_CHECK_ON_THREAD(thread_);
    return gtk::install_snap_overlay(*desktop_, std::move(hooks));
  }

  int run(int argc, char** argv, LaunchHandlers handlers) override {
    TOVISK_CHECK_ON_THREAD(thread_);
    handlers_ = std::move(handlers);
    g_signal_connect(app_.get(), "command-line",
                     G_CALLBACK(+[](GApplication* app, GApplicationCommandLine* cmdline,
                                    gpointer self) -> int {
                       static_cast<GtkApp*>(self)->on_command_line(app, cmdline);
                       return 0;
                     }),
                     this);
    // SIGINT and SIGTERM end the event loop cleanly, as Quit does.
    auto on_signal = +[](gpointer self) -> gboolean {
      static_cast<GtkApp*>(self)->desktop_->quit(0);
      return G_SOURCE_CONTINUE;
    };
    signal_sources_[0] = g_unix_signal_add(SIGINT, on_signal, this);
    signal_sources_[1] = g_unix_signal_add(SIGTERM, on_signal, this);

    GErrorHolder error;
    if (!g_application_register(G_APPLICATION(app_.get()), nullptr, error.out())) {
      log_line("ui", "single instance unavailable: " + error.message());
    } else if (g_application_get_dbus_connection(G_APPLICATION(app_.get())) == nullptr) {
      log_line("ui", "no session bus: a second launch will start a second shell");
    }
    const int status = g_application_run(G_APPLICATION(app_.get()), argc, argv);
    desktop_->stop_accepting_posts();
    return status != 0 ? status : desktop_->exit_code();
  }

  std::string replace_process(const std::filesystem::path& program,
                              const std::vector<std::string>& argv) override {
    TOVISK_CHECK_ON_THREAD(thread_);
    // The name is released with a reply awaited: the bus would drop it when this process's
    // connection closes at exec, but possibly after the new program has asked for it.
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_.get()))) {
      GErrorHolder error;
      const gtk::GBoxedPtr<GVariant, g_variant_unref> reply(g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "ReleaseName", g_variant_new("(s)", std::string(config::kIdentifier).c_str()),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, error.out()));
      if (reply == nullptr) {
        // The restart goes on: the bus drops the name when this process's connection closes.
        gtk::log_error("updater", "single-instance name not released", error);
      }
    }
    std::vector<std::string> args = argv;
    if (args.empty()) args.emplace_back();
    args[0] = program.string();
    std::vector<char*> pointers;
    for (auto& arg : args) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    ::execv(program.c_str(), pointers.data());
    return std::string("exec failed: ") + std::strerror(errno);
  }

 private:
  void on_command_line(GApplication* app, GApplicationCommandLine* cmdline) {
    const auto args = arguments_of(cmdline);
    if (g_application_command_line_get_is_remote(cmdline)) {
      const gchar* cwd = g_application_command_line_get_cwd(cmdline);
      if (started_ && handlers_.on_second_instance) {
        handlers_.on_second_instance(args, cwd != nullptr ? cwd : "");
      }
      return;
    }
    if (started_) {
      return;
    }
    started_ = true;
    // The window may be hidden while the shell keeps running.
    g_application_hold(app);
    if (handlers_.on_start) {
      handlers_.on_start(args);
    }
  }

  GObjectPtr<GtkApplication> app_;
  std::unique_ptr<gtk::GtkDesktop> desktop_;
  LaunchHandlers handlers_;
  bool started_ = false;
  guint signal_sources_[2] = {0, 0};
  TOVISK_THREAD_CHECKER(thread_);
};

}  // namespace

std::unique_ptr<Application> create_application() {
  // Before anything opens descriptors: WebKit's processes, the sign-in listener and the origin
  // server's budget all count on the higher limit.
  files::raise_descriptor_limit();
  route_fatal_log_messages();
  if (!gtk_init_check(nullptr, nullptr)) {
    fatal::fail("error while running Tovisk: no display could be opened (is DISPLAY set?)");
  }
  return std::make_unique<GtkApp>();
}

}  // namespace tovisk::platform

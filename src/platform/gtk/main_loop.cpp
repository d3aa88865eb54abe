#include <glib-unix.h>
#include <gtk/gtk.h>

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/config.h"
#include "app/fatal.h"
#include "platform/application.h"
#include "platform/gtk/gtk_desktop.h"
#include "util/files.h"
#include "util/log.h"

namespace tovisk::platform {
namespace {

std::vector<std::string> arguments_of(GApplicationCommandLine* cmdline) {
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    out.emplace_back(argv[i] != nullptr ? argv[i] : "");
  }
  g_strfreev(argv);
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

class GtkApp final : public Application {
 public:
  GtkApp() {
    // A unique application on the session bus: a second launch forwards its command line to the
    // running instance and exits.
    app_ = gtk_application_new(std::string(config::kIdentifier).c_str(),
                               G_APPLICATION_HANDLES_COMMAND_LINE);
    desktop_ = std::make_unique<gtk::GtkDesktop>(app_);
  }
  // Detached threads (the reachability watcher, timers, the sign-in loop) hold the desktop
  // facility until the process is gone and may still post to it, so neither it nor the
  // application it uses is destroyed: after the loop has ended it only refuses posts.
  ~GtkApp() override { (void)desktop_.release(); }

  Desktop& desktop() override { return *desktop_; }

  int run(int argc, char** argv, LaunchHandlers handlers) override {
    handlers_ = std::move(handlers);
    g_signal_connect(app_, "command-line",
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
    g_unix_signal_add(SIGINT, on_signal, this);
    g_unix_signal_add(SIGTERM, on_signal, this);

    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
      log_line("ui", std::string("single instance unavailable: ") + error->message);
      g_clear_error(&error);
    } else if (g_application_get_dbus_connection(G_APPLICATION(app_)) == nullptr) {
      log_line("ui", "no session bus: a second launch will start a second shell");
    }
    const int status = g_application_run(G_APPLICATION(app_), argc, argv);
    desktop_->stop_accepting_posts();
    return status != 0 ? status : desktop_->exit_code();
  }

  std::string replace_process(const std::filesystem::path& program,
                              const std::vector<std::string>& argv) override {
    // The name is released with a reply awaited: the bus would drop it when this process's
    // connection closes at exec, but possibly after the new program has asked for it.
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_))) {
      GError* error = nullptr;
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "ReleaseName", g_variant_new("(s)", std::string(config::kIdentifier).c_str()),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
      if (reply != nullptr) g_variant_unref(reply);
      g_clear_error(&error);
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

  GtkApplication* app_ = nullptr;
  std::unique_ptr<gtk::GtkDesktop> desktop_;
  LaunchHandlers handlers_;
  bool started_ = false;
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

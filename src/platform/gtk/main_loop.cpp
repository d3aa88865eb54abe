#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "platform/application.h"
#include "platform/gtk/gtk_desktop.h"
#include "util/log.h"

namespace tovisk::platform {
namespace {

class GtkApp final : public Application {
 public:
  GtkApp() {
    // One process per start for now; the single-instance hand-over switches this to a unique
    // application registered on the session bus.
    app_ = gtk_application_new("com.tovisk.app", G_APPLICATION_NON_UNIQUE);
    desktop_ = std::make_unique<gtk::GtkDesktop>(app_);
  }
  ~GtkApp() override {
    desktop_.reset();
    g_object_unref(app_);
  }

  Desktop& desktop() override { return *desktop_; }

  int run(int argc, char** argv, std::function<void()> on_start) override {
    on_start_ = std::move(on_start);
    g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication* app, gpointer self) {
                       auto* me = static_cast<GtkApp*>(self);
                       if (me->started_) {
                         return;
                       }
                       me->started_ = true;
                       // The window may be hidden while the shell keeps running.
                       g_application_hold(app);
                       me->on_start_();
                     }),
                     this);
    // SIGINT and SIGTERM end the event loop cleanly, as Quit does.
    auto on_signal = +[](gpointer self) -> gboolean {
      static_cast<GtkApp*>(self)->desktop_->quit(0);
      return G_SOURCE_CONTINUE;
    };
    g_unix_signal_add(SIGINT, on_signal, this);
    g_unix_signal_add(SIGTERM, on_signal, this);
    const int status = g_application_run(G_APPLICATION(app_), argc, argv);
    return status != 0 ? status : desktop_->exit_code();
  }

 private:
  GtkApplication* app_ = nullptr;
  std::unique_ptr<gtk::GtkDesktop> desktop_;
  std::function<void()> on_start_;
  bool started_ = false;
};

}  // namespace

std::unique_ptr<Application> create_application() {
  if (!gtk_init_check(nullptr, nullptr)) {
    log_line("ui", "no display could be opened (is DISPLAY set?)");
    std::exit(1);
  }
  return std::make_unique<GtkApp>();
}

}  // namespace tovisk::platform

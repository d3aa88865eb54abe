// What the window asks of the user and of the desktop: the folder chooser, a yes-or-no question in
// a dialog of the window's own, and opening addresses and folders with the desktop's handlers.
#include <gio/gio.h>

#include <string>

#include "platform/gtk/glib_log.h"
#include "platform/gtk/gtk_desktop.h"

namespace tovisk::platform::gtk {
namespace {

// One open folder chooser: the dialog (ours until it has answered) and who waits for the answer.
struct FolderPick {
  GObjectPtr<GtkFileChooserNative> dialog;
  std::function<void(std::optional<std::string>)> done;
};

void on_folder_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<FolderPick> pick(static_cast<FolderPick*>(data));
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (const GBoxedPtr<gchar, g_free> name(
            gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
        name != nullptr) {
      chosen = name.get();
    }
  }
  gtk_native_dialog_destroy(dialog);
  // The record goes, and with it the dialog, once this handler returns.
  g_signal_handlers_disconnect_by_data(dialog, pick.get());
  auto done = std::move(pick->done);
  pick.reset();
  done(std::move(chosen));
}

}  // namespace

void GtkDesktop::open_external(std::string_view url) {
  TOVISK_CHECK_ON_THREAD(thread_);
  GErrorHolder error;
  if (!g_app_info_launch_default_for_uri(std::string(url).c_str(), nullptr, error.out())) {
    // Best effort: nothing to tell the user. The address may carry a sign-in's state, and the
    // error's text may quote it, so the line gives only the error's domain and code.
    const GError* failure = error.get();
    log_line("ui",
             "no default handler opened an address" +
                 (failure != nullptr ? " (" + std::string(g_quark_to_string(failure->domain)) +
                                           " " + std::to_string(failure->code) + ")"
                                     : std::string()));
  }
}

void GtkDesktop::pick_folder(std::string_view title,
                             std::function<void(std::optional<std::string>)> done) {
  TOVISK_CHECK_ON_THREAD(thread_);
  auto pick = std::make_unique<FolderPick>();
  pick->done = std::move(done);
  pick->dialog = GObjectPtr<GtkFileChooserNative>::adopt(gtk_file_chooser_native_new(
      std::string(title).c_str(), window_ ? GTK_WINDOW(window_) : nullptr,
      GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", nullptr));
  GtkFileChooserNative* dialog = pick->dialog.get();
  // Start in the home folder rather than the list of recent files.
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), g_get_home_dir());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // The record is the response handler's to free.
  g_signal_connect(dialog, "response", G_CALLBACK(on_folder_response), pick.release());
  // show() returns at once; the event loop keeps running while the chooser is open.
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void GtkDesktop::ask(const Question& question, std::function<void(bool)> done) {
  TOVISK_CHECK_ON_THREAD(thread_);
  // A toplevel: GTK's list of toplevels owns it until it is destroyed.
  GtkWidget* dialog = gtk_message_dialog_new(
      window_ != nullptr ? GTK_WINDOW(window_) : nullptr,
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", question.text.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                           question.detail.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), question.title.c_str());
  GtkWidget* cancel = gtk_dialog_add_button(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), question.accept.c_str(), GTK_RESPONSE_ACCEPT);
  // Cancel is the default and has the focus: Enter or a stray key press never says yes.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  gtk_widget_grab_focus(cancel);
  auto* answer = new std::function<void(bool)>(std::move(done));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
        auto* pending = static_cast<std::function<void(bool)>*>(data);
        // The handler is disconnected (and the answer freed) with the dialog, so it runs once.
        const std::function<void(bool)> run = std::move(*pending);
        gtk_widget_destroy(GTK_WIDGET(self));
        if (run) run(response == GTK_RESPONSE_ACCEPT);
      }),
      answer,
      +[](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
      GConnectFlags{});
  gtk_window_present(GTK_WINDOW(dialog));
}

bool GtkDesktop::open_folder(const std::string& path) {
  TOVISK_CHECK_ON_THREAD(thread_);
  GErrorHolder error;
  const GBoxedPtr<gchar, g_free> uri(g_filename_to_uri(path.c_str(), nullptr, error.out()));
  if (uri == nullptr) {
    log_error("ui", "folder not opened", error);
    return false;
  }
  if (!g_app_info_launch_default_for_uri(uri.get(), nullptr, error.out())) {
    log_error("ui", "folder not opened", error);
    return false;
  }
  return true;
}

}  // namespace tovisk::platform::gtk

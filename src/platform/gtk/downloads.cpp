// Saving what pages download: into the user's Downloads folder, under a name no file there has
// yet, written to "<name>.part" and renamed when complete, so that no half-written file ever
// carries the final name and nothing is written over. A download from an address the view's rules
// would not load is cancelled before anything is written. What became of each download goes to
// the download handler (which tells the user).
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "platform/download_names.h"
#include "platform/gtk/gtk_desktop.h"
#include "util/log.h"

namespace tovisk::platform::gtk {
namespace {

std::filesystem::path user_downloads_folder() {
  const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  return downloads_folder(xdg != nullptr ? std::optional<std::filesystem::path>(xdg) : std::nullopt,
                          g_get_home_dir());
}

// The Downloads folder, made when it is missing as the user's other folders are (0755, less what
// the umask takes): it holds what the user saves to open elsewhere, not the shell's own data. A
// folder that is there already is left as it is.
bool make_downloads_folder(const std::filesystem::path& folder) {
  if (folder.empty() || g_mkdir_with_parents(folder.c_str(), 0755) != 0) return false;
  struct stat st{};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool present(const std::filesystem::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Renames without ever replacing a file that appeared meanwhile.
bool rename_new(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

// One download from its start to its end; it goes with the download object.
struct Transfer {
  GtkDesktop* desktop = nullptr;
  std::filesystem::path folder;
  std::string name;          // the final name, once chosen
  std::filesystem::path partial;
  bool failed = false;
};

}  // namespace

void GtkDesktop::download_started(WebKitDownload* download) {
  WebKitWebView* source = webkit_download_get_web_view(download);
  const View* view = nullptr;
  for (const auto& [label, v] : views_) {
    if (v->webview == source) view = v.get();
  }
  const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
  std::string url = uri != nullptr ? uri : "";
  // What the page made itself (a blob, a data address) is judged by the page's own address.
  if (url.starts_with("blob:") || url.starts_with("data:")) {
    const char* page = source != nullptr ? webkit_web_view_get_uri(source) : nullptr;
    url = page != nullptr ? page : "";
  }
  if (view == nullptr || !view->spec.may_download || !view->spec.may_download(url)) {
    webkit_download_cancel(download);
    log_line("ui", "download refused: its address is not one the window loads");
    if (download_handler_) download_handler_({DownloadEvent::Kind::Refused, {}, {}});
    return;
  }
  auto* transfer = new Transfer{this, user_downloads_folder(), {}, {}, false};
  g_object_set_data_full(G_OBJECT(download), "tovisk-transfer", transfer,
                         +[](gpointer data) { delete static_cast<Transfer*>(data); });
  webkit_download_set_allow_overwrite(download, FALSE);

  g_signal_connect(download, "decide-destination",
                   G_CALLBACK((+[](WebKitDownload* d, gchar* suggested, gpointer data) -> gboolean {
                     auto* t = static_cast<Transfer*>(data);
                     const std::string name = safe_file_name(suggested != nullptr ? suggested : "");
                     t->name = name;  // what a failure names, until the final name is chosen
                     const auto unique = make_downloads_folder(t->folder)
                                             ? unique_file_name(name, [t](const std::string& n) {
                                                 return present(t->folder / n);
                                               })
                                             : std::nullopt;
                     if (!unique) {
                       t->failed = true;
                       webkit_download_cancel(d);
                       return TRUE;
                     }
                     t->name = *unique;
                     t->partial = t->folder / (*unique + std::string(kPartialSuffix));
                     const GBoxedPtr<char, g_free> destination(
                         g_filename_to_uri(t->partial.c_str(), nullptr, nullptr));
                     webkit_download_set_destination(d, destination.get());
                     return TRUE;
                   })),
                   transfer);
  g_signal_connect(download, "failed",
                   G_CALLBACK((+[](WebKitDownload*, GError* error, gpointer data) {
                     auto* t = static_cast<Transfer*>(data);
                     t->failed = true;
                     if (!t->partial.empty()) ::unlink(t->partial.c_str());
                     log_line("ui", std::string("download failed: ") +
                                        (error != nullptr ? error->message : "unknown error"));
                   })),
                   transfer);
  g_signal_connect(download, "finished", G_CALLBACK((+[](WebKitDownload*, gpointer data) {
                     auto* t = static_cast<Transfer*>(data);
                     DownloadEvent event{DownloadEvent::Kind::Failed, t->name, t->folder};
                     if (!t->failed && !t->partial.empty()) {
                       // Another file may have taken the name while this one was written.
                       for (int attempt = 0; attempt < 3 && event.kind == DownloadEvent::Kind::Failed;
                            ++attempt) {
                         if (rename_new(t->partial, t->folder / event.name)) {
                           event.kind = DownloadEvent::Kind::Finished;
                         } else if (errno == EEXIST) {
                           event.name = unique_file_name(event.name, [t](const std::string& n) {
                                          return n != t->partial.filename().string() &&
                                                 present(t->folder / n);
                                        }).value_or(event.name);
                         } else {
                           break;
                         }
                       }
                       if (event.kind != DownloadEvent::Kind::Finished) {
                         log_line("ui", "download not kept: its file could not be named");
                         ::unlink(t->partial.c_str());
                       }
                     }
                     if (t->desktop->download_handler_) t->desktop->download_handler_(event);
                   })),
                   transfer);
}

}  // namespace tovisk::platform::gtk

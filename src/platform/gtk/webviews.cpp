// The webviews of the main window: the web context they share and the embedded pages it serves,
// making and dropping webviews, their navigation and new-window policies, and the page-side
// channel that carries invocations to the shell and their answers back.
#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/gtk/framework_scripts.h"
#include "platform/gtk/gtk_desktop.h"
#include "platform/gtk/resources.h"
#include "platform/os.h"
#include "util/files.h"
#include "util/log.h"
#include "util/private_file.h"

namespace tovisk::platform::gtk {
namespace {

constexpr const char* kChromeScheme = "tovisk-shell";
constexpr const char* kChromeHost = "chrome";
constexpr const char* kChromePrefix = "/com/tovisk/app/chrome";
// Descriptors a new webview may need at once (its web process's sockets, pipes and shared memory).
constexpr std::size_t kWebviewDescriptors = 64;

using UserScriptPtr = GBoxedPtr<WebKitUserScript, webkit_user_script_unref>;

const char* mime_for(std::string_view path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".png")) return "image/png";
  if (path.ends_with(".js")) return "text/javascript";
  if (path.ends_with(".css")) return "text/css";
  if (path.ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

// Serves the compiled-in pages: "tovisk-shell://chrome/<name>" from the resource bundle. An
// address that does not parse, or names nothing in the bundle, is "not found".
void serve_chrome(WebKitURISchemeRequest* request, gpointer) {
  const char* host_path = webkit_uri_scheme_request_get_path(request);
  const std::string path = host_path != nullptr ? host_path : "";
  const GBoxedPtr<GUri, g_uri_unref> uri(
      g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr));
  const bool host_ok = uri != nullptr && g_strcmp0(g_uri_get_host(uri.get()), kChromeHost) == 0;
  GBoxedPtr<GBytes, g_bytes_unref> bytes;
  if (host_ok && path.size() > 1 && path.find("..") == std::string::npos) {
    bytes.reset(g_resources_lookup_data((kChromePrefix + path).c_str(),
                                        G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
  }
  if (bytes == nullptr) {
    const GBoxedPtr<GError, g_error_free> error(
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found"));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  const gsize size = g_bytes_get_size(bytes.get());
  const auto stream =
      GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  webkit_uri_scheme_request_finish(request, stream.get(), static_cast<gint64>(size),
                                   mime_for(path));
}

// Switches on one of the engine's features by its identifier; one this engine does not know is
// left alone.
void enable_feature(WebKitSettings* settings, std::string_view identifier) {
#if WEBKIT_CHECK_VERSION(2, 42, 0)
  const GBoxedPtr<WebKitFeatureList, webkit_feature_list_unref> features(
      webkit_settings_get_all_features());
  for (gsize i = 0; i < webkit_feature_list_get_length(features.get()); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features.get(), i);
    if (identifier == webkit_feature_get_identifier(feature)) {
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
      break;
    }
  }
#else
  (void)settings;
  (void)identifier;
#endif
}

bool has_render_node() {
  static const bool found = [] {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
      if (entry.path().filename().string().starts_with("renderD")) {
        return true;
      }
    }
    return false;
  }();
  return found;
}

// The web engine's base folders for data and cache, made owner-only before it first writes there:
// it gives the files of local storage, IndexedDB and the disk cache the usual 0644, so the
// folders above them are what keeps them the user's own. Folders an older version made open to
// others are closed too. False when a folder cannot be made so.
bool private_web_folders(const std::filesystem::path& data, const std::filesystem::path& cache) {
  return files::make_private_folder(data) && files::make_private_folder(data / "webview") &&
         files::make_private_folder(cache) && files::make_private_folder(cache / "webview");
}

// The webview's cookie file in `folder` (already owner-only), prepared 0600 and created empty when
// missing so that SQLite (which gives its journals the database's mode) never creates it with the
// process's umask. Nothing when it cannot be made so.
std::optional<std::filesystem::path> private_cookie_file(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / "cookies.sqlite";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return std::nullopt;
  }
  const bool private_file = ::fchmod(fd, 0600) == 0;
  ::close(fd);
  return private_file ? std::optional(file) : std::nullopt;
}

// A string property of a page's message, when it is a string.
std::optional<std::string> string_property(JSCValue* value, const char* name) {
  const auto property = GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property(value, name));
  if (!property || !jsc_value_is_string(property.get())) {
    return std::nullopt;
  }
  const GBoxedPtr<char, g_free> text(jsc_value_to_string(property.get()));
  return std::string(text != nullptr ? text.get() : "");
}

// How a navigation's target is decided. The navigation rules are for the main frame only, but
// WebKitGTK (up to at least 2.50) does not say at the navigation stage which frame navigates.
enum class FrameDecision {
  // A document only a frame can hold (about:srcdoc) or an empty one (about:blank): it proceeds
  // without the rules, since there is nothing in it to act on or to protect.
  Proceed,
  // A document made on this machine (data:, blob:): nothing leaves the machine to load it, so
  // it proceeds and the rules are applied once WebKit says which frame it is for, at the
  // response stage, to the main frame only.
  AtResponse,
  // Anything that may reach a server: the rules decide before a request is made, whatever
  // the frame, since letting a main-frame navigation through first could send its request.
  Now,
};

FrameDecision frame_decision(std::string_view url) {
  const auto scheme_is = [url](std::string_view scheme) {
    return url.size() > scheme.size() && url[scheme.size()] == ':' &&
           g_ascii_strncasecmp(url.data(), scheme.data(), scheme.size()) == 0;
  };
  if (url == "about:srcdoc" || url == "about:blank") {
    return FrameDecision::Proceed;
  }
  if (scheme_is("data") || scheme_is("blob")) {
    return FrameDecision::AtResponse;
  }
  return FrameDecision::Now;
}

}  // namespace

WebKitWebContext* GtkDesktop::context() {
  if (context_) {
    return context_.get();
  }
  ensure_resources();
  // A persistent data folder so that local storage (the splash's line pool) and cookies of the
  // web app survive restarts.
  const auto data = app_data_dir();
  const auto cache = app_cache_dir();
  // Without folders only the user can read, nothing of the web app's is kept on disk at all.
  const bool persistent = data && cache && private_web_folders(*data, *cache);
  const auto manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(
      persistent ? webkit_website_data_manager_new(
                       "base-data-directory", (*data / "webview").c_str(),
                       "base-cache-directory", (*cache / "webview").c_str(), nullptr)
                 : webkit_website_data_manager_new_ephemeral());
  // The data folder alone does not keep cookies: without a storage of their own they live only
  // as long as the process, and a web app loaded directly signs the user out at every launch.
  // They are the user's sessions, so the folder and the file are the owner's alone.
  if (persistent) {
    if (const auto file = private_cookie_file(*data / "webview")) {
      webkit_cookie_manager_set_persistent_storage(
          webkit_website_data_manager_get_cookie_manager(manager.get()), file->c_str(),
          WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    }
  }
  context_ = GObjectPtr<WebKitWebContext>::adopt(
      webkit_web_context_new_with_website_data_manager(manager.get()));
  webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  webkit_web_context_register_uri_scheme(context_.get(), kChromeScheme, serve_chrome, nullptr,
                                         nullptr);
  enable_spell_checking(context_.get());
  g_signal_connect(context_.get(), "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer self) {
                     static_cast<GtkDesktop*>(self)->download_started(download);
                   }),
                   this);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, kChromeScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kChromeScheme);
  return context_.get();
}

void GtkDesktop::on_script_message(View& view, JSCValue* value, WebKitScriptMessageReply* reply) {
  Invocation call;
  call.window_label = window_label_;
  call.webview_label = view.label;
  const char* uri = webkit_web_view_get_uri(view.webview);
  call.page_url = uri != nullptr ? uri : "";

  call.name = string_property(value, "cmd").value_or("");
  bool args_ok = false;
  if (const auto args = string_property(value, "args")) {
    call.args = nlohmann::json::parse(*args, nullptr, false);
    args_ok = call.args.is_object();
  }
  if (call.name.empty() || !args_ok || !invoke_handler_) {
    webkit_script_message_reply_return_error_message(reply, "malformed invocation");
    return;
  }

  // The answer may come later, and from another thread: it is always delivered on the main thread,
  // exactly once. The context and the reply are WebKit's main-thread objects, so the references
  // taken here are dropped by hand where the answer is delivered, never by whichever thread
  // happens to let go of a copy of `settle` last.
  JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  auto settle = [this, js, reply](std::expected<nlohmann::json, std::string> result) mutable {
    auto deliver = [js, reply, result = std::move(result)] {
      if (result) {
        const std::string text = result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        const auto v = GObjectPtr<JSCValue>::adopt(jsc_value_new_from_json(js, text.c_str()));
        webkit_script_message_reply_return_value(reply, v.get());
      } else {
        webkit_script_message_reply_return_error_message(reply, result.error().c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    };
    if (std::this_thread::get_id() == main_thread_) {
      deliver();
    } else {
      post_to_main(std::move(deliver));
    }
  };
  invoke_handler_(call, std::move(settle));
}

// The webview's policy handler: new-window requests go to the new-window handler and never open
// a window; navigations are decided by the navigation handler, for the main frame (see
// FrameDecision for what the toolkit lets us tell apart).
gboolean GtkDesktop::decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
  auto* v = static_cast<View*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    const char* target =
        webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    const std::string url = target != nullptr ? target : "";
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) {
      return FALSE;
    }
    if (frame_decision(url) == FrameDecision::AtResponse && v->spec.on_navigate &&
        !v->spec.on_navigate(url)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // An error document of our own origin server is a plain line of text with no title bar, no
    // way back and no menu: the page the user was on stays instead. WebKit shows nothing for a
    // navigation ignored here.
    const guint status =
        webkit_uri_response_get_status_code(webkit_response_policy_decision_get_response(response));
    if (status >= 400 && v->spec.refuses_error_from && v->spec.refuses_error_from(url)) {
      log_line("ui", "page not shown: " + url + " answered " + std::to_string(status));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string url = target != nullptr ? target : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    if (v->spec.on_new_window) {
      v->spec.on_new_window(url);
    }
    return TRUE;
  }
  if (frame_decision(url) == FrameDecision::Now && v->spec.on_navigate &&
      !v->spec.on_navigate(url)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

std::expected<void, std::string> GtkDesktop::add_webview(const WebviewSpec& spec) {
  TOVISK_CHECK_ON_THREAD(thread_);
  if (overlay_ == nullptr) {
    return std::unexpected("no window for webview " + spec.label);
  }
  // WebKit ends the whole process when it cannot get the sockets and pipes of a web process, so
  // a webview is refused while descriptors are short instead.
  if (files::free_descriptors() < kWebviewDescriptors) {
    return std::unexpected("too few free descriptors for webview " + spec.label);
  }
  auto view = std::make_unique<View>();
  view->owner = this;
  view->label = spec.label;
  view->spec = spec;

  const auto content =
      GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  const UserScriptPtr shim(webkit_user_script_new(kMainWorldShim, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                  nullptr, nullptr));
  webkit_user_content_manager_add_script(content.get(), shim.get());
  const UserScriptPtr relay(webkit_user_script_new_for_world(
      kIsolatedWorldRelay, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kIpcWorld, nullptr, nullptr));
  webkit_user_content_manager_add_script(content.get(), relay.get());
  if (spec.init_script) {
    const UserScriptPtr init(webkit_user_script_new(
        spec.init_script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content.get(), init.get());
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), kIpcHandler,
                                                                          kIpcWorld);
  View* raw = view.get();
  g_signal_connect(content.get(), (std::string("script-message-with-reply-received::") + kIpcHandler).c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
                     auto* v = static_cast<View*>(data);
                     v->owner->on_script_message(*v, value, reply);
                     return TRUE;
                   }),
                   raw);

  const auto settings = GObjectPtr<WebKitSettings>::adopt(webkit_settings_new());
  if (spec.user_agent) {
    webkit_settings_set_user_agent(settings.get(), spec.user_agent->c_str());
  }
  // window.open must reach the "create" signal (where the new-window rule runs) instead of being
  // dropped by the pop-up blocker first.
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), TRUE);
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
  // Without a GPU render node (a virtual display, a machine without graphics) composited pages
  // such as the splash come out blank; software rendering draws them.
  if (!has_render_node()) {
    webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  // Our own pages may draw WebGL from a worker: the splash's animated background then builds
  // its shaders and draws its frames off the web process's main thread, which the web app loading
  // in the same process needs at that moment. The web app's own settings stay as they are.
  if (spec.embedded) {
    enable_feature(settings.get(), "AllowWebGLInWorkers");
  }

  WebKitWebView* related = nullptr;
  if (spec.share_process_with) {
    if (const auto it = views_.find(*spec.share_process_with); it != views_.end()) {
      related = it->second->webview;
    }
  }
  // A related view takes its web context from the view it is related to. The new view is
  // floating until the overlay takes it below.
  GtkWidget* widget =
      related != nullptr
          ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                    "user-content-manager", content.get(), "settings",
                                    settings.get(), nullptr))
          : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context(),
                                    "user-content-manager", content.get(), "settings",
                                    settings.get(), nullptr));
  if (widget == nullptr) {
    return std::unexpected("webview " + spec.label + " could not be created");
  }
  raw->webview = WEBKIT_WEB_VIEW(widget);
  const GdkRGBA background{7 / 255.0, 7 / 255.0, 8 / 255.0, 1.0};
  webkit_web_view_set_background_color(raw->webview, &background);

  g_signal_connect(widget, "decide-policy", G_CALLBACK(decide_policy), raw);
  watch_edges(*raw);
  watch_context_menu(*raw);
  if (spec.zoomable) {
    watch_zoom(*raw);
  }
  // The user's last press in a page: a menu the page opens afterwards pops up for it, and a move
  // the page asks for starts only while its button is held.
  for (const char* press :
       {"button-press-event", "button-release-event", "key-press-event", "touch-event"}) {
    g_signal_connect(widget, press, G_CALLBACK(+[](GtkWidget*, GdkEvent* event, gpointer self) -> gboolean {
                       static_cast<GtkDesktop*>(self)->note_input(event);
                       return FALSE;
                     }),
                     this);
  }
  // Crossings that reach a webview after its window was hidden carry where the pointer was as
  // the window went (the display server reports the unmap as the pointer leaving from there),
  // which the engine would take as the pointer's place, lighting up what the user last clicked.
  // The page was told the pointer left when the window was hidden; these are dropped.
  for (const char* crossing : {"enter-notify-event", "leave-notify-event"}) {
    g_signal_connect(widget, crossing,
                     G_CALLBACK(+[](GtkWidget* view, GdkEventCrossing* event, gpointer) -> gboolean {
                       return !event->send_event &&
                              !gtk_widget_get_visible(gtk_widget_get_toplevel(view));
                     }),
                     nullptr);
  }
  g_signal_connect(widget, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action,
                                  gpointer data) -> GtkWidget* {
                     auto* v = static_cast<View*>(data);
                     WebKitURIRequest* req = webkit_navigation_action_get_request(action);
                     const char* target = webkit_uri_request_get_uri(req);
                     if (v->spec.on_new_window) {
                       v->spec.on_new_window(target != nullptr ? target : "");
                     }
                     return nullptr;  // no new window ever opens
                   }),
                   raw);
  g_signal_connect(widget, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* wv, WebKitLoadEvent event, gpointer data) {
                     auto* v = static_cast<View*>(data);
                     if (event == WEBKIT_LOAD_FINISHED && v->spec.on_load_finished) {
                       const char* uri = webkit_web_view_get_uri(wv);
                       v->spec.on_load_finished(uri != nullptr ? uri : "");
                     }
                   }),
                   raw);
  // A crashed web process would leave a blank window; load the page again.
  g_signal_connect(widget, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* wv, WebKitWebProcessTerminationReason, gpointer) {
                     webkit_web_view_reload(wv);
                   }),
                   nullptr);

  gtk_widget_set_halign(widget, GTK_ALIGN_FILL);
  gtk_widget_set_valign(widget, GTK_ALIGN_FILL);
  gtk_widget_set_hexpand(widget, TRUE);
  gtk_widget_set_vexpand(widget, TRUE);
  if (gtk_bin_get_child(GTK_BIN(overlay_)) == nullptr) {
    gtk_container_add(GTK_CONTAINER(overlay_), widget);
  } else {
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), widget);
  }
  gtk_widget_show(widget);

  const std::string url = spec.embedded
                              ? std::string(kChromeScheme) + "://" + kChromeHost + "/" + spec.url
                              : spec.url;
  views_.insert_or_assign(spec.label, std::move(view));
  webkit_web_view_load_uri(raw->webview, url.c_str());
  return {};
}

WebKitWebView* GtkDesktop::find(std::string_view label) const {
  const auto it = views_.find(label);
  return it == views_.end() ? nullptr : it->second->webview;
}

bool GtkDesktop::has_webview(std::string_view label) const {
  TOVISK_CHECK_ON_THREAD(thread_);
  return find(label) != nullptr;
}

void GtkDesktop::eval(std::string_view label, std::string_view script) {
  TOVISK_CHECK_ON_THREAD(thread_);
  if (WebKitWebView* wv = find(label)) {
    webkit_web_view_evaluate_javascript(wv, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

void GtkDesktop::show_webview(std::string_view label) {
  TOVISK_CHECK_ON_THREAD(thread_);
  if (WebKitWebView* wv = find(label)) gtk_widget_show(GTK_WIDGET(wv));
}

void GtkDesktop::hide_webview(std::string_view label) {
  TOVISK_CHECK_ON_THREAD(thread_);
  if (WebKitWebView* wv = find(label)) gtk_widget_hide(GTK_WIDGET(wv));
}

void GtkDesktop::focus_webview(std::string_view label) {
  TOVISK_CHECK_ON_THREAD(thread_);
  if (WebKitWebView* wv = find(label)) gtk_widget_grab_focus(GTK_WIDGET(wv));
}

void GtkDesktop::close_webview(std::string_view label) {
  TOVISK_CHECK_ON_THREAD(thread_);
  const auto it = views_.find(label);
  if (it == views_.end()) {
    return;
  }
  GtkWidget* widget = GTK_WIDGET(it->second->webview);
  // Signal handlers point at the View record: cut them before the record goes.
  g_signal_handlers_disconnect_by_data(widget, it->second.get());
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(it->second->webview),
                                       it->second.get());
  gtk_widget_destroy(widget);
  views_.erase(it);
}

void GtkDesktop::load_url(std::string_view label, std::string_view url) {
  TOVISK_CHECK_ON_THREAD(thread_);
  if (WebKitWebView* wv = find(label)) webkit_web_view_load_uri(wv, std::string(url).c_str());
}

std::optional<std::string> GtkDesktop::webview_url(std::string_view label) const {
  TOVISK_CHECK_ON_THREAD(thread_);
  WebKitWebView* wv = find(label);
  if (wv == nullptr) return std::nullopt;
  const char* uri = webkit_web_view_get_uri(wv);
  return uri != nullptr ? std::optional<std::string>(uri) : std::nullopt;
}

void GtkDesktop::fit_webviews() {
  TOVISK_CHECK_ON_THREAD(thread_);
  // Every webview fills the overlay, which fills the client area; a resize pass applies the
  // current size (in logical pixels, whatever the scale factor) to all of them at (0, 0).
  if (overlay_ != nullptr) gtk_widget_queue_resize(overlay_);
  if (after_fit_) after_fit_();
}

WebKitWebView* GtkDesktop::focused_webview() const {
  TOVISK_CHECK_ON_THREAD(thread_);
  if (window_ != nullptr) {
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window_));
    if (focus != nullptr && WEBKIT_IS_WEB_VIEW(focus)) {
      return WEBKIT_WEB_VIEW(focus);
    }
  }
  return find("app");
}

std::string GtkDesktop::engine_version() const {
  TOVISK_CHECK_ON_THREAD(thread_);
  return std::to_string(webkit_get_major_version()) + "." +
         std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

}  // namespace tovisk::platform::gtk

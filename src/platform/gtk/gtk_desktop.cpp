#include "platform/gtk/gtk_desktop.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/config.h"
#include "platform/desktop_integration.h"
#include "platform/gtk/framework_scripts.h"
#include "platform/gtk/resources.h"
#include "platform/os.h"
#include "util/files.h"
#include "util/private_file.h"
#include "util/log.h"

extern "C" void tovisk_chrome_register_resource(void);

namespace tovisk::platform::gtk {
namespace {

constexpr const char* kChromeScheme = "tovisk-shell";
constexpr const char* kChromeHost = "chrome";
constexpr const char* kChromePrefix = "/com/tovisk/app/chrome";
// Descriptors a new webview may need at once (its web process's sockets, pipes and shared memory).
constexpr std::size_t kWebviewDescriptors = 64;

std::thread::id g_main_thread;

const char* mime_for(std::string_view path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".png")) return "image/png";
  if (path.ends_with(".js")) return "text/javascript";
  if (path.ends_with(".css")) return "text/css";
  if (path.ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

// Serves the compiled-in pages: "tovisk-shell://chrome/<name>" from the resource bundle.
void serve_chrome(WebKitURISchemeRequest* request, gpointer) {
  const char* host_path = webkit_uri_scheme_request_get_path(request);
  const std::string path = host_path != nullptr ? host_path : "";
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  const bool host_ok = uri != nullptr && g_strcmp0(g_uri_get_host(uri), kChromeHost) == 0;
  if (uri != nullptr) {
    g_uri_unref(uri);
  }
  GBytes* bytes = nullptr;
  if (host_ok && path.size() > 1 && path.find("..") == std::string::npos) {
    bytes = g_resources_lookup_data((kChromePrefix + path).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE,
                                    nullptr);
  }
  if (bytes == nullptr) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), mime_for(path));
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Switches on one of the engine's features by its identifier; one this engine does not know is
// left alone.
void enable_feature(WebKitSettings* settings, std::string_view identifier) {
#if WEBKIT_CHECK_VERSION(2, 42, 0)
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (identifier == webkit_feature_get_identifier(feature)) {
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
      break;
    }
  }
  webkit_feature_list_unref(features);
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

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void ensure_resources() {
  static std::once_flag once;
  std::call_once(once, [] { tovisk_chrome_register_resource(); });
}

struct GtkDesktop::View {
  GtkDesktop* owner = nullptr;
  std::string label;
  WebKitWebView* webview = nullptr;
  WebviewSpec spec;
};

GtkDesktop::GtkDesktop(GtkApplication* app) : app_(app) { g_main_thread = std::this_thread::get_id(); }

GtkDesktop::~GtkDesktop() {
  if (last_input_ != nullptr) {
    gdk_event_free(last_input_);
  }
  if (context_ != nullptr) {
    g_object_unref(context_);
  }
}

WebKitWebContext* GtkDesktop::context() {
  if (context_ != nullptr) {
    return context_;
  }
  ensure_resources();
  // A persistent data folder so that local storage (the splash's line pool) and cookies of the
  // web app survive restarts.
  const auto data = app_data_dir();
  const auto cache = app_cache_dir();
  // Without folders only the user can read, nothing of the web app's is kept on disk at all.
  const bool persistent = data && cache && private_web_folders(*data, *cache);
  WebKitWebsiteDataManager* manager =
      persistent ? webkit_website_data_manager_new(
                       "base-data-directory", (*data / "webview").c_str(),
                       "base-cache-directory", (*cache / "webview").c_str(), nullptr)
                 : webkit_website_data_manager_new_ephemeral();
  // The data folder alone does not keep cookies: without a storage of their own they live only
  // as long as the process, and a web app loaded directly signs the user out at every launch.
  // They are the user's sessions, so the folder and the file are the owner's alone.
  if (persistent) {
    if (const auto file = private_cookie_file(*data / "webview")) {
      webkit_cookie_manager_set_persistent_storage(
          webkit_website_data_manager_get_cookie_manager(manager), file->c_str(),
          WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    }
  }
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  webkit_web_context_register_uri_scheme(context_, kChromeScheme, serve_chrome, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kChromeScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kChromeScheme);
  return context_;
}

std::expected<void, std::string> GtkDesktop::create_window(const WindowSpec& spec) {
  window_ = gtk_application_window_new(app_);
  if (window_ == nullptr) {
    return std::unexpected("window could not be created");
  }
  window_label_ = spec.label;
  gtk_window_set_title(GTK_WINDOW(window_), spec.title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window_), spec.size.width, spec.size.height);
  GdkGeometry hints{};
  hints.min_width = spec.min_size.width;
  hints.min_height = spec.min_size.height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_widget_set_name(window_, spec.label.c_str());

  GtkCssProvider* css = gtk_css_provider_new();
  char rule[96];
  std::snprintf(rule, sizeof rule, "window { background-color: #%02x%02x%02x; }",
                spec.background_rgb[0], spec.background_rgb[1], spec.background_rgb[2]);
  gtk_css_provider_load_from_data(css, rule, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  if (const auto icon = app_icon()) {
    GBytes* pixels = g_bytes_new(icon->rgba.data(), icon->rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon->width,
                                                  icon->height, icon->width * 4);
    g_bytes_unref(pixels);
    gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
    g_object_unref(pixbuf);
  }

  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<GtkDesktop*>(self)->request_close();
                     return TRUE;  // the window is never destroyed; the event handler decides
                   }),
                   this);
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(+[](GObject* w, GParamSpec*, gpointer self) {
                     static_cast<GtkDesktop*>(self)->deliver(gtk_window_is_active(GTK_WINDOW(w))
                                                                 ? WindowEvent::FocusGained
                                                                 : WindowEvent::FocusLost);
                   }),
                   this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                     static_cast<GtkDesktop*>(self)->deliver(WindowEvent::ScaleChanged);
                   }),
                   this);
  g_signal_connect(window_, "configure-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventConfigure* event, gpointer self) -> gboolean {
                     auto* desktop = static_cast<GtkDesktop*>(self);
                     // Moves arrive here too; only a new size is a resize.
                     if (event->width != desktop->last_width_ || event->height != desktop->last_height_) {
                       desktop->last_width_ = event->width;
                       desktop->last_height_ = event->height;
                       desktop->deliver(WindowEvent::Resized);
                     }
                     return FALSE;
                   }),
                   this);

  overlay_ = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(window_), overlay_);
  gtk_widget_show(overlay_);
  return {};
}

void GtkDesktop::on_script_message(View& view, JSCValue* value, WebKitScriptMessageReply* reply) {
  Invocation call;
  call.window_label = window_label_;
  call.webview_label = view.label;
  const char* uri = webkit_web_view_get_uri(view.webview);
  call.page_url = uri != nullptr ? uri : "";

  JSCValue* cmd = jsc_value_object_get_property(value, "cmd");
  JSCValue* args = jsc_value_object_get_property(value, "args");
  if (cmd != nullptr && jsc_value_is_string(cmd)) {
    char* s = jsc_value_to_string(cmd);
    call.name = s;
    g_free(s);
  }
  bool args_ok = false;
  if (args != nullptr && jsc_value_is_string(args)) {
    char* s = jsc_value_to_string(args);
    call.args = nlohmann::json::parse(s, nullptr, false);
    g_free(s);
    args_ok = call.args.is_object();
  }
  if (cmd != nullptr) g_object_unref(cmd);
  if (args != nullptr) g_object_unref(args);
  if (call.name.empty() || !args_ok || !invoke_handler_) {
    webkit_script_message_reply_return_error_message(reply, "malformed invocation");
    return;
  }

  JSCContext* js = jsc_value_get_context(value);
  g_object_ref(js);
  webkit_script_message_reply_ref(reply);
  // The answer may come later, and from another thread: it is always delivered on the main thread,
  // exactly once.
  auto settle = [this, js, reply](std::expected<nlohmann::json, std::string> result) mutable {
    auto deliver = [js, reply, result = std::move(result)] {
      if (result) {
        const std::string text = result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        JSCValue* v = jsc_value_new_from_json(js, text.c_str());
        webkit_script_message_reply_return_value(reply, v);
        if (v != nullptr) g_object_unref(v);
      } else {
        webkit_script_message_reply_return_error_message(reply, result.error().c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    };
    if (std::this_thread::get_id() == g_main_thread) {
      deliver();
    } else {
      post_to_main(std::move(deliver));
    }
  };
  invoke_handler_(call, std::move(settle));
}

namespace {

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
    if (webkit_response_policy_decision_is_main_frame_main_resource(response) &&
        frame_decision(url) == FrameDecision::AtResponse && v->spec.on_navigate &&
        !v->spec.on_navigate(url)) {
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

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* shim = webkit_user_script_new(kMainWorldShim, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                  nullptr, nullptr);
  webkit_user_content_manager_add_script(content, shim);
  webkit_user_script_unref(shim);
  WebKitUserScript* relay = webkit_user_script_new_for_world(
      kIsolatedWorldRelay, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kIpcWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, relay);
  webkit_user_script_unref(relay);
  if (spec.init_script) {
    WebKitUserScript* init = webkit_user_script_new(
        spec.init_script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, init);
    webkit_user_script_unref(init);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kIpcHandler,
                                                                          kIpcWorld);
  View* raw = view.get();
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kIpcHandler).c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
                     auto* v = static_cast<View*>(data);
                     v->owner->on_script_message(*v, value, reply);
                     return TRUE;
                   }),
                   raw);

  WebKitSettings* settings = webkit_settings_new();
  if (spec.user_agent) {
    webkit_settings_set_user_agent(settings, spec.user_agent->c_str());
  }
  // window.open must reach the "create" signal (where the new-window rule runs) instead of being
  // dropped by the pop-up blocker first.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Without a GPU render node (a virtual display, a machine without graphics) composited pages
  // such as the splash come out blank; software rendering draws them.
  if (!has_render_node()) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  // Our own pages may draw WebGL from a worker: the splash's animated background then builds
  // its shaders and draws its frames off the web process's main thread, which the web app loading
  // in the same process needs at that moment. The web app's own settings stay as they are.
  if (spec.embedded) {
    enable_feature(settings, "AllowWebGLInWorkers");
  }

  WebKitWebView* related = nullptr;
  if (spec.share_process_with) {
    if (const auto it = views_.find(*spec.share_process_with); it != views_.end()) {
      related = it->second->webview;
    }
  }
  // A related view takes its web context from the view it is related to.
  GtkWidget* widget =
      related != nullptr
          ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                    "user-content-manager", content, "settings", settings, nullptr))
          : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context(),
                                    "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  if (widget == nullptr) {
    return std::unexpected("webview " + spec.label + " could not be created");
  }
  raw->webview = WEBKIT_WEB_VIEW(widget);
  const GdkRGBA background{7 / 255.0, 7 / 255.0, 8 / 255.0, 1.0};
  webkit_web_view_set_background_color(raw->webview, &background);

  g_signal_connect(widget, "decide-policy", G_CALLBACK(decide_policy), raw);
  // The user's last press in a page: a menu the page opens afterwards pops up for it.
  for (const char* press : {"button-press-event", "key-press-event", "touch-event"}) {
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

std::expected<void, std::string> GtkDesktop::show_window() {
  if (window_ == nullptr) {
    return std::unexpected("no main window");
  }
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
  return {};
}

WebKitWebView* GtkDesktop::find(std::string_view label) const {
  const auto it = views_.find(label);
  return it == views_.end() ? nullptr : it->second->webview;
}

bool GtkDesktop::has_webview(std::string_view label) const { return find(label) != nullptr; }

void GtkDesktop::eval(std::string_view label, std::string_view script) {
  if (WebKitWebView* wv = find(label)) {
    webkit_web_view_evaluate_javascript(wv, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

void GtkDesktop::show_webview(std::string_view label) {
  if (WebKitWebView* wv = find(label)) gtk_widget_show(GTK_WIDGET(wv));
}

void GtkDesktop::hide_webview(std::string_view label) {
  if (WebKitWebView* wv = find(label)) gtk_widget_hide(GTK_WIDGET(wv));
}

void GtkDesktop::focus_webview(std::string_view label) {
  if (WebKitWebView* wv = find(label)) gtk_widget_grab_focus(GTK_WIDGET(wv));
}

void GtkDesktop::close_webview(std::string_view label) {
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
  if (WebKitWebView* wv = find(label)) webkit_web_view_load_uri(wv, std::string(url).c_str());
}

std::optional<std::string> GtkDesktop::webview_url(std::string_view label) const {
  WebKitWebView* wv = find(label);
  if (wv == nullptr) return std::nullopt;
  const char* uri = webkit_web_view_get_uri(wv);
  return uri != nullptr ? std::optional<std::string>(uri) : std::nullopt;
}

void GtkDesktop::fit_webviews() {
  // Every webview fills the overlay, which fills the client area; a resize pass applies the
  // current size (in logical pixels, whatever the scale factor) to all of them at (0, 0).
  if (overlay_ != nullptr) gtk_widget_queue_resize(overlay_);
  if (after_fit_) after_fit_();
}

WebKitWebView* GtkDesktop::focused_webview() const {
  if (window_ != nullptr) {
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window_));
    if (focus != nullptr && WEBKIT_IS_WEB_VIEW(focus)) {
      return WEBKIT_WEB_VIEW(focus);
    }
  }
  return find("app");
}

std::optional<LogicalSize> GtkDesktop::client_size() const {
  if (window_ == nullptr) return std::nullopt;
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  if (w <= 0 || h <= 0) return std::nullopt;
  return LogicalSize{w, h};
}

void GtkDesktop::present_window() {
  if (window_ == nullptr) return;
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void GtkDesktop::minimize() {
  if (window_ != nullptr) gtk_window_iconify(GTK_WINDOW(window_));
}

void GtkDesktop::toggle_maximize() {
  if (window_ == nullptr) return;
  if (gtk_window_is_maximized(GTK_WINDOW(window_))) {
    gtk_window_unmaximize(GTK_WINDOW(window_));
  } else {
    gtk_window_maximize(GTK_WINDOW(window_));
  }
}

bool GtkDesktop::is_maximized() const {
  return window_ != nullptr && gtk_window_is_maximized(GTK_WINDOW(window_));
}

void GtkDesktop::start_dragging() {
  if (window_ == nullptr) return;
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
}

void GtkDesktop::request_close() { deliver(WindowEvent::CloseRequested); }

WindowState GtkDesktop::window_state() const {
  WindowState state;
  if (window_ == nullptr) return state;
  GtkWindow* window = GTK_WINDOW(window_);
  const char* title = gtk_window_get_title(window);
  state.title = title != nullptr ? title : "";
  state.scale = gtk_widget_get_scale_factor(window_);
  state.maximized = gtk_window_is_maximized(window);
  state.visible = gtk_widget_get_visible(window_);
  state.focused = has_focus();
  gtk_window_get_size(window, &state.inner.width, &state.inner.height);
  // Positions and the iconified and fullscreen states live on the native window, which exists
  // once the window has been shown.
  if (GdkWindow* native = gtk_widget_get_window(window_)) {
    const GdkWindowState flags = gdk_window_get_state(native);
    state.minimized = (flags & GDK_WINDOW_STATE_ICONIFIED) != 0;
    state.fullscreen = (flags & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    gdk_window_get_origin(native, &state.inner.x, &state.inner.y);
    GdkRectangle frame{};
    gdk_window_get_frame_extents(native, &frame);
    state.outer = {frame.x, frame.y, frame.width, frame.height};
  } else {
    state.outer = state.inner;
  }
  return state;
}

void GtkDesktop::set_title(std::string_view title) {
  if (window_ != nullptr) gtk_window_set_title(GTK_WINDOW(window_), std::string(title).c_str());
}

std::string GtkDesktop::engine_version() const {
  return std::to_string(webkit_get_major_version()) + "." +
         std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

void GtkDesktop::deliver(WindowEvent event) {
  if (event_handler_) {
    event_handler_(event);
  }
}

namespace {

// Tells a webview that the pointer has left it, as the display server would had the pointer
// moved off. Without it a page whose window is hidden keeps its hover state (the close button
// lit, its tooltip up) until the pointer next passes over it, however long the window was gone.
// The position lies outside the view so that the page's hit test finds nothing under it.
void send_pointer_leave(WebKitWebView* webview) {
  GtkWidget* widget = GTK_WIDGET(webview);
  GdkWindow* window = gtk_widget_get_window(widget);
  if (window == nullptr || !gtk_widget_get_mapped(widget)) return;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return;
  GdkEvent* leave = gdk_event_new(GDK_LEAVE_NOTIFY);
  leave->crossing.window = GDK_WINDOW(g_object_ref(window));
  leave->crossing.send_event = TRUE;
  leave->crossing.time = GDK_CURRENT_TIME;
  leave->crossing.x = -1;
  leave->crossing.y = -1;
  leave->crossing.x_root = -1;
  leave->crossing.y_root = -1;
  leave->crossing.mode = GDK_CROSSING_NORMAL;
  leave->crossing.detail = GDK_NOTIFY_ANCESTOR;
  gdk_event_set_device(leave, pointer);
  gtk_widget_event(widget, leave);
  gdk_event_free(leave);
}

}  // namespace

void GtkDesktop::note_input(const GdkEvent* event) {
  const GdkEventType type = gdk_event_get_event_type(event);
  if (type != GDK_BUTTON_PRESS && type != GDK_KEY_PRESS && type != GDK_TOUCH_BEGIN) return;
  if (last_input_ != nullptr) gdk_event_free(last_input_);
  last_input_ = gdk_event_copy(event);
}

GdkEvent* GtkDesktop::popup_trigger() const {
  if (GdkEvent* current = gtk_get_current_event()) return current;
  if (last_input_ != nullptr) return gdk_event_copy(last_input_);
  // Nothing was pressed yet (the page opened the menu by itself): a press of the seat's pointer
  // on the window, so that the menu still takes the pointer and the keyboard.
  GdkWindow* window = window_ != nullptr ? gtk_widget_get_window(window_) : nullptr;
  GdkSeat* seat = window != nullptr ? gdk_display_get_default_seat(gdk_window_get_display(window))
                                    : nullptr;
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return nullptr;
  GdkEvent* press = gdk_event_new(GDK_BUTTON_PRESS);
  press->button.window = GDK_WINDOW(g_object_ref(window));
  press->button.send_event = TRUE;
  press->button.time = gtk_get_current_event_time();
  gdk_event_set_device(press, pointer);
  return press;
}

void GtkDesktop::hide_window() {
  if (window_ == nullptr) return;
  for (const auto& [label, view] : views_) send_pointer_leave(view->webview);
  gtk_widget_hide(window_);
}

bool GtkDesktop::has_focus() const {
  return window_ != nullptr && gtk_widget_get_visible(window_) &&
         gtk_window_is_active(GTK_WINDOW(window_));
}

void GtkDesktop::set_attention(bool on, const RgbaImage&) {
  // No Linux desktop draws a badge over a window's icon; the launcher's count and the urgency
  // hint carry the same news where the desktop shows them.
  if (window_ != nullptr) {
    gtk_window_set_urgency_hint(GTK_WINDOW(window_), on ? TRUE : FALSE);
  }
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_));
  if (bus == nullptr) {
    return;
  }
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(on ? 1 : 0));
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(on));
  g_variant_builder_add(&props, "{sv}", "urgent", g_variant_new_boolean(on));
  const std::string app_uri = "application://" + std::string(config::kIdentifier) + ".desktop";
  g_dbus_connection_emit_signal(bus, nullptr, "/com/tovisk/app/launcher",
                                "com.canonical.Unity.LauncherEntry", "Update",
                                g_variant_new("(sa{sv})", app_uri.c_str(), &props), nullptr);
}

void GtkDesktop::open_external(std::string_view url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(std::string(url).c_str(), nullptr, &error)) {
    g_clear_error(&error);  // best effort: nothing to tell the user
  }
}

namespace {

struct FolderPick {
  GtkFileChooserNative* dialog = nullptr;
  std::function<void(std::optional<std::string>)> done;
};

void on_folder_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<FolderPick> pick(static_cast<FolderPick*>(data));
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)); name != nullptr) {
      chosen = name;
      g_free(name);
    }
  }
  gtk_native_dialog_destroy(dialog);
  g_object_unref(pick->dialog);
  pick->done(std::move(chosen));
}

}  // namespace

void GtkDesktop::pick_folder(std::string_view title,
                             std::function<void(std::optional<std::string>)> done) {
  auto pick = std::make_unique<FolderPick>();
  pick->done = std::move(done);
  pick->dialog = gtk_file_chooser_native_new(std::string(title).c_str(),
                                             window_ ? GTK_WINDOW(window_) : nullptr,
                                             GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select",
                                             nullptr);
  // Start in the home folder rather than the list of recent files.
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(pick->dialog), g_get_home_dir());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(pick->dialog), TRUE);
  g_signal_connect(pick->dialog, "response", G_CALLBACK(on_folder_response), pick.get());
  // show() returns at once; the event loop keeps running while the chooser is open.
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(pick.release()->dialog));
}

void GtkDesktop::ask(const Question& question, std::function<void(bool)> done) {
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
      answer, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
      GConnectFlags{});
  gtk_window_present(GTK_WINDOW(dialog));
}

bool GtkDesktop::open_folder(const std::string& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (uri == nullptr) {
    g_clear_error(&error);
    return false;
  }
  const bool opened = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_clear_error(&error);
  g_free(uri);
  return opened;
}

void GtkDesktop::post_to_main(std::function<void()> task) {
  if (!accepting_posts_.load()) {
    return;
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(task)),
                  free_posted);
}

void GtkDesktop::quit(int code) {
  exit_code_ = code;
  g_application_quit(G_APPLICATION(app_));
}

}  // namespace tovisk::platform::gtk

// A fake desktop for end-to-end tests, on a private session bus:
//
//   dbus-run-session -- tovisk-desktop-bus-fake --control SOCKET [--no-watcher]
//                       [--no-notifications] -- PROGRAM [ARGS...]
//
// It owns org.kde.StatusNotifierWatcher and org.freedesktop.Notifications, records what the
// program registers, notifies and broadcasts (com.canonical.Unity.LauncherEntry), and lets a test
// look at the tray item and drive it through a line-based JSON control socket. The program starts
// only once the names are owned, so it never races the fake; the fake then ends with the
// program's exit status (128 + signal when a signal ended it).
//
// Control requests, one JSON object per line, each answered by one JSON object on one line:
//   {"cmd":"state"}                                    items, notifications, closed, launcher...
//   {"cmd":"item_properties","index":0}                the item's properties
//   {"cmd":"item_call","index":0,"method":"Activate","x":0,"y":0}
//   {"cmd":"menu_layout","index":0}                    the item's menu as a tree
//   {"cmd":"menu_click","index":0,"id":3}
//   {"cmd":"invoke_action","id":1,"key":"default"}
//   {"cmd":"own_watcher"}                              owns the watcher name late
//   {"cmd":"wait","what":"notifications","count":1,"timeout_ms":5000}
#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <glib-unix.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using json = nlohmann::json;

namespace {

// Applies to every outgoing D-Bus call made through call(); a call that times out comes back as an
// error and fails the control request with its message.
constexpr int kCallTimeoutMs = 5000;
// Used when a wait request has no timeout_ms field.
constexpr int kDefaultWaitMs = 5000;
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kNotificationsName = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
// Used when RegisterStatusNotifierItem gets a bus name rather than an object path; the item is
// then looked for at this path on the sender's connection.
constexpr const char* kDefaultItemPath = "/StatusNotifierItem";

// Reasons of NotificationClosed.
constexpr guint32 kClosedDismissed = 2;
// Sent with NotificationClosed when the program itself calls CloseNotification. invoke_action
// closes with kClosedDismissed instead.
constexpr guint32 kClosedByCall = 3;

// main registers interfaces[0] at the watcher path and interfaces[1] at the notifications path, so
// the two interfaces must stay in this order.
constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg name="app_name" type="s" direction="in"/>
      <arg name="replaces_id" type="u" direction="in"/>
      <arg name="app_icon" type="s" direction="in"/>
      <arg name="summary" type="s" direction="in"/>
      <arg name="body" type="s" direction="in"/>
      <arg name="actions" type="as" direction="in"/>
      <arg name="hints" type="a{sv}" direction="in"/>
      <arg name="expire_timeout" type="i" direction="in"/>
      <arg name="id" type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg name="id" type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg name="capabilities" type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg name="name" type="s" direction="out"/>
      <arg name="vendor" type="s" direction="out"/>
      <arg name="version" type="s" direction="out"/>
      <arg name="spec_version" type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg name="id" type="u"/><arg name="reason" type="u"/></signal>
    <signal name="ActionInvoked"><arg name="id" type="u"/><arg name="action_key" type="s"/></signal>
  </interface>
</node>)";

// Everything goes to stderr with a fixed prefix, so the program's own stdout is left alone.
void log(const std::string& text) { std::fprintf(stderr, "desktop-bus-fake: %s\n", text.c_str()); }

// An item is identified by key(), the sender's unique name followed by the path. For example
// ":1.7" and "/tray" give ":1.7/tray". That string is what the registered and unregistered signals
// carry and what RegisteredStatusNotifierItems lists.
struct Item {
  std::string service;  // the registering connection's unique name
  std::string path;
  std::string key() const { return service + path; }
  json to_json() const { return {{"service", service}, {"path", path}}; }
};

class Client;

// One pending wait request. client gets the answer, and what is a counter name accepted by
// count_of. The wait is met once that counter reaches count. timer is the GLib timeout source id,
// removed when the wait is met before it fires.
struct Waiter {
  Client* client;
  std::string what;
  std::size_t count;
  guint timer;
};

// The fake's whole state; one per process, driven by the one main loop.
struct Fake {
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  std::string control_path;
  // Both want flags start true and are cleared by --no-watcher and --no-notifications.
  // spawn_when_ready waits only for the names still wanted.
  bool want_watcher = true;
  bool want_notifications = true;
  bool watcher_owned = false;
  bool notifications_owned = false;
  // Id from g_bus_own_name_on_connection. It stays 0 until own_watcher() runs, which is how a late
  // own_watcher request knows whether the name was already asked for.
  guint watcher_owner = 0;
  std::vector<std::string> program;
  GPid child = 0;
  // child_started turns true just before the spawn attempt. child_ended turns true when the child
  // exits or cannot be started. Together they decide whether a signal is forwarded and whether the
  // main loop runs at all.
  bool child_started = false;
  bool child_ended = false;
  // Returned by main. It is set by the child's exit, a failed spawn (127), a lost name before the
  // start (1), or a signal with no running child.
  int exit_status = 0;

  std::vector<Item> items;
  std::vector<json> unregistered;
  std::vector<json> notifications;
  std::vector<guint32> closed;
  std::vector<json> launcher;
  // Notification ids handed out by Notify when replaces_id is 0. Counting starts at 1, so a
  // generated id is never 0.
  guint32 next_id = 1;

  // Owned here. A waiter leaves the list when it is met or when its timer fires, and is destroyed
  // with it.
  std::vector<std::unique_ptr<Waiter>> waiters;
  std::vector<Client*> watcher_requests;  // own_watcher requests answered once the name is ours
};

// Callbacks get no user data for the state; they all reach it through this single global.
Fake g;

// --- GVariant to JSON ---------------------------------------------------------------------------

std::string base64(const void* data, gsize size) {
  // g_base64_encode returns newly allocated text, which is copied into the std::string and then
  // freed.
  gchar* text = g_base64_encode(static_cast<const guchar*>(data), size);
  std::string out(text);
  g_free(text);
  return out;
}

std::string bytes_base64(GVariant* bytes) {
  gsize size = 0;
  // An element size of 1 reads the ay bytes in place; an empty array gives size 0 and an empty
  // base64 string.
  const void* data = g_variant_get_fixed_array(bytes, &size, 1);
  return base64(data, size);
}

json to_json(GVariant* value);

// a(iiay): icon pixmaps in ARGB32, network byte order.
json pixmaps_json(GVariant* value) {
  // Each (width, height, bytes) child becomes an object with its bytes in base64. The child and
  // the @ay reference are both released after use.
  json out = json::array();
  for (gsize i = 0, n = g_variant_n_children(value); i < n; ++i) {
    GVariant* pixmap = g_variant_get_child_value(value, i);
    gint32 width = 0, height = 0;
    GVariant* bytes = nullptr;
    g_variant_get(pixmap, "(ii@ay)", &width, &height, &bytes);
    out.push_back({{"width", width}, {"height", height}, {"argb_base64", bytes_base64(bytes)}});
    g_variant_unref(bytes);
    g_variant_unref(pixmap);
  }
  return out;
}

// (sa(iiay)ss): a tray item's tool tip.
json tooltip_json(GVariant* value) {
  // The &s strings borrow from value and are copied into the json before it is built, so nothing
  // outlives the variant.
  const char* icon_name = nullptr;
  const char* title = nullptr;
  const char* text = nullptr;
  GVariant* icons = nullptr;
  g_variant_get(value, "(&s@a(iiay)&s&s)", &icon_name, &icons, &title, &text);
  json out = {{"icon_name", icon_name}, {"icons", pixmaps_json(icons)}, {"title", title}, {"text", text}};
  g_variant_unref(icons);
  return out;
}

// (iiibiiay): a notification's image-data hint; the pixels themselves only by their count.
json image_data_json(GVariant* value) {
  // Only the size of the pixel array is reported. For example, a 2×2 image with a rowstride of 8
  // carries 16 bytes, so bytes_len is 16.
  gint32 width = 0, height = 0, rowstride = 0, bits = 0, channels = 0;
  gboolean has_alpha = FALSE;
  GVariant* bytes = nullptr;
  g_variant_get(value, "(iiibii@ay)", &width, &height, &rowstride, &has_alpha, &bits, &channels, &bytes);
  json out = {{"width", width},       {"height", height},         {"rowstride", rowstride},
              {"has_alpha", bool(has_alpha)}, {"bits", bits}, {"channels", channels},
              {"bytes_len", g_variant_get_size(bytes)}};
  g_variant_unref(bytes);
  return out;
}

json to_json(GVariant* value) {
  // The three known compound types are tried before the generic switch so that they get named
  // fields. Otherwise they would fall through as plain tuples and arrays.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE("a(iiay)"))) return pixmaps_json(value);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE("(sa(iiay)ss)"))) return tooltip_json(value);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE("(iiibiiay)"))) return image_data_json(value);
  switch (g_variant_classify(value)) {
    case G_VARIANT_CLASS_BOOLEAN: return bool(g_variant_get_boolean(value));
    case G_VARIANT_CLASS_BYTE: return g_variant_get_byte(value);
    case G_VARIANT_CLASS_INT16: return g_variant_get_int16(value);
    case G_VARIANT_CLASS_UINT16: return g_variant_get_uint16(value);
    case G_VARIANT_CLASS_INT32: return g_variant_get_int32(value);
    case G_VARIANT_CLASS_UINT32: return g_variant_get_uint32(value);
    case G_VARIANT_CLASS_INT64: return g_variant_get_int64(value);
    case G_VARIANT_CLASS_UINT64: return g_variant_get_uint64(value);
    // A handle is an index into the message's file-descriptor list and is reported as that integer
    // only.
    case G_VARIANT_CLASS_HANDLE: return g_variant_get_handle(value);
    case G_VARIANT_CLASS_DOUBLE: return g_variant_get_double(value);
    case G_VARIANT_CLASS_STRING:
    case G_VARIANT_CLASS_OBJECT_PATH:
    // Strings, object paths and signatures all become JSON strings, so their D-Bus types cannot be
    // told apart in the output.
    case G_VARIANT_CLASS_SIGNATURE: return g_variant_get_string(value, nullptr);
    case G_VARIANT_CLASS_VARIANT: {
      GVariant* inner = g_variant_get_variant(value);
      json out = to_json(inner);
      g_variant_unref(inner);
      return out;
    }
    // An empty maybe becomes JSON null; a full one becomes its content.
    case G_VARIANT_CLASS_MAYBE: {
      GVariant* inner = g_variant_get_maybe(value);
      if (inner == nullptr) return nullptr;
      json out = to_json(inner);
      g_variant_unref(inner);
      return out;
    }
    case G_VARIANT_CLASS_ARRAY: {
      // ay becomes a base64 string instead of an array of numbers.
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_BYTESTRING)) return bytes_base64(value);
      // An array whose elements are dict entries becomes a JSON object. Other arrays become JSON
      // arrays.
      const bool dictionary = g_variant_type_is_dict_entry(g_variant_type_element(g_variant_get_type(value)));
      json out = dictionary ? json::object() : json::array();
      for (gsize i = 0, n = g_variant_n_children(value); i < n; ++i) {
        GVariant* child = g_variant_get_child_value(value, i);
        if (dictionary) {
          GVariant* key = g_variant_get_child_value(child, 0);
          GVariant* entry = g_variant_get_child_value(child, 1);
          const json key_json = to_json(key);
          // JSON keys must be strings, so a non-string key is written as its dump. For example,
          // the int32 key 7 becomes "7". A repeated key keeps its last value.
          out[key_json.is_string() ? key_json.get<std::string>() : key_json.dump()] = to_json(entry);
          g_variant_unref(entry);
          g_variant_unref(key);
        } else {
          out.push_back(to_json(child));
        }
        g_variant_unref(child);
      }
      return out;
    }
    // Tuples and single dict entries become arrays of their members in order.
    case G_VARIANT_CLASS_TUPLE:
    case G_VARIANT_CLASS_DICT_ENTRY: {
      json out = json::array();
      for (gsize i = 0, n = g_variant_n_children(value); i < n; ++i) {
        GVariant* child = g_variant_get_child_value(value, i);
        out.push_back(to_json(child));
        g_variant_unref(child);
      }
      return out;
    }
  }
  // Reached only when g_variant_classify returns a class not handled above.
  return nullptr;
}

// (ia{sv}av): one dbusmenu node and its children.
json menu_node_json(GVariant* node) {
  // A node is (id, properties, children). Each child is boxed in a variant and must be unboxed
  // before recursing.
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  json out = {{"id", id}, {"props", to_json(props)}, {"children", json::array()}};
  for (gsize i = 0, n = g_variant_n_children(children); i < n; ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    // A child whose unboxed type is not a menu node is skipped without error.
    if (g_variant_is_of_type(child, G_VARIANT_TYPE("(ia{sv}av)"))) out["children"].push_back(menu_node_json(child));
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(props);
  return out;
}

// --- D-Bus calls --------------------------------------------------------------------------------

// Either the reply or, when it is null, the error's message.
using Reply = std::function<void(GVariant* reply, const std::string& error)>;

// Asynchronous. done is moved onto the heap and owned by the completion lambda through unique_ptr,
// so it runs exactly once and is then freed. A null reply_type accepts any reply; otherwise a
// reply of another type arrives as an error. NO_AUTO_START keeps the bus from activating services,
// so a call to a gone item fails at once.
void call(const std::string& destination, const std::string& path, const char* interface, const char* method,
          GVariant* parameters, const char* reply_type, Reply done) {
  g_dbus_connection_call(
      g.bus, destination.c_str(), path.c_str(), interface, method, parameters,
      reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Reply> done(static_cast<Reply*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        // The reply is released right after done returns, so done must copy anything it keeps.
        if (reply != nullptr) {
          (*done)(reply, {});
          g_variant_unref(reply);
        } else {
          // The message is copied before the GError is freed, because done receives only a
          // reference to it.
          const std::string message = error->message;
          g_error_free(error);
          (*done)(nullptr, message);
        }
      },
      new Reply(std::move(done)));
}

// The signal is broadcast (destination null). A failure is only logged and never reaches a control
// client.
void emit(const char* path, const char* interface, const char* name, GVariant* parameters) {
  GError* error = nullptr;
  if (!g_dbus_connection_emit_signal(g.bus, nullptr, path, interface, name, parameters, &error)) {
    log(std::string("cannot emit ") + name + ": " + error->message);
    g_error_free(error);
  }
}

// --- Control clients ----------------------------------------------------------------------------

void handle_request(Client* client, const std::string& line);

// One control connection. It reads the next request only once the previous one is answered, so
// an unanswered request (an awaited D-Bus reply or a wait) always keeps its client alive.
class Client {
 public:
  // Takes its own reference on the connection. The data stream reads the connection's input
  // stream.
  explicit Client(GSocketConnection* connection)
      : connection_(G_SOCKET_CONNECTION(g_object_ref(connection))),
        input_(g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)))) {
    // With LF framing a trailing CR stays in the line. on_line treats CR as blank, and json::parse
    // accepts it as whitespace.
    g_data_input_stream_set_newline_type(input_, G_DATA_STREAM_NEWLINE_TYPE_LF);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Client objects delete themselves in answer() and on_line(). Any pointer held in a waiter or in
  // watcher_requests must be gone before then.
  ~Client() {
    g_object_unref(input_);
    g_io_stream_close(G_IO_STREAM(connection_), nullptr, nullptr);
    g_object_unref(connection_);
  }

  // Only one read is outstanding at a time, and this is its user data, so the object must live
  // until on_line runs.
  void read_next() { g_data_input_stream_read_line_async(input_, G_PRIORITY_DEFAULT, nullptr, on_line, this); }

  // Sends the answer and reads the next request; the client is gone when the peer is.
  void answer(const json& reply) {
    // One compact line with no newlines inside keeps the line framing intact. The replace handler
    // substitutes invalid UTF-8 from D-Bus strings instead of throwing.
    const std::string text = reply.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    GOutputStream* output = g_io_stream_get_output_stream(G_IO_STREAM(connection_));
    GError* error = nullptr;
    // The write is synchronous on the main loop. If it fails, the client deletes itself, so no
    // caller may touch the client after answer, ok or fail.
    if (!g_output_stream_write_all(output, text.data(), text.size(), nullptr, nullptr, &error)) {
      g_error_free(error);
      delete this;
      return;
    }
    read_next();
  }

  // Adds "ok": true to the given object, overwriting any "ok" field it already had.
  void ok(json reply = json::object()) {
    reply["ok"] = true;
    answer(reply);
  }

  void fail(const std::string& error) { answer({{"ok", false}, {"error", error}}); }

 private:
  // A null line means end of stream or a read error, and the client is deleted without an answer.
  // A line of only spaces, tabs or CR is skipped with no answer. Any other line gets exactly one
  // answer through handle_request, which then triggers the next read.
  static void on_line(GObject*, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Client*>(data);
    gsize length = 0;
    GError* error = nullptr;
    char* line = g_data_input_stream_read_line_finish(self->input_, result, &length, &error);
    if (line == nullptr) {
      if (error != nullptr) g_error_free(error);
      delete self;
      return;
    }
    std::string text(line, length);
    g_free(line);
    if (text.find_first_not_of(" \t\r") == std::string::npos) {
      self->read_next();
      return;
    }
    handle_request(self, text);
  }

  GSocketConnection* connection_;
  GDataInputStream* input_;
};

// --- Waiting for events -------------------------------------------------------------------------

std::optional<std::size_t> count_of(const std::string& what) {
  // These are the only names wait accepts. An unknown name gives nullopt and is rejected before
  // any waiter exists, so check_waiters can dereference without checking.
  if (what == "items") return g.items.size();
  if (what == "notifications") return g.notifications.size();
  if (what == "launcher") return g.launcher.size();
  if (what == "closed") return g.closed.size();
  if (what == "unregistered") return g.unregistered.size();
  return std::nullopt;
}

// Answers the waits that are now met; called after every recorded event.
void check_waiters() {
  // Met waiters are moved out of g.waiters first and answered afterwards, so the list is no longer
  // being walked while clients are answered.
  std::vector<std::unique_ptr<Waiter>> met;
  for (auto it = g.waiters.begin(); it != g.waiters.end();) {
    if (*count_of((*it)->what) >= (*it)->count) {
      met.push_back(std::move(*it));
      it = g.waiters.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& waiter : met) {
    // The timer is removed so on_wait_timeout never fires for a waiter that is about to be freed.
    g_source_remove(waiter->timer);
    // Reports the current count, which may exceed the requested one if several events arrived
    // together.
    waiter->client->ok({{"count", *count_of(waiter->what)}});
  }
}

// data is the Waiter pointer given to g_timeout_add and is matched by identity. The client pointer
// is copied before erase frees the waiter. Returning G_SOURCE_REMOVE means the timer id is never
// removed a second time.
gboolean on_wait_timeout(gpointer data) {
  for (auto it = g.waiters.begin(); it != g.waiters.end(); ++it) {
    if (it->get() != data) continue;
    Client* client = (*it)->client;
    g.waiters.erase(it);
    client->fail("timeout");
    break;
  }
  return G_SOURCE_REMOVE;
}

// --- The watcher and the notification server ----------------------------------------------------

void register_item(GDBusMethodInvocation* invocation, const char* argument) {
  // The sender is answered before the duplicate check, so registering again also succeeds, just
  // without a signal.
  Item item;
  item.service = g_dbus_method_invocation_get_sender(invocation);
  // An argument starting with '/' is a path on the sender's connection; anything else is treated
  // as a bus name and dropped in favour of the default path. For example, "org.x.Tray" from ":1.7"
  // gives the key ":1.7/StatusNotifierItem".
  item.path = argument[0] == '/' ? argument : kDefaultItemPath;
  g_dbus_method_invocation_return_value(invocation, nullptr);
  for (const auto& known : g.items) {
    if (known.key() == item.key()) return;  // registering again changes nothing
  }
  g.items.push_back(item);
  log("item registered: " + item.key());
  emit(kWatcherPath, kWatcherName, "StatusNotifierItemRegistered", g_variant_new("(s)", item.key().c_str()));
  check_waiters();
}

// Every call appends a record, even one that replaces an id, so the notifications count grows with
// each Notify. For example, a first call with replaces_id 0 gets id 1; a second with replaces_id 1
// returns 1 again and adds a second record.
void record_notify(GDBusMethodInvocation* invocation, GVariant* parameters) {
  const char *app_name = nullptr, *app_icon = nullptr, *summary = nullptr, *body = nullptr;
  guint32 replaces_id = 0;
  gint32 expire_timeout = 0;
  GVariant* actions = nullptr;
  GVariant* hints = nullptr;
  g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app_name, &replaces_id, &app_icon, &summary, &body, &actions,
                &hints, &expire_timeout);
  const guint32 id = replaces_id != 0 ? replaces_id : g.next_id++;
  g.notifications.push_back({{"id", id},
                             {"sender", g_dbus_method_invocation_get_sender(invocation)},
                             {"app_name", app_name},
                             {"replaces_id", replaces_id},
                             {"app_icon", app_icon},
                             {"summary", summary},
                             {"body", body},
                             {"actions", to_json(actions)},
                             {"hints", to_json(hints)},
                             {"expire_timeout", expire_timeout}});
  g_variant_unref(actions);
  g_variant_unref(hints);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  check_waiters();
}

// Dispatch is by interface. Both watcher methods take one string. By the introspection, anything
// other than RegisterStatusNotifierItem there is RegisterStatusNotifierHost, which is answered and
// then announced.
void on_method(GDBusConnection*, const char*, const char*, const char* interface, const char* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  const std::string_view name(method);
  if (std::string_view(interface) == kWatcherName) {
    const char* argument = nullptr;
    g_variant_get(parameters, "(&s)", &argument);
    if (name == "RegisterStatusNotifierItem") {
      register_item(invocation, argument);
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
      emit(kWatcherPath, kWatcherName, "StatusNotifierHostRegistered", nullptr);
    }
    return;
  }
  if (name == "Notify") {
    record_notify(invocation, parameters);
  } else if (name == "CloseNotification") {
    guint32 id = 0;
    g_variant_get(parameters, "(u)", &id);
    g.closed.push_back(id);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    emit(kNotificationsPath, kNotificationsName, "NotificationClosed", g_variant_new("(uu)", id, kClosedByCall));
    check_waiters();
  } else if (name == "GetCapabilities") {
    // As dunst and GNOME Shell answer: bodies are read as markup.
    const char* capabilities[] = {"actions", "body", "body-markup", "icon-static", "persistence"};
    // The count of 5 must match the length of capabilities.
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(@as)", g_variant_new_strv(capabilities, 5)));
  } else {
    // GetServerInformation is the only notifications method left after the branches above.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "tovisk", "1", "1.2"));
  }
}

// Only the watcher interface declares properties. Any name not matched below reads as int32 0,
// which covers ProtocolVersion.
GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char*, const char* property, GError**,
                          gpointer) {
  const std::string_view name(property);
  if (name == "RegisteredStatusNotifierItems") {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const auto& item : g.items) g_variant_builder_add(&builder, "s", item.key().c_str());
    return g_variant_builder_end(&builder);
  }
  // A host is always reported, since the fake is the host.
  if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  return g_variant_new_int32(0);
}

// An item is gone when the connection that registered it leaves the bus.
void on_name_owner_changed(GDBusConnection*, const char*, const char*, const char*, const char*,
                           GVariant* parameters, gpointer) {
  // Only a name losing its owner (an empty new owner) matters. Items are matched by their service,
  // so only a registering connection's unique name ever matches. Every item from that connection
  // is removed, and the waits are checked once.
  const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
  if (new_owner[0] != '\0') return;
  bool changed = false;
  for (auto it = g.items.begin(); it != g.items.end();) {
    if (it->service != name) {
      ++it;
      continue;
    }
    log("item gone: " + it->key());
    g.unregistered.push_back(it->to_json());
    emit(kWatcherPath, kWatcherName, "StatusNotifierItemUnregistered", g_variant_new("(s)", it->key().c_str()));
    it = g.items.erase(it);
    changed = true;
  }
  if (changed) check_waiters();
}

void on_launcher_update(GDBusConnection*, const char* sender, const char* path, const char*, const char*,
                        GVariant* parameters, gpointer) {
  // The subscription takes Update from any sender and path; a body of any other type is ignored.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv})"))) return;
  GVariant* app_uri = g_variant_get_child_value(parameters, 0);
  GVariant* properties = g_variant_get_child_value(parameters, 1);
  g.launcher.push_back({{"app_uri", to_json(app_uri)},
                        {"properties", to_json(properties)},
                        {"sender", sender != nullptr ? sender : ""},
                        {"path", path}});
  g_variant_unref(properties);
  g_variant_unref(app_uri);
  check_waiters();
}

// --- The program --------------------------------------------------------------------------------

// Whatever GLib or the environment left open must not reach the program.
void mark_descriptors_close_on_exec() {
  // Entries "." and ".." parse as 0 and are skipped along with stdin, stdout and stderr. The
  // directory's own descriptor is skipped too, since it closes right after. Descriptors that fail
  // F_GETFD are left alone.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (fd <= STDERR_FILENO || fd == own) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

// The exit code passes through; a signal gives 128 plus its number, so SIGTERM (15) gives 143. Any
// other status gives 1. Quitting the loop lets main clean up and return this status.
void on_child_exit(GPid pid, gint status, gpointer) {
  g_spawn_close_pid(pid);
  g.child_ended = true;
  if (WIFEXITED(status)) {
    g.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    g.exit_status = 128 + WTERMSIG(status);
  } else {
    g.exit_status = 1;
  }
  g_main_loop_quit(g.loop);
}

// Called from main and from each name-acquired callback. The program starts once every wanted name
// is owned. child_started is set first, so a later acquisition, such as a late own_watcher, never
// spawns twice.
void spawn_when_ready() {
  if (g.child_started) return;
  if (g.want_watcher && !g.watcher_owned) return;
  if (g.want_notifications && !g.notifications_owned) return;
  g.child_started = true;
  mark_descriptors_close_on_exec();
  std::vector<char*> argv;
  // argv points into g.program's strings, which live for the whole process.
  for (auto& arg : g.program) argv.push_back(arg.data());
  argv.push_back(nullptr);
  GError* error = nullptr;
  // DO_NOT_REAP_CHILD leaves the exit status to the child watch. SEARCH_PATH lets PROGRAM be a
  // bare command name.
  const auto flags =
      static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH | G_SPAWN_CHILD_INHERITS_STDIN);
  if (!g_spawn_async(nullptr, argv.data(), nullptr, flags, nullptr, nullptr, &g.child, &error)) {
    log(std::string("cannot start the program: ") + error->message);
    g_error_free(error);
    // A program that cannot start ends the fake with 127. child_ended set here keeps main from
    // running the loop when this happens during startup.
    g.exit_status = 127;
    g.child_ended = true;
    g_main_loop_quit(g.loop);
    return;
  }
  g_child_watch_add(g.child, on_child_exit, nullptr);
}

// While the program runs, the signal is forwarded and its exit then ends the fake through
// on_child_exit. Otherwise the fake quits itself with 128 plus the signal number.
// G_SOURCE_CONTINUE keeps the handler in place for repeated signals.
gboolean on_terminate(gpointer data) {
  const int signal_number = GPOINTER_TO_INT(data);
  if (g.child_started && !g.child_ended) {
    ::kill(g.child, signal_number);
  } else {
    g.exit_status = 128 + signal_number;
    g_main_loop_quit(g.loop);
  }
  return G_SOURCE_CONTINUE;
}

// --- Names --------------------------------------------------------------------------------------

void answer_watcher_requests(bool owned) {
  // The pending list is moved out and left empty before answering, so each client queued so far is
  // answered exactly once.
  auto requests = std::move(g.watcher_requests);
  g.watcher_requests.clear();
  for (Client* client : requests) {
    if (owned) {
      client->ok();
    } else {
      client->fail(std::string("cannot own ") + kWatcherName);
    }
  }
}

// With the program already running, which happens only after a late own_watcher, announcing a host
// prompts items that wait for a watcher to register.
void on_watcher_acquired(GDBusConnection*, const char*, gpointer) {
  g.watcher_owned = true;
  // An item that watches for the watcher registers once a host announces itself.
  if (g.child_started) emit(kWatcherPath, kWatcherName, "StatusNotifierHostRegistered", nullptr);
  answer_watcher_requests(true);
  spawn_when_ready();
}

// Names are requested with DO_NOT_QUEUE, so losing one means another owner holds it. Before the
// program starts, that is fatal; afterwards it is only recorded, and pending own_watcher requests
// fail.
void on_name_lost(GDBusConnection*, const char* name, gpointer) {
  if (std::string_view(name) == kWatcherName) {
    g.watcher_owned = false;
    answer_watcher_requests(false);
  } else {
    g.notifications_owned = false;
  }
  if (!g.child_started) {
    log(std::string("cannot own ") + name);
    g.exit_status = 1;
    g_main_loop_quit(g.loop);
  }
}

// The returned id marks that ownership was requested, so own_watcher requests call this at most
// once.
void own_watcher() {
  g.watcher_owner = g_bus_own_name_on_connection(g.bus, kWatcherName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                                 on_watcher_acquired, on_name_lost, nullptr, nullptr);
}

void on_notifications_acquired(GDBusConnection*, const char*, gpointer) {
  g.notifications_owned = true;
  spawn_when_ready();
}

// --- Control requests ---------------------------------------------------------------------------

const Item* item_at(const json& request, Client* client) {
  // index defaults to 0. A non-numeric index throws and is answered as a bad request. An
  // out-of-range index fails the client here, and callers must then stop.
  const int index = request.value("index", 0);
  if (index < 0 || static_cast<std::size_t>(index) >= g.items.size()) {
    client->fail("no registered item at index " + std::to_string(index));
    return nullptr;
  }
  // The pointer is valid only until g.items changes. Callers copy service and path into each call
  // before awaiting anything.
  return &g.items[static_cast<std::size_t>(index)];
}

// A snapshot of everything recorded, with the two ownership flags.
json state_json() {
  json items = json::array();
  for (const auto& item : g.items) items.push_back(item.to_json());
  return {{"items", items},
          {"unregistered", g.unregistered},
          {"notifications", g.notifications},
          {"closed", g.closed},
          {"launcher", g.launcher},
          {"watcher_owned", g.watcher_owned},
          {"notifications_owned", g.notifications_owned}};
}

// Finds the item's menu object, then goes on with its path.
void with_menu(const Item& item, Client* client, std::function<void(const Item&, const std::string&)> next) {
  // item is captured by copy, so the item leaving g.items while the call is pending does no harm.
  // Any reply error or a Menu that is not an object path fails the client.
  call(item.service, item.path, "org.freedesktop.DBus.Properties", "Get",
       g_variant_new("(ss)", kItemInterface, "Menu"), "(v)",
       [client, item, next = std::move(next)](GVariant* reply, const std::string& error) {
         if (reply == nullptr) return client->fail(error);
         GVariant* boxed = g_variant_get_child_value(reply, 0);
         GVariant* path = g_variant_get_variant(boxed);
         const bool is_path = g_variant_is_of_type(path, G_VARIANT_TYPE_OBJECT_PATH);
         const std::string menu = is_path ? g_variant_get_string(path, nullptr) : "";
         g_variant_unref(path);
         g_variant_unref(boxed);
         if (!is_path) return client->fail("the item's Menu is not an object path");
         next(item, menu);
       });
}

void menu_layout(const Item& item, Client* client) {
  with_menu(item, client, [client](const Item& item, const std::string& menu) {
    // Starts at root id 0 with a depth of -1 and an empty property list, asking for the whole tree
    // with all properties.
    call(item.service, menu, kMenuInterface, "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
         "(u(ia{sv}av))", [client, menu](GVariant* reply, const std::string& error) {
           if (reply == nullptr) return client->fail(error);
           guint32 revision = 0;
           GVariant* root = nullptr;
           g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
           json layout = menu_node_json(root);
           g_variant_unref(root);
           client->ok({{"revision", revision}, {"menu_path", menu}, {"layout", std::move(layout)}});
         });
  });
}

// As hosts do: AboutToShow on the root first (its answer does not matter), then the click.
void menu_click(const Item& item, Client* client, gint32 id) {
  with_menu(item, client, [client, id](const Item& item, const std::string& menu) {
    call(item.service, menu, kMenuInterface, "AboutToShow", g_variant_new("(i)", 0), nullptr,
         [client, id, item, menu](GVariant*, const std::string&) {
           // Milliseconds from the monotonic clock, truncated to 32 bits.
           const auto timestamp = static_cast<guint32>(g_get_monotonic_time() / 1000);
           // The error from AboutToShow is ignored; only the Event call's result decides the
           // answer.
           call(item.service, menu, kMenuInterface, "Event",
                g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), timestamp), nullptr,
                [client](GVariant* reply, const std::string& error) {
                  if (reply == nullptr) return client->fail(error);
                  client->ok();
                });
         });
  });
}

// Each command answers once, now or in a call's callback. own_watcher and wait may instead park
// the client for a later answer. A missing required field makes at() throw, which handle_request
// turns into a failure.
void handle(Client* client, const json& request) {
  const std::string command = request.at("cmd").get<std::string>();
  if (command == "state") {
    client->ok(state_json());
  } else if (command == "item_properties") {
    const Item* item = item_at(request, client);
    if (item == nullptr) return;
    call(item->service, item->path, "org.freedesktop.DBus.Properties", "GetAll", g_variant_new("(s)", kItemInterface),
         "(a{sv})", [client](GVariant* reply, const std::string& error) {
           if (reply == nullptr) return client->fail(error);
           GVariant* properties = g_variant_get_child_value(reply, 0);
           json out = to_json(properties);
           g_variant_unref(properties);
           client->ok({{"properties", std::move(out)}});
         });
  } else if (command == "item_call") {
    // Only these three item methods may be called; all of them take x and y.
    const std::string method = request.value("method", "Activate");
    if (method != "Activate" && method != "SecondaryActivate" && method != "ContextMenu") {
      return client->fail("unknown item method " + method);
    }
    // The coordinates are read before item_at, so a bad type throws before anything is sent.
    const gint32 x = request.value("x", 0);
    const gint32 y = request.value("y", 0);
    const Item* item = item_at(request, client);
    if (item == nullptr) return;
    call(item->service, item->path, kItemInterface, method.c_str(), g_variant_new("(ii)", x, y), nullptr,
         [client](GVariant* reply, const std::string& error) {
           if (reply == nullptr) return client->fail(error);
           client->ok();
         });
  } else if (command == "menu_layout") {
    const Item* item = item_at(request, client);
    if (item != nullptr) menu_layout(*item, client);
  } else if (command == "menu_click") {
    // id is required; it is the menu entry's id from menu_layout.
    const gint32 id = request.at("id").get<gint32>();
    const Item* item = item_at(request, client);
    if (item != nullptr) menu_click(*item, client, id);
  } else if (command == "invoke_action") {
    const guint32 id = request.at("id").get<guint32>();
    const std::string key = request.value("key", "default");
    bool known = false;
    // Only ids recorded from Notify are accepted. Neither emitted signal adds to g.closed, which
    // tracks only CloseNotification calls.
    for (const auto& record : g.notifications) known = known || record.at("id") == id;
    if (!known) return client->fail("no notification " + std::to_string(id));
    emit(kNotificationsPath, kNotificationsName, "ActionInvoked", g_variant_new("(us)", id, key.c_str()));
    emit(kNotificationsPath, kNotificationsName, "NotificationClosed", g_variant_new("(uu)", id, kClosedDismissed));
    client->ok();
  } else if (command == "own_watcher") {
    // Answered at once when already owned. Otherwise the client waits for on_watcher_acquired or
    // on_name_lost.
    if (g.watcher_owned) return client->ok();
    g.watcher_requests.push_back(client);
    if (g.watcher_owner == 0) own_watcher();
  } else if (command == "wait") {
    const std::string what = request.at("what").get<std::string>();
    // count defaults to 1, so a plain wait means at least one such event.
    const auto count = request.value("count", std::size_t{1});
    const guint timeout = request.value("timeout_ms", guint{kDefaultWaitMs});
    const auto now = count_of(what);
    if (!now) return client->fail("cannot wait for " + what);
    // A condition already met is answered at once, without a waiter or timer.
    if (*now >= count) return client->ok({{"count", *now}});
    auto waiter = std::make_unique<Waiter>(Waiter{client, what, count, 0});
    // The timer's data is the waiter itself, which is how on_wait_timeout finds it.
    waiter->timer = g_timeout_add(timeout, on_wait_timeout, waiter.get());
    g.waiters.push_back(std::move(waiter));
  } else {
    client->fail("unknown command " + command);
  }
}

// Bad JSON and any json exception raised while handling both become a failed answer, so the client
// is always answered and reads on.
void handle_request(Client* client, const std::string& line) {
  json request;
  try {
    request = json::parse(line);
  } catch (const json::exception& e) {
    return client->fail(std::string("bad request: ") + e.what());
  }
  // Requests are checked before anything is sent or awaited, so a bad one answers only here.
  try {
    handle(client, request);
  } catch (const json::exception& e) {
    client->fail(std::string("bad request: ") + e.what());
  }
}

// Each connection gets a Client that owns and frees itself. Returning TRUE claims the connection.
gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer) {
  (new Client(connection))->read_next();
  return TRUE;
}

// The socket appears at its path only once it listens (bound under a temporary name, then
// renamed), so a test that sees the file can connect at once.
GSocketService* listen_control(const std::string& path) {
  // A stale .part file from an earlier run would make bind fail, so it is removed first. Without a
  // GError, as after a failed rename, the message comes from errno.
  const std::string partial = path + ".part";
  ::unlink(partial.c_str());
  GError* error = nullptr;
  GSocket* socket = g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, &error);
  GSocketAddress* address = socket != nullptr ? g_unix_socket_address_new(partial.c_str()) : nullptr;
  GSocketService* service = nullptr;
  if (socket != nullptr && g_socket_bind(socket, address, FALSE, &error) && g_socket_listen(socket, &error) &&
      ::rename(partial.c_str(), path.c_str()) == 0) {
    service = g_socket_service_new();
    if (!g_socket_listener_add_socket(G_SOCKET_LISTENER(service), socket, nullptr, &error)) {
      g_clear_object(&service);
    }
  }
  if (service == nullptr) {
    log("cannot listen on " + path + ": " + (error != nullptr ? error->message : g_strerror(errno)));
    g_clear_error(&error);
  } else {
    g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), nullptr);
    g_socket_service_start(service);
  }
  // The listener keeps its own reference on the socket, so these local references can be dropped
  // either way.
  g_clear_object(&address);
  g_clear_object(&socket);
  return service;
}

// Exit status 2 marks bad arguments, as in the other test tools.
int usage() {
  std::fprintf(stderr,
               "usage: tovisk-desktop-bus-fake --control SOCKET [--no-watcher] [--no-notifications] -- PROGRAM "
               "[ARGS...]\n");
  return 2;
}

}  // namespace

// Everything after "--" belongs to the program, even arguments that look like options. --control
// with no value following falls through to usage.
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--control" && i + 1 < argc) {
      g.control_path = argv[++i];
    } else if (arg == "--no-watcher") {
      g.want_watcher = false;
    } else if (arg == "--no-notifications") {
      g.want_notifications = false;
    } else if (arg == "--") {
      for (++i; i < argc; ++i) g.program.emplace_back(argv[i]);
    } else {
      return usage();
    }
  }
  if (g.control_path.empty() || g.program.empty()) return usage();

  GError* error = nullptr;
  g.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (g.bus == nullptr) {
    log(std::string("no session bus: ") + error->message);
    g_error_free(error);
    return 1;
  }
  g.loop = g_main_loop_new(nullptr, FALSE);
  // The introspection text is a constant, so this fails only if it is edited badly.
  g.node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (g.node == nullptr) {
    log(std::string("bad introspection data: ") + error->message);
    return 1;
  }
  // The same vtable serves both objects, since on_method and on_get_property dispatch on the
  // interface name.
  const GDBusInterfaceVTable vtable = {on_method, on_get_property, nullptr, {}};
  // Both objects are always there; without their names nobody finds them.
  g_dbus_connection_register_object(g.bus, kWatcherPath, g.node->interfaces[0], &vtable, nullptr, nullptr, nullptr);
  g_dbus_connection_register_object(g.bus, kNotificationsPath, g.node->interfaces[1], &vtable, nullptr, nullptr,
                                    nullptr);
  // Item removal hangs on this subscription to the bus's own owner changes.
  g_dbus_connection_signal_subscribe(g.bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                                     "/org/freedesktop/DBus", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                     on_name_owner_changed, nullptr, nullptr);
  // Launcher updates are broadcasts from the program, so sender and path are left open.
  g_dbus_connection_signal_subscribe(g.bus, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_launcher_update, nullptr, nullptr);

  // The socket is up before any name is requested, so a test can connect before the program
  // starts.
  GSocketService* control = listen_control(g.control_path);
  if (control == nullptr) return 1;
  g_unix_signal_add(SIGTERM, on_terminate, GINT_TO_POINTER(SIGTERM));
  g_unix_signal_add(SIGINT, on_terminate, GINT_TO_POINTER(SIGINT));

  // With both names unwanted, nothing is requested and spawn_when_ready starts the program at
  // once.
  if (g.want_watcher) own_watcher();
  if (g.want_notifications) {
    g_bus_own_name_on_connection(g.bus, kNotificationsName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                 on_notifications_acquired, on_name_lost, nullptr, nullptr);
  }
  spawn_when_ready();
  // If the spawn already failed during startup, the loop is skipped and the fake ends with 127.
  if (!g.child_ended) g_main_loop_run(g.loop);

  // The socket file is removed so a test sees the fake as gone. Flushing sends any signals still
  // queued before exit.
  g_socket_service_stop(control);
  g_socket_listener_close(G_SOCKET_LISTENER(control));
  ::unlink(g.control_path.c_str());
  g_dbus_connection_flush_sync(g.bus, nullptr, nullptr);
  return g.exit_status;
}

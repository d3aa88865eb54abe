// The invocation router: permission check first, then argument shapes, then the framework
// function or the command; events between the shell's webviews.
#include "shell/framework.h"

#include <gtest/gtest.h>

#include <set>

#include "shell/commands.h"
#include "shell/permissions.h"
#include "support/fake_desktop.h"
#include "support/fake_login_item.h"

using namespace tovisk;
using tovisk::testing::FakeDesktop;
using tovisk::testing::FakeLoginItem;
using Json = nlohmann::json;

namespace {

constexpr const char* kWebApp = "http://127.0.0.1:8/dashboard";

// Sends one invocation from window "main" through the router and returns what it settled with.
// Webview defaults to "app" and args to an empty object.
std::expected<Json, std::string> call(shell::FrameworkRouter& router, std::string name,
                                      std::string url, std::string webview = "app",
                                      Json args = Json::object()) {
  // Starts as an error so a call that never settles shows up as a failure rather than as a result
  // left over from before.
  std::expected<Json, std::string> out = std::unexpected("unsettled");
  int settled = 0;
  router.handle({.name = std::move(name),
                 .args = std::move(args),
                 .window_label = "main",
                 .webview_label = std::move(webview),
                 .page_url = std::move(url)},
                [&](std::expected<Json, std::string> r) {
                  out = std::move(r);
                  ++settled;
                });
  // Every function used in this file must settle exactly once before handle returns. A second
  // settlement, or one deferred to later, fails here.
  EXPECT_EQ(settled, 1);
  return out;
}

// A router with every facility it reaches recorded: the window, the "Open at Login" registration
// with one tray check item, and the toasts.
struct Rig {
  FakeDesktop desktop;
  shell::CommandTable commands;
  FakeLoginItem login;
  shell::LoginItems login_items{login};
  // Each value the login-item registration pushes to the tray's check item, in order, so the
  // autostart test can read the sequence of check marks.
  std::vector<bool> tray_checks;
  // Title and body of every toast shown, in call order; a missing or null body is recorded as an
  // empty string.
  std::vector<std::pair<std::string, std::string>> toasts;
  std::vector<std::uint64_t> keys;
  std::vector<std::uint64_t> withdrawn;
  // Declared after desktop and commands because it is built from them, and members are initialized
  // in declaration order.
  shell::FrameworkRouter router{desktop, commands};

  // Tracks the tray's check item and attaches the services. The notification hook always succeeds,
  // so notify errors can only come from the router's own checks. Tests that build a bare router
  // attach nothing.
  Rig() {
    login_items.track("tray", [this](bool on) { tray_checks.push_back(on); });
    router.attach({.login_items = &login_items,
                   .show_notification =
                       [this](std::uint64_t key, std::string_view title,
                              std::string_view body) -> std::expected<void, std::string> {
                         toasts.emplace_back(title, body);
                         keys.push_back(key);
                         return {};
                       },
                   .withdraw_notification = [this](std::uint64_t key) { withdrawn.push_back(key); }});
  }
  // Calls a function as the "app" webview showing kWebApp, the usual allowed page.
  std::expected<Json, std::string> page(std::string name, Json args = Json::object()) {
    return call(router, std::move(name), kWebApp, "app", std::move(args));
  }
  // The three webviews, each on a page that may use the framework.
  void add_views() {
    // Adds app, splash and offline. The emit test expects delivery to follow this order: app, then
    // splash, then offline.
    for (const auto& [label, url] : {std::pair{"app", kWebApp},
                                     {"splash", "tovisk-shell://chrome/splash.html"},
                                     {"offline", "tovisk-shell://chrome/offline.html"}}) {
      platform::WebviewSpec spec;
      spec.label = label;
      spec.url = url;
      desktop.views[label] = {spec, true};
    }
  }
  // True only if no window call, script, toast or tray check was recorded and login is still off.
  // Used to prove that refused or malformed calls had no effect at all.
  bool nothing_happened() const {
    return desktop.calls.empty() && desktop.evals.empty() && toasts.empty() &&
           tray_checks.empty() && !login.on;
  }
};

}  // namespace

// The command counts its runs, so the test can show it is reached only from the allowed page.
TEST(FrameworkRouter, RefusedCallsNeverReachTheWindowOrACommand) {
  FakeDesktop desktop;
  shell::CommandTable commands;
  int ran = 0;
  commands.add("startup_ready", [&](const platform::Invocation&, platform::Settle s) {
    ++ran;
    s(Json(nullptr));
  });
  shell::FrameworkRouter router(desktop, commands);

  // A refused call settles with exactly the shared refusal text, not some other error.
  EXPECT_EQ(call(router, "startup_ready", "https://tovisk.app/dashboard"),
            std::unexpected(std::string(shell::kRefusal)));
  EXPECT_FALSE(call(router, "window:minimize", "https://tovisk.app/"));
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(desktop.calls.empty());

  // The same name from kWebApp runs the command once and passes its null result through.
  EXPECT_EQ(call(router, "startup_ready", kWebApp), Json(nullptr));
  EXPECT_EQ(ran, 1);
  // An allowed name without a registered command is rejected by the command table.
  EXPECT_FALSE(call(router, "computer_name", kWebApp));
}

TEST(FrameworkRouter, WindowFunctionsFromTheShellsOwnPages) {
  FakeDesktop desktop;
  shell::CommandTable commands;
  shell::FrameworkRouter router(desktop, commands);
  const std::string page = "tovisk-shell://chrome/offline.html";
  EXPECT_EQ(call(router, "window:is_maximized", page, "offline"), Json(false));
  EXPECT_TRUE(call(router, "window:toggle_maximize", page, "offline"));
  EXPECT_EQ(call(router, "window:is_maximized", page, "offline"), Json(true));
  EXPECT_TRUE(call(router, "window:minimize", page, "offline"));
  EXPECT_TRUE(call(router, "window:start_dragging", page, "offline"));
  EXPECT_TRUE(call(router, "window:close", page, "offline"));
  EXPECT_EQ(call(router, "app:version", page, "splash"), Json("0.0.15"));
  EXPECT_EQ(desktop.calls, (std::vector<std::string>{"toggle_maximize", "minimize",
                                                     "start_dragging", "request_close"}));
}

// Each newer function is refused from both URLs below, whatever its arguments.
TEST(FrameworkRouter, EveryNewFunctionIsRefusedToAPageThatIsNotPermitted) {
  Rig rig;
  rig.add_views();
  const std::pair<const char*, Json> calls[] = {
      {"window:set_title", {{"title", "Phished"}}},
      {"window:title", Json::object()},
      {"window:inner_size", Json::object()},
      {"app:identifier", Json::object()},
      {"autostart:enable", Json::object()},
      {"autostart:is_enabled", Json::object()},
      {"notification:request_permission", Json::object()},
      {"notification:notify", {{"title", "t"}, {"body", "b"}}},
      {"event:listen", {{"event", "x"}}},
      {"event:emit", {{"event", "x"}, {"payload", 1}}},
      {"event:emit_to", {{"target", "app"}, {"event", "x"}}},
  };
  for (const auto& [name, args] : calls) {
    // The second URL begins with the allowed host's text, but the host after '@' is evil.example.
    // Its refusal shows the text before the '@' is not enough to pass.
    for (const char* url : {"https://tovisk.app/dashboard", "http://127.0.0.1:@evil.example/"}) {
      EXPECT_EQ(call(rig.router, name, url, "app", args),
                std::unexpected(std::string(shell::kRefusal)))
          << name << " " << url;
    }
  }
  EXPECT_TRUE(rig.nothing_happened());
}

// Each error is matched as a substring of the router's message. nothing_happened at the end shows
// validation runs before any effect.
TEST(FrameworkRouter, MissingOrWronglyTypedArgumentsAreRejectedBeforeAnythingHappens) {
  Rig rig;
  rig.add_views();
  const struct {
    const char* name;
    Json args;
    const char* error;
  } cases[] = {
      {"window:set_title", Json::object(), "missing key title"},
      {"window:set_title", {{"title", 5}}, "title must be a string"},
      {"window:set_title", {{"title", nullptr}}, "title must be a string"},
      {"notification:notify", Json::object(), "missing key title"},
      {"notification:notify", {{"title", {"t"}}}, "title must be a string"},
      {"notification:notify", {{"title", "t"}, {"body", 3}}, "body must be a string"},
      {"event:listen", Json::object(), "missing key event"},
      {"event:listen", {{"event", Json::array({"x"})}}, "event must be a string"},
      {"event:unlisten", {{"event", true}}, "event must be a string"},
      {"event:unlisten", {{"event", "a b"}}, "invalid event name"},
      {"event:emit", {{"event", 1}}, "event must be a string"},
      {"event:emit", {{"event", ""}}, "invalid event name"},
      {"event:emit", {{"event", "x\");alert(1);//"}}, "invalid event name"},
      {"event:emit", {{"event", std::string(257, 'a')}}, "invalid event name"},
      {"event:emit", {{"event", "caf\xc3\xa9"}}, "invalid event name"},
      {"event:emit_to", {{"event", "x"}}, "missing key target"},
      {"event:emit_to", {{"target", 1}, {"event", "x"}}, "target must be a string"},
      {"event:emit_to", {{"target", "main"}, {"event", "x"}}, "unknown event target"},
      {"event:emit_to", {{"target", "APP"}, {"event", "x"}}, "unknown event target"},
      {"event:emit_to", {{"target", "app"}, {"event", "no spaces"}}, "invalid event name"},
  };
  // Event names are rejected if empty, if they carry quotes or script text, if they exceed 256
  // characters, or if they are not ASCII. emit_to target "main" is a window label, not a webview,
  // and targets are case-sensitive.
  for (const auto& c : cases) {
    const auto out = rig.page(c.name, c.args);
    ASSERT_FALSE(out) << c.name << " " << c.args.dump();
    EXPECT_NE(out.error().find(c.error), std::string::npos) << c.name << ": " << out.error();
  }
  EXPECT_TRUE(rig.nothing_happened());
}

// The fake window's rectangles are multiplied by the scale. Example at 1.5: inner x 105 × 1.5 =
// 157.5 comes out as 158, and outer height 830 × 1.5 = 1245.
TEST(FrameworkRouter, WindowQueriesGivePhysicalPixelsAtTheWindowsScale) {
  const struct {
    double scale;
    Json inner_size, outer_size, inner_position, outer_position;
  } cases[] = {
      {1.0,
       {{"width", 1280}, {"height", 800}},
       {{"width", 1290}, {"height", 830}},
       {{"x", 105}, {"y", 88}},
       {{"x", 100}, {"y", 58}}},
      {1.5,
       {{"width", 1920}, {"height", 1200}},
       {{"width", 1935}, {"height", 1245}},
       {{"x", 158}, {"y", 132}},
       {{"x", 150}, {"y", 87}}},
      {2.0,
       {{"width", 2560}, {"height", 1600}},
       {{"width", 2580}, {"height", 1660}},
       {{"x", 210}, {"y", 176}},
       {{"x", 200}, {"y", 116}}},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.desktop.state = {.title = "Tovisk",
                         .scale = c.scale,
                         .inner = {105, 88, 1280, 800},
                         .outer = {100, 58, 1290, 830},
                         .minimized = true,
                         .fullscreen = false,
                         .focused = true,
                         .visible = true};
    EXPECT_EQ(rig.page("window:scale_factor"), Json(c.scale));
    EXPECT_EQ(rig.page("window:inner_size"), c.inner_size) << c.scale;
    EXPECT_EQ(rig.page("window:outer_size"), c.outer_size) << c.scale;
    EXPECT_EQ(rig.page("window:inner_position"), c.inner_position) << c.scale;
    EXPECT_EQ(rig.page("window:outer_position"), c.outer_position) << c.scale;
    EXPECT_EQ(rig.page("window:title"), Json("Tovisk"));
    EXPECT_EQ(rig.page("window:is_minimized"), Json(true));
    EXPECT_EQ(rig.page("window:is_fullscreen"), Json(false));
    EXPECT_EQ(rig.page("window:is_focused"), Json(true));
    EXPECT_EQ(rig.page("window:is_visible"), Json(true));
    // Only actions are recorded in desktop.calls, so a query that changed the window would fail
    // here.
    EXPECT_TRUE(rig.desktop.calls.empty());  // queries change nothing
  }
}

// Extra keys such as "extra" are ignored, and an empty title is accepted. Each change is recorded
// as "set_title " followed by the title.
TEST(FrameworkRouter, SetTitleAndTheApplicationsIdentity) {
  Rig rig;
  EXPECT_EQ(rig.page("window:set_title", {{"title", "Tovisk — Chat"}, {"extra", 1}}),
            Json(nullptr));
  EXPECT_EQ(rig.page("window:title"), Json("Tovisk — Chat"));
  EXPECT_EQ(rig.page("window:set_title", {{"title", ""}}), Json(nullptr));
  EXPECT_EQ(rig.desktop.calls, (std::vector<std::string>{"set_title Tovisk — Chat", "set_title "}));
  EXPECT_EQ(rig.page("app:name"), Json("Tovisk"));
  EXPECT_EQ(rig.page("app:identifier"), Json("com.tovisk.app"));
  EXPECT_EQ(rig.page("app:framework_version"), Json("2.50.6"));
}

// Enabling when already on still reports true to the tray, which is why the expected sequence
// holds true twice before false.
TEST(FrameworkRouter, OpenAtLoginIsTheTraysRegistrationAndItsCheckMarkFollows) {
  Rig rig;
  EXPECT_EQ(rig.page("autostart:is_enabled"), Json(false));
  EXPECT_EQ(rig.page("autostart:enable"), Json(nullptr));
  EXPECT_TRUE(rig.login.on);
  EXPECT_EQ(rig.page("autostart:is_enabled"), Json(true));
  // Enabling twice keeps it on and says so again.
  EXPECT_EQ(rig.page("autostart:enable"), Json(nullptr));
  EXPECT_EQ(rig.page("autostart:disable"), Json(nullptr));
  EXPECT_FALSE(rig.login.on);
  EXPECT_EQ(rig.tray_checks, (std::vector<bool>{true, true, false}));

  // A change the facility refuses is an error, and the check marks show the state read back.
  rig.login.refuse_changes = true;
  // With changes refused, the check mark pushed afterwards is the state read back (off), not the
  // requested one.
  EXPECT_EQ(rig.page("autostart:enable"),
            std::unexpected(std::string("Couldn't change opening at login.")));
  EXPECT_EQ(rig.tray_checks.back(), false);
  // A state that cannot be read counts as not registered, as in the tray.
  rig.login.refuse_changes = false;
  rig.login.on = true;
  rig.login.unreadable = true;
  // login.on is true, but an unreadable state is reported as false.
  EXPECT_EQ(rig.page("autostart:is_enabled"), Json(false));
}

// Permission queries always grant, and notify turns a missing or null body into an empty one.
TEST(FrameworkRouter, NotificationsAreAlwaysPermittedAndShownAsToasts) {
  Rig rig;
  EXPECT_EQ(rig.page("notification:is_permission_granted"), Json(true));
  EXPECT_EQ(rig.page("notification:request_permission"), Json("granted"));
  EXPECT_EQ(rig.page("notification:notify", {{"title", "Build done"}, {"body", "Ready."}}),
            Json(nullptr));
  EXPECT_EQ(rig.page("notification:notify", {{"title", "No body"}}), Json(nullptr));
  EXPECT_EQ(rig.page("notification:notify", {{"title", "Null body"}, {"body", nullptr}}),
            Json(nullptr));
  EXPECT_EQ(rig.toasts, (std::vector<std::pair<std::string, std::string>>{
                            {"Build done", "Ready."}, {"No body", ""}, {"Null body", ""}}));
}

// No services are attached, so the tray-backed functions have nothing to reach and must fail
// instead of settling with null.
TEST(FrameworkRouter, FunctionsThatNeedTheTrayAreRejectedBeforeItExists) {
  FakeDesktop desktop;
  shell::CommandTable commands;
  shell::FrameworkRouter router(desktop, commands);
  EXPECT_FALSE(call(router, "autostart:enable", kWebApp));
  EXPECT_FALSE(call(router, "autostart:is_enabled", kWebApp));
  EXPECT_FALSE(call(router, "notification:notify", kWebApp, "app", {{"title", "t"}}));
}

// emit sends one identical script to every webview, including the sender, with source "app".
TEST(FrameworkEvents, EmitReachesEveryWebviewIncludingTheSendersAndEmitToOnlyItsTarget) {
  Rig rig;
  rig.add_views();
  const Json payload = {{"n", 1}, {"list", {1, "two", nullptr}}};
  EXPECT_EQ(rig.page("event:emit", {{"event", "chat:updated"}, {"payload", payload}}),
            Json(nullptr));
  const std::string script = shell::event_dispatch_script("chat:updated", payload, "app");
  EXPECT_EQ(rig.desktop.evals, (std::vector<std::pair<std::string, std::string>>{
                                   {"app", script}, {"splash", script}, {"offline", script}}));

  rig.desktop.evals.clear();
  // Called from the splash page, emit_to reaches only "app". Its source is "splash", and an
  // omitted payload is delivered as null.
  EXPECT_EQ(call(rig.router, "event:emit_to", "tovisk-shell://chrome/splash.html", "splash",
                 {{"target", "app"}, {"event", "splash/done"}}),
            Json(nullptr));
  EXPECT_EQ(rig.desktop.evals,
            (std::vector<std::pair<std::string, std::string>>{
                {"app", shell::event_dispatch_script("splash/done", nullptr, "splash")}}));

  // A target that does not exist now is no error; nothing is delivered.
  rig.desktop.evals.clear();
  // "offline" is still accepted as a target after its view is removed, unlike "main" or "APP"
  // earlier. So the target check does not depend on which views exist now.
  rig.desktop.views.erase("offline");
  EXPECT_EQ(rig.page("event:emit_to", {{"target", "offline"}, {"event", "x"}}), Json(nullptr));
  EXPECT_TRUE(rig.desktop.evals.empty());
}

// Webviews whose current URL may not use the framework receive no script, whether from emit or
// emit_to. The call itself still succeeds.
TEST(FrameworkEvents, APageThatMayNotUseTheFrameworkHearsNothing) {
  Rig rig;
  rig.add_views();
  rig.desktop.views["splash"].spec.url = "https://elsewhere.example/";
  rig.desktop.views["offline"].spec.url = "about:blank";
  EXPECT_EQ(rig.page("event:emit", {{"event", "x"}}), Json(nullptr));
  ASSERT_EQ(rig.desktop.evals.size(), 1U);
  EXPECT_EQ(rig.desktop.evals[0].first, "app");
  EXPECT_EQ(rig.page("event:emit_to", {{"target", "splash"}, {"event", "x"}}), Json(nullptr));
  EXPECT_EQ(rig.desktop.evals.size(), 1U);
}

// The script calls window.__TOVISK_IPC__.__deliverEvent only if it exists and is a function, so a
// page without the shim ignores the event.
TEST(FrameworkEvents, TheDispatchScriptCarriesEverythingAsAsciiJson) {
  EXPECT_EQ(
      shell::event_dispatch_script("a", {{"k", "v"}}, "app"),
      R"js((function(){var i=window.__TOVISK_IPC__;if(i&&typeof i.__deliverEvent==="function"){i.__deliverEvent({"event":"a","payload":{"k":"v"},"source":"app"});}})();)js");
  // Quotes, a closing parenthesis, line and paragraph separators and non-ASCII letters stay
  // inside the JSON argument: the text between the call's parentheses is exactly the event.
  const std::string hostile = "\"});alert(1);//\u2028\u2029</script>\xc3\xa9";
  const Json payload = {{"text", hostile}, {hostile, {hostile}}};
  const std::string script = shell::event_dispatch_script("a", payload, "app");
  const std::string head =
      R"js((function(){var i=window.__TOVISK_IPC__;if(i&&typeof i.__deliverEvent==="function"){i.__deliverEvent()js";
  const std::string tail = ");}})();";
  ASSERT_TRUE(script.starts_with(head) && script.ends_with(tail));
  // The text between head and tail must parse back to exactly the event object. A break-out would
  // either fail to parse or parse to something else.
  const std::string argument =
      script.substr(head.size(), script.size() - head.size() - tail.size());
  EXPECT_EQ(Json::parse(argument), (Json{{"event", "a"}, {"payload", payload}, {"source", "app"}}));
  // Every byte is below 0x80, so non-ASCII characters, including the line and paragraph
  // separators, must appear as escapes.
  EXPECT_TRUE(
      std::ranges::all_of(script, [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
}

// Accepted names use ASCII letters, digits, ':', '/', '-' and '_', from 1 to 256 characters.
TEST(FrameworkEvents, EventNames) {
  for (const char* ok : {"a", "tovisk:ready", "chat/updated-2", "A_b:c/d-e", "x:y:z"}) {
    EXPECT_TRUE(shell::is_valid_event_name(ok)) << ok;
  }
  EXPECT_TRUE(shell::is_valid_event_name(std::string(256, 'x')));
  for (const char* bad : {"", " ", "a b", "a.b", "a\"b", "a\nb", "<x>", "a\\b", "\xc3\xa9"}) {
    EXPECT_FALSE(shell::is_valid_event_name(bad)) << bad;
  }
}

// Checks 114 distinct function names. Each must be allowed by the permission set and must not
// share a name with a command shape, which the router would otherwise shadow.
TEST(FrameworkRouter, EveryFunctionInTheTableIsInThePermissionSetAndNoCommandIsShadowed) {
  const auto names = shell::framework_function_names();
  EXPECT_EQ(names.size(), 114U);
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), names.size());
  for (const auto name : names) {
    EXPECT_TRUE(shell::is_allowed_name(name)) << name;
    EXPECT_EQ(shell::find_command_shape(name), nullptr) << name;
  }
}

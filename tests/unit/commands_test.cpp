/*
 * Checks the command table that sits between page calls and native handlers: the list of command
 * shapes, argument checking against a shape before a handler runs, and which names can be
 * registered and dispatched. Every test builds its own CommandTable, registers handlers with
 * add(), and calls the file-local dispatch helper. That helper fills in fixed window, webview and
 * page fields and captures whatever the table passes to the settle callback, so a test sees both
 * the result and whether a handler was reached.
 */
#include <gtest/gtest.h>

#include <set>

#include "shell/commands.h"

using namespace tovisk;
using nlohmann::json;

namespace {

// Dispatches one call and returns how it settled, plus whether the handler ran.
std::pair<std::expected<json, std::string>, bool> dispatch(const shell::CommandTable& table,
                                                           std::string name, json args) {
  // Starts out as an error, so a call that never reaches the settle callback still reads as
  // rejected rather than as a success.
  std::expected<json, std::string> out = std::unexpected("unsettled");
  table.dispatch({.name = std::move(name), .args = std::move(args), .window_label = "main",
                  .webview_label = "app", .page_url = "http://127.0.0.1:1/"},
                 [&](std::expected<json, std::string> r) { out = std::move(r); });
  // The flag is only whether the result holds a value; every handler registered in this file
  // settles with a value, so false here means the table refused the call or nothing settled it.
  return {out, out.has_value()};
}

}  // namespace

// The names go into a set, so two shapes sharing a name would bring the count below eleven.
TEST(CommandTable, ElevenDistinctNames) {
  std::set<std::string_view> names;
  for (const auto& shape : shell::command_shapes()) names.insert(shape.name);
  EXPECT_EQ(names.size(), 11u);
}

TEST(CommandTable, ArgumentsAreCheckedBeforeTheCommandRuns) {
  const struct {
    const char* name;
    json args;
    bool accepted;
  } cases[] = {
      {"notify_os", {{"title", "t"}, {"body", "b"}}, true},
      {"notify_os", {{"title", "t"}, {"body", "b"}, {"kind", nullptr}, {"path", nullptr}, {"force", nullptr}}, true},
      {"notify_os", {{"title", "t"}, {"body", "b"}, {"kind", "oauth"}, {"path", "/chat"}, {"force", true}}, true},
      {"notify_os", {{"title", "t"}}, false},                                   // body missing
      {"notify_os", {{"title", 1}, {"body", "b"}}, false},                      // wrong type
      {"notify_os", {{"title", "t"}, {"body", "b"}, {"force", "yes"}}, false},  // not a boolean
      {"notify_os", {{"title", "t"}, {"body", "b"}, {"kind", 3}}, false},
      {"notify_os", {{"title", nullptr}, {"body", "b"}}, false},  // required keys are not nullable
      {"set_tray_apps", {{"apps", json::array()}}, true},
      {"set_tray_apps", {{"apps", {{{"id", "a1"}, {"name", "One"}}}}}, true},
      {"set_tray_apps", {{"apps", {{{"id", "a1"}}}}}, false},
      {"set_tray_apps", {{"apps", {{{"id", 1}, {"name", "One"}}}}}, false},
      {"set_tray_apps", {{"apps", {{{"id", "a1"}, {"name", "One"}}, 5}}}, false},
      {"set_tray_apps", {{"apps", nullptr}}, false},
      {"runner_enroll", {{"token", "abc"}}, true},
      {"runner_enroll", {{"token", 12}}, false},
      {"runner_enroll", json::object(), false},
      {"reveal_build_folder", {{"path", "/tmp"}}, true},
      {"reveal_build_folder", {{"path", json::array()}}, false},
      {"startup_ready", {{"extra", 1}}, true},  // keys beyond the shape are ignored
  };
  // A fresh table for each case keeps one case's registration from leaking into the next.
  for (const auto& c : cases) {
    shell::CommandTable table;
    bool ran = false;
    // The handler records that it ran and settles with null; checking ran against accepted proves
    // a refused argument set never reaches the handler at all.
    ASSERT_TRUE(table.add(c.name, [&](const platform::Invocation&, platform::Settle s) {
      ran = true;
      s(json(nullptr));
    }));
    const auto [result, ok] = dispatch(table, c.name, c.args);
    EXPECT_EQ(ok, c.accepted) << c.name << " " << c.args.dump();
    EXPECT_EQ(ran, c.accepted) << c.name << " " << c.args.dump();
  }
}

TEST(CommandTable, UnknownOrUnregisteredNamesAreRejected) {
  shell::CommandTable table;
  // add refuses a name the table has no shape for, so a handler cannot be attached to an arbitrary
  // command.
  EXPECT_FALSE(table.add("not_a_command", [](const platform::Invocation&, platform::Settle) {}));
  EXPECT_FALSE(dispatch(table, "computer_name", json::object()).second);  // not registered yet
  ASSERT_TRUE(table.add("computer_name", [](const platform::Invocation&, platform::Settle s) {
    s(json("desk"));
  }));
  // The handler's own value comes back unchanged through the settle callback.
  EXPECT_EQ(dispatch(table, "computer_name", json::object()).first, json("desk"));
  EXPECT_FALSE(dispatch(table, "Computer_Name", json::object()).second);  // exact names only
}

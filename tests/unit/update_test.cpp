// The update state machine on a fake clock and a scripted updater facility, the manifest reader,
// semantic-version order and the status script.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_desktop.h"
#include "update/manifest.h"
#include "update/portable_install.h"
#include "update/semver.h"
#include "update/update_platform.h"
#include "update/update_state.h"

namespace tovisk::update {
namespace {

using testing::FakeClock;

// The running version: release() copies it into current_version and read_manifest compares offers
// against it, so 1.0.0 and 1.0.0-rc.1 count as not newer.
constexpr std::string_view kRunning = "1.0.0";

// A scripted updater: each call takes the next result the test queued, and hooks let a test act
// while a check or download is in flight.
class ScriptedUpdater final : public Updater {
 public:
  // Each call pops its answer from the front, so a test must queue one answer for each call it
  // lets happen.
  std::deque<std::expected<std::optional<Release>, std::string>> checks;
  std::deque<std::expected<std::string, std::string>> downloads;
  std::deque<std::expected<void, std::string>> installs;
  // Hooks run inside check() or download() before the answer is taken, so a test can call the
  // controller while a request is in flight.
  std::function<void()> during_check;
  std::function<void(const Release&)> during_download;
  // Counters and installed versions let tests assert whether a call was made and for which
  // release.
  int check_calls = 0;
  int download_calls = 0;
  std::vector<std::string> installed_versions;

  // The hook runs before the answer is popped, so a nested call from the hook would take this
  // call's answer.
  std::expected<std::optional<Release>, std::string> check() override {
    ++check_calls;
    if (during_check) during_check();
    auto next = checks.front();
    checks.pop_front();
    return next;
  }
  std::expected<std::string, std::string> download(const Release& release) override {
    ++download_calls;
    if (during_download) during_download(release);
    auto next = downloads.front();
    downloads.pop_front();
    return next;
  }
  // The version is recorded before the queued answer is read, so installed_versions lists attempts
  // as well as successes.
  std::expected<void, std::string> install(const HeldUpdate& update) override {
    installed_versions.push_back(update.release.version);
    auto next = installs.front();
    installs.pop_front();
    return next;
  }
};

// A release offering `version` to the running kRunning, with a fixed address and signature text.
Release release(std::string version) {
  return Release{.version = std::move(version),
                 .current_version = std::string(kRunning),
                 .url = "http://127.0.0.1:1/p.tar.gz",
                 .signature = "c2ln",
                 .notes = std::nullopt,
                 .pub_date = std::nullopt};
}

// The controller with its tasks queued for the test to run, its pushes and log lines recorded.
struct Rig {
  FakeClock clock;
  ScriptedUpdater updater;
  // Tasks wait here rather than running elsewhere, so a test runs them with run_tasks or pulls one
  // out to run at a chosen moment.
  std::deque<std::function<void()>> tasks;
  // Each script run in the app is parsed back into its status object, which keeps assertions off
  // the script text.
  std::vector<nlohmann::json> pushes;
  std::vector<std::string> logs;
  int restarts = 0;
  // perform moves the install task queued by a relaunch here, so a test can check Applying before
  // the install runs.
  std::function<void()> install_task;  // a relaunch's install, run when the test says
  std::optional<std::string> skip_reason;
  std::unique_ptr<UpdateController> controller;

  // A skip reason builds a controller for an install the updater must leave alone.
  explicit Rig(std::optional<std::string> skip = std::nullopt) : skip_reason(std::move(skip)) {
    controller = std::make_unique<UpdateController>(UpdateDeps{
        .clock = clock,
        .updater = updater,
        .run_task = [this](std::function<void()> task) { tasks.push_back(std::move(task)); },
        .run_in_app = [this](std::string script) { pushes.push_back(object_of(script)); },
        .restart = [this] { ++restarts; },
        .skip_reason = skip_reason,
        .log = [this](std::string_view text) { logs.emplace_back(text); },
    });
  }

  // The status object a status script carries.
  static nlohmann::json object_of(const std::string& script) {
    // The object lies between "var s=" (6 characters, hence +6) and ";d.update=s;". In "var
    // s={...};d.update=s;" the substring of length end-start is exactly {...}.
    const auto start = script.find("var s=") + 6;
    const auto end = script.find(";d.update=s;");
    return nlohmann::json::parse(script.substr(start, end - start));
  }

  // The loop checks again after each task, so tasks queued by a running task run too, in queue
  // order.
  void run_tasks() {
    while (!tasks.empty()) {
      auto task = std::move(tasks.front());
      tasks.pop_front();
      task();
    }
  }
  UpdateSnapshot state() const { return controller->snapshot(); }
};

// One step of a scenario.
enum class Act {
  CheckNewer,      // the manifest offers `version`; the download `ok` or fails
  CheckNone,       // the manifest offers nothing newer
  CheckFails,      // the manifest request fails
  Relaunch,        // relaunch to update; the install task stays queued
  InstallFails,    // the queued install task runs and fails
  InstallSucceeds  // the queued install task runs and succeeds
};
// version and ok matter only for CheckNewer steps.
struct Step {
  Act act;
  const char* version = "";
  bool ok = true;
};

// Queues the scripted answers for a check step, then runs a startup check. Relaunch and install
// steps act at once and return before that check. When seen_during_download is given, it receives
// the status reported while the download runs.
void perform(Rig& rig, const Step& step, std::optional<UpdateStatus>* seen_during_download) {
  switch (step.act) {
    case Act::CheckNewer:
      rig.updater.checks.emplace_back(release(step.version));
      if (step.ok) {
        rig.updater.downloads.emplace_back(std::string("package ") + step.version);
      } else {
        rig.updater.downloads.emplace_back(std::unexpected("package request failed: timeout"));
      }
      break;
    case Act::CheckNone:
      rig.updater.checks.emplace_back(std::nullopt);
      break;
    case Act::CheckFails:
      rig.updater.checks.emplace_back(std::unexpected("manifest has no signature"));
      break;
    // The install is queued as the last task and taken out here. When the relaunch queues nothing,
    // as in Idle or a second relaunch, install_task keeps its earlier value.
    case Act::Relaunch:
      rig.controller->relaunch_to_update();
      if (!rig.tasks.empty()) {
        rig.install_task = std::move(rig.tasks.back());
        rig.tasks.pop_back();
      }
      return;
    // Both install steps call install_task, so they need an earlier Relaunch step that queued one.
    case Act::InstallFails:
      rig.updater.installs.emplace_back(std::unexpected("cannot create a staging folder"));
      rig.install_task();
      return;
    case Act::InstallSucceeds:
      rig.updater.installs.emplace_back();
      rig.install_task();
      return;
  }
  // The hook is set again for each check step; with nullptr, what it sees is dropped.
  rig.updater.during_download = [&rig, seen_during_download](const Release&) {
    if (seen_during_download) *seen_during_download = rig.state().status.status;
  };
  // Check steps always go through on_startup, so the focus interval plays no part in the table.
  rig.controller->on_startup();
  rig.run_tasks();
  // Answers left unused are dropped, so the next step's answer is at the front. In Applying,
  // on_startup starts no check, and without this a later step would take the stale release.
  rig.updater.checks.clear();  // a check that was not started leaves its answer unused
  rig.updater.downloads.clear();
}

// One table row: the steps that reach a state, the event applied to it, and what must hold
// afterward.
struct TransitionCase {
  const char* name;
  std::vector<Step> before;
  Step event;
  std::optional<UpdateStatus> during_download;  // nothing: no download ran
  UpdateStatus after;
  std::optional<std::string> version;
  std::vector<std::string> pushed;  // statuses pushed by the event, in order
  std::string log;                  // a log line the event writes ("" for none)
  int restarts = 0;
};

const std::vector<TransitionCase>& transition_cases() {
  using enum UpdateStatus;
  // For example, the held-update row first holds 1.1.0, then is offered 1.2.0 whose download
  // fails. It reports Downloading mid-download, ends Ready with 1.1.0, pushes one "ready" and logs
  // the download error.
  static const std::vector<TransitionCase> cases = {
      {"idle_newer_release_downloads_then_ready", {}, {Act::CheckNewer, "1.1.0"}, Downloading,
       Ready, "1.1.0", {"ready"}, ""},
      {"downloading_fails_with_nothing_held_goes_idle", {}, {Act::CheckNewer, "1.1.0", false},
       Downloading, Idle, std::nullopt, {"idle"}, "package request failed: timeout"},
      {"downloading_fails_with_an_update_held_goes_ready_with_the_held_versions",
       {{Act::CheckNewer, "1.1.0"}}, {Act::CheckNewer, "1.2.0", false}, Downloading, Ready,
       "1.1.0", {"ready"}, "package request failed: timeout"},
      {"ready_still_newer_release_downloads_again", {{Act::CheckNewer, "1.1.0"}},
       {Act::CheckNewer, "1.2.0"}, Downloading, Ready, "1.2.0", {"ready"}, ""},
      {"ready_same_version_again_stays_ready_without_download", {{Act::CheckNewer, "1.1.0"}},
       {Act::CheckNewer, "1.1.0"}, std::nullopt, Ready, "1.1.0", {}, ""},
      {"ready_relaunch_goes_applying", {{Act::CheckNewer, "1.1.0"}}, {Act::Relaunch},
       std::nullopt, Applying, "1.1.0", {"applying"}, ""},
      {"applying_install_fails_goes_back_to_ready",
       {{Act::CheckNewer, "1.1.0"}, {Act::Relaunch}}, {Act::InstallFails}, std::nullopt, Ready,
       "1.1.0", {"ready"}, "install failed: cannot create a staging folder"},
      {"applying_install_succeeds_restarts", {{Act::CheckNewer, "1.1.0"}, {Act::Relaunch}},
       {Act::InstallSucceeds}, std::nullopt, Applying, "1.1.0", {}, "", 1},
      {"idle_no_newer_release_stays_idle", {}, {Act::CheckNone}, std::nullopt, Idle,
       std::nullopt, {}, ""},
      {"ready_no_newer_release_keeps_the_held_update", {{Act::CheckNewer, "1.1.0"}},
       {Act::CheckNone}, std::nullopt, Ready, "1.1.0", {}, ""},
      {"idle_failed_check_stays_idle_and_logs", {}, {Act::CheckFails}, std::nullopt, Idle,
       std::nullopt, {"idle"}, "manifest has no signature"},
      {"ready_failed_check_stays_ready", {{Act::CheckNewer, "1.1.0"}}, {Act::CheckFails},
       std::nullopt, Ready, "1.1.0", {"ready"}, "manifest has no signature"},
      {"applying_starts_no_check", {{Act::CheckNewer, "1.1.0"}, {Act::Relaunch}},
       {Act::CheckNewer, "1.2.0"}, std::nullopt, Applying, "1.1.0", {}, ""},
      {"idle_relaunch_does_nothing", {}, {Act::Relaunch}, std::nullopt, Idle, std::nullopt, {},
       ""},
      {"applying_second_relaunch_does_nothing", {{Act::CheckNewer, "1.1.0"}, {Act::Relaunch}},
       {Act::Relaunch}, std::nullopt, Applying, "1.1.0", {}, ""},
  };
  return cases;
}

class StatusTransition : public ::testing::TestWithParam<TransitionCase> {};

TEST_P(StatusTransition, follows_the_table) {
  const TransitionCase& c = GetParam();
  Rig rig;
  for (const Step& step : c.before) perform(rig, step, nullptr);
  // The counts are taken after the setup steps, so only the event's pushes, logs and downloads are
  // compared.
  const std::size_t pushes_before = rig.pushes.size();
  const std::size_t logs_before = rig.logs.size();
  const int downloads_before = rig.updater.download_calls;

  std::optional<UpdateStatus> during;
  perform(rig, c.event, &during);

  EXPECT_EQ(during, c.during_download);
  // Rows that expect a mid-download status must show exactly one download; all other rows must
  // show none.
  EXPECT_EQ(rig.updater.download_calls - downloads_before, c.during_download ? 1 : 0);
  const UpdateSnapshot state = rig.state();
  EXPECT_EQ(state.status.status, c.after);
  EXPECT_EQ(state.status.version, c.version);
  // current_version is set exactly when a version is held; in Idle both are empty.
  EXPECT_EQ(state.status.current_version,
            c.version ? std::optional<std::string>(kRunning) : std::nullopt);
  // After its tasks have run, no row may leave a check marked as running.
  EXPECT_FALSE(state.checking);
  std::vector<std::string> pushed;
  for (std::size_t i = pushes_before; i < rig.pushes.size(); ++i) {
    pushed.push_back(rig.pushes[i].at("status").get<std::string>());
  }
  EXPECT_EQ(pushed, c.pushed);
  // An empty expected log means the event writes no line; otherwise it writes exactly one line,
  // and that line is last.
  if (c.log.empty()) {
    EXPECT_EQ(rig.logs.size(), logs_before);
  } else {
    ASSERT_EQ(rig.logs.size(), logs_before + 1);
    EXPECT_EQ(rig.logs.back(), c.log);
  }
  EXPECT_EQ(rig.restarts, c.restarts);
}

// Each row's name becomes its test name, so names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(Updates, StatusTransition, ::testing::ValuesIn(transition_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The startup check runs at time zero. Focus right away, or one second short of the interval,
// queues nothing; focus at exactly the interval queues a second check. The third queued answer
// stays unused.
TEST(UpdateTriggers, focus_checks_again_only_after_the_interval) {
  Rig rig;
  rig.updater.checks = {std::nullopt, std::nullopt, std::nullopt};
  rig.controller->on_startup();
  rig.run_tasks();
  ASSERT_EQ(rig.updater.check_calls, 1);

  rig.controller->on_focus();
  rig.clock.advance(kFocusCheckInterval - std::chrono::seconds(1));
  rig.controller->on_focus();
  EXPECT_TRUE(rig.tasks.empty());

  rig.clock.advance(std::chrono::seconds(1));
  rig.controller->on_focus();
  rig.run_tasks();
  EXPECT_EQ(rig.updater.check_calls, 2);
}

TEST(UpdateTriggers, focus_starts_no_check_while_one_runs_or_a_download_runs) {
  Rig rig;
  rig.updater.checks = {release("1.1.0")};
  rig.updater.downloads = {"package"};
  // 99 is never a real task count here, so if a value stays 99, its hook did not run.
  std::size_t tasks_while_checking = 99;
  std::size_t tasks_while_downloading = 99;
  rig.updater.during_check = [&] {
    rig.controller->on_focus();
    tasks_while_checking = rig.tasks.size();
  };
  rig.updater.during_download = [&](const Release&) {
    rig.controller->on_focus();
    tasks_while_downloading = rig.tasks.size();
  };
  rig.controller->on_startup();
  rig.run_tasks();
  EXPECT_EQ(tasks_while_checking, 0u);
  EXPECT_EQ(tasks_while_downloading, 0u);
  EXPECT_EQ(rig.updater.check_calls, 1);
}

// The second task runs from inside the first task's manifest request. It must find a check in
// progress and leave without calling check(), so one answer is enough and check_calls stays 1.
TEST(UpdateTriggers, two_racing_checks_run_one) {
  Rig rig;
  rig.updater.checks = {std::nullopt};
  rig.controller->on_startup();
  rig.controller->on_focus();  // no check has finished yet, so focus queues a second task
  ASSERT_EQ(rig.tasks.size(), 2u);
  // The second task starts while the first is inside its manifest request.
  rig.updater.during_check = [&] {
    auto second = std::move(rig.tasks.back());
    rig.tasks.pop_back();
    second();
  };
  rig.run_tasks();
  EXPECT_EQ(rig.updater.check_calls, 1);
  EXPECT_FALSE(rig.state().checking);
}

// The relaunch comes during the first download, with nothing held yet, so nothing is installed;
// the download then finishes and one "ready" push follows.
TEST(UpdateTriggers, relaunch_while_downloading_without_a_held_update_does_nothing) {
  Rig rig;
  rig.updater.checks = {release("1.1.0")};
  rig.updater.downloads = {"package"};
  rig.updater.during_download = [&](const Release&) { rig.controller->relaunch_to_update(); };
  rig.controller->on_startup();
  rig.run_tasks();
  EXPECT_TRUE(rig.updater.installed_versions.empty());
  ASSERT_EQ(rig.pushes.size(), 1u);
  EXPECT_EQ(rig.pushes[0].at("status"), "ready");
}

// The held 1.1.0 survives the failed 1.2.0 download, so the relaunch installs 1.1.0 and restarts
// once.
TEST(UpdateTriggers, failed_download_of_a_newer_release_relaunches_into_the_held_one) {
  Rig rig;
  perform(rig, {Act::CheckNewer, "1.1.0"}, nullptr);
  perform(rig, {Act::CheckNewer, "1.2.0", false}, nullptr);
  perform(rig, {Act::Relaunch}, nullptr);
  perform(rig, {Act::InstallSucceeds}, nullptr);
  EXPECT_EQ(rig.updater.installed_versions, std::vector<std::string>{"1.1.0"});
  EXPECT_EQ(rig.restarts, 1);
}

// With a skip reason, startup logs it once. Focus, even after twice the interval, queues no task,
// and the status stays Idle.
TEST(UpdateTriggers, a_skipped_install_logs_its_reason_once_and_never_checks) {
  Rig rig("installed under /opt/tovisk: the system's package manager updates it");
  rig.controller->on_startup();
  rig.clock.advance(kFocusCheckInterval * 2);
  rig.controller->on_focus();
  EXPECT_TRUE(rig.tasks.empty());
  EXPECT_EQ(rig.logs, std::vector<std::string>{*rig.skip_reason});
  EXPECT_EQ(rig.state().status.status, UpdateStatus::Idle);
}

// With nothing held, the pushed object carries only its status, with no version or currentVersion
// key.
TEST(UpdateStatusObject, idle_page_load_push_has_no_version_keys) {
  Rig rig;
  rig.controller->push_status();
  ASSERT_EQ(rig.pushes.size(), 1u);
  EXPECT_EQ(rig.pushes[0], nlohmann::json({{"status", "idle"}}));
}

// A version containing a quote and script-tag text must come back unchanged when the object is
// parsed as JSON. The script also returns early when the bridge d is absent.
TEST(UpdateStatusObject, script_sets_the_bridge_and_dispatches_the_event) {
  const std::string script = status_script(
      {UpdateStatus::Ready, "2.0.0\"</script><script>x()", std::string(kRunning)});
  EXPECT_NE(script.find("if(!d){return;}"), std::string::npos);
  EXPECT_NE(script.find("d.update=s;"), std::string::npos);
  EXPECT_NE(script.find("new CustomEvent(\"tovisk:desktop-update\",{detail:s})"), std::string::npos);
  const auto object = Rig::object_of(script);
  EXPECT_EQ(object.at("version"), "2.0.0\"</script><script>x()");
  EXPECT_EQ(object.at("currentVersion"), kRunning);
  EXPECT_EQ(object.at("status"), "ready");
}

struct SemverCase {
  const char* a;
  const char* b;
  int order;  // -1: a < b, 0: equal, 1: a > b
};

// Parts compare as numbers (1.10 > 1.9, 2 < 10). A pre-release ranks below its release, numeric
// identifiers compare as numbers (beta.2 < beta.11), and a numeric identifier ranks below an
// alphanumeric one. Build metadata is ignored and a leading v is accepted.
TEST(Semver, orders_versions_by_precedence) {
  const SemverCase cases[] = {
      {"1.0.0", "1.0.0", 0},          {"1.0.1", "1.0.0", 1},
      {"1.10.0", "1.9.0", 1},         {"2.0.0", "10.0.0", -1},
      {"1.0.0-alpha", "1.0.0", -1},   {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1}, {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0-beta.11", 1},         {"1.0.0+build.5", "1.0.0", 0},
      {"v1.2.3", "1.2.3", 0},
  };
  for (const auto& c : cases) {
    const auto a = parse_semver(c.a);
    const auto b = parse_semver(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    const auto order = compare(*a, *b);
    // Only the sign of compare's result is checked.
    EXPECT_EQ(order < 0 ? -1 : (order > 0 ? 1 : 0), c.order) << c.a << " vs " << c.b;
  }
}

// Refused: missing or extra parts, leading zeros, empty pre-release, build or identifiers, spaces,
// letters in numeric parts, and a leading sign.
TEST(Semver, refuses_what_is_not_a_semantic_version) {
  for (const char* bad : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0+",
                          "1.a.0", "1.0.0-al pha", " 1.0.0", "1..0", "-1.0.0", "1.0.0-a..b"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
}

struct ManifestCase {
  const char* name;
  int status;
  std::string body;
  std::string expect;  // "none", "offer <version> <url>", or "error <reason>"
};

// read_manifest answers in three ways: an error text, an empty optional for nothing newer, or the
// offered release.
TEST(UpdateManifest, reads_offers_and_refuses_bad_manifests) {
  const std::string sig = R"("signature":"c2ln")";
  // A 204 with no body means no update. A name field stands in for version and keeps its v. The
  // portable Linux entry wins over the plain Linux entry and the top-level url, while Windows
  // entries are ignored. A platform entry without a signature is an error.
  const std::vector<ManifestCase> cases = {
      {"no_content", 204, "", "none"},
      {"server_error", 500, "{}", "error manifest answered with status 500"},
      {"not_found", 404, "", "error manifest answered with status 404"},
      {"not_json", 200, "<html>", "error manifest is not JSON"},
      {"not_an_object", 200, R"(["1.2.0"])", "error manifest is not an object"},
      {"no_version", 200, R"({"url":"http://h/p",)" + sig + "}", "error manifest has no version"},
      {"version_not_text", 200, R"({"version":2,"url":"http://h/p",)" + sig + "}",
       "error manifest has no version"},
      {"version_not_semver", 200, R"({"version":"two","url":"http://h/p",)" + sig + "}",
       "error manifest version is not a semantic version"},
      {"no_url", 200, R"({"version":"1.2.0",)" + sig + "}", "error manifest has no url"},
      {"no_signature", 200, R"({"version":"1.2.0","url":"http://h/p"})",
       "error manifest has no signature"},
      {"lower_version", 200, R"({"version":"0.9.0","url":"http://h/p",)" + sig + "}", "none"},
      {"equal_version", 200, R"({"version":"1.0.0","url":"http://h/p",)" + sig + "}", "none"},
      {"prerelease_of_running", 200, R"({"version":"1.0.0-rc.1","url":"http://h/p",)" + sig + "}",
       "none"},
      {"newer_top_level", 200, R"({"version":"1.2.0","url":"http://h/p",)" + sig + "}",
       "offer 1.2.0 http://h/p"},
      {"name_instead_of_version", 200, R"({"name":"v1.3.0","url":"http://h/p",)" + sig + "}",
       "offer v1.3.0 http://h/p"},
      {"portable_platform_entry_first", 200,
       R"({"version":"1.2.0","url":"http://h/top",)" + sig +
           R"(,"platforms":{"linux-x86_64":{"url":"http://h/deb","signature":"YQ=="},)"
           R"("linux-x86_64-portable":{"url":"http://h/tgz","signature":"Yg=="}}})",
       "offer 1.2.0 http://h/tgz"},
      {"windows_entries_ignored_on_linux", 200,
       R"({"version":"1.2.0","url":"http://h/top",)" + sig +
           R"(,"platforms":{"windows-x86_64":{"url":"http://h/exe","signature":"YQ=="}}})",
       "offer 1.2.0 http://h/top"},
      {"platform_entry_without_signature", 200,
       R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"http://h/p"}}})",
       "error manifest has no signature"},
  };
  for (const auto& c : cases) {
    // Every row is read against running version 1.0.0 with the Linux keys.
    const auto result = read_manifest(c.status, c.body, kRunning, kLinuxUpdateKeys);
    std::string got;
    if (!result) {
      got = "error " + result.error();
    } else if (!*result) {
      got = "none";
    } else {
      got = "offer " + (*result)->version + " " + (*result)->url;
      EXPECT_EQ((*result)->current_version, kRunning) << c.name;
    }
    EXPECT_EQ(got, c.expect) << c.name;
  }
}

// The signed comment must name the release the manifest offers: its version and the file its
// address names. An older archive signed with the same key verifies, but names itself.
TEST(UpdateSignedRelease, the_trusted_comment_must_name_the_offered_version_and_file) {
  // The address whose last path segment the comment's file name must match.
  const std::string url = "https://h/packages/tovisk-1.2.0-linux-x86_64.tar.gz";
  struct Case {
    const char* name;
    std::string comment;
    std::string version;
    std::string url;
    std::string expect;  // "ok" or the reason
  };
  // Accepted comments have exactly four single-space fields: tovisk, the exact version, the file
  // name, and timestamp:<number>. The file must equal the address's last path segment after
  // percent-decoding, with the query dropped: %2B becomes + and ?x=1 is ignored.
  const std::vector<Case> cases = {
      {"as_release_sh_signs", "tovisk 1.2.0 tovisk-1.2.0-linux-x86_64.tar.gz timestamp:1700000000",
       "1.2.0", url, "ok"},
      {"escaped_name_in_address", "tovisk 1.2.0+b.1 tovisk-1.2.0+b.1.tar.gz timestamp:1",
       "1.2.0+b.1", "https://h/p/tovisk-1.2.0%2Bb.1.tar.gz?x=1", "ok"},
      {"older_release_offered_as_newer",
       "tovisk 1.0.0 tovisk-1.0.0-linux-x86_64.tar.gz timestamp:1690000000", "1.2.0",
       "https://h/packages/tovisk-1.0.0-linux-x86_64.tar.gz",
       "signed for version 1.0.0, not 1.2.0"},
      {"older_release_renamed", "tovisk 1.0.0 tovisk-1.0.0-linux-x86_64.tar.gz timestamp:1",
       "1.2.0", url, "signed for version 1.0.0, not 1.2.0"},
      {"another_file", "tovisk 1.2.0 tovisk-1.2.0-linux-aarch64.tar.gz timestamp:1", "1.2.0", url,
       "signed for tovisk-1.2.0-linux-aarch64.tar.gz, not the file the manifest names"},
      {"address_names_a_folder", "tovisk 1.2.0 tovisk-1.2.0-linux-x86_64.tar.gz timestamp:1",
       "1.2.0", "https://h/packages/",
       "signed for tovisk-1.2.0-linux-x86_64.tar.gz, not the file the manifest names"},
      {"name_in_the_query_only", "tovisk 1.2.0 tovisk-1.2.0-linux-x86_64.tar.gz timestamp:1",
       "1.2.0", "https://h/get?f=tovisk-1.2.0-linux-x86_64.tar.gz",
       "signed for tovisk-1.2.0-linux-x86_64.tar.gz, not the file the manifest names"},
      {"version_prefix", "tovisk 1.2.0 tovisk-1.2.0-linux-x86_64.tar.gz timestamp:1", "1.2.0-rc.1",
       url, "signed for version 1.2.0, not 1.2.0-rc.1"},
      {"minisign_default_comment", "timestamp:1700000000\tfile:tovisk-1.2.0-linux-x86_64.tar.gz",
       "1.2.0", url, "trusted comment names no tovisk release"},
      {"old_test_comment", "tovisk release", "1.2.0", url,
       "trusted comment names no tovisk release"},
      {"no_time_stamp", "tovisk 1.2.0 tovisk-1.2.0-linux-x86_64.tar.gz", "1.2.0", url,
       "trusted comment names no tovisk release"},
      {"time_stamp_not_a_number", "tovisk 1.2.0 tovisk-1.2.0-linux-x86_64.tar.gz timestamp:x",
       "1.2.0", url, "trusted comment names no tovisk release"},
      {"extra_field", "tovisk 1.2.0 tovisk-1.2.0-linux-x86_64.tar.gz timestamp:1 more", "1.2.0",
       url, "trusted comment names no tovisk release"},
      {"double_space", "tovisk  1.2.0 tovisk-1.2.0-linux-x86_64.tar.gz timestamp:1", "1.2.0", url,
       "trusted comment names no tovisk release"},
      {"another_product", "other 1.2.0 tovisk-1.2.0-linux-x86_64.tar.gz timestamp:1", "1.2.0", url,
       "trusted comment names no tovisk release"},
  };
  for (const auto& c : cases) {
    Release release;
    release.version = c.version;
    release.url = c.url;
    // Only the release's version and url are set, since the check compares the comment against
    // those two.
    const auto checked = check_signed_release(c.comment, release);
    EXPECT_EQ(checked ? std::string("ok") : checked.error(), c.expect) << c.name;
  }
}

// /usr/lib/tovisk, /opt/tovisk and folders below them count, with .. resolved first. Similar
// names, or the same path below another root, do not count.
TEST(UpdateInstallKind, system_package_folders_are_left_to_the_package_manager) {
  const std::pair<const char*, bool> cases[] = {
      {"/usr/lib/tovisk", true},       {"/opt/tovisk", true},
      {"/opt/tovisk/bin", true},       {"/usr/lib/tovisk/../tovisk", true},
      {"/opt/tovisk-0.1.0", false},    {"/usr/lib/toviskx", false},
      {"/home/u/tovisk-0.1.0", false}, {"/tmp/opt/tovisk", false},
  };
  // Only whether a reason is returned is checked, not its text.
  for (const auto& [dir, system] : cases) {
    EXPECT_EQ(system_install_reason(dir).has_value(), system) << dir;
  }
}

}  // namespace
}  // namespace tovisk::update

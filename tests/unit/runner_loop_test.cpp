// The runner thread against scripted connections: each attempt's reasons, the connection loop's
// ticks, heartbeats, frames and queue, and the outer loop's logging and waiting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <mutex>
#include <thread>
#include <variant>

#include "runner/client/channel.h"
#include "runner/client/messages.h"
#include "runner/client/token_file.h"
#include "runner_fakes.h"
#include "util/files.h"

namespace {

using namespace std::chrono_literals;
using namespace tovisk::runner;
using namespace tovisk::runner::testing;
using tovisk::net::WsConnectError;
using tovisk::net::WsConnectFailure;
using tovisk::net::WsEventKind;

using Script = std::deque<ScriptedConnection::Step>;

// What the fake connector does for one connect call: fail with the error, or hand back a scripted
// connection over the fixture's shared wire.
struct Outcome {
  std::variant<WsConnectError, Script> result;
  std::function<void()> before;  // runs inside the connector, before it returns
};

// Each test gets a token "tok" in a fresh folder, a fake connector fed from outcomes, a clock that
// moves only when a step moves it, and a sleeper that blocks until released; single attempts run
// on the test thread, the outer loop on runner.
class RunnerLoop : public ::testing::Test {
 protected:
  RunnerLoop() { EXPECT_TRUE(write_runner_token(app.path(), "tok")); }

  // The sleeper is opened first so a runner blocked in a sleep can return; assigning an empty
  // jthread then requests stop and joins. In the other order the join would wait forever on a
  // closed gate.
  ~RunnerLoop() override {
    sleeper.open();
    runner = std::jthread();
  }

  RunnerFacilities facilities() {
    RunnerFacilities f;
    f.app_data_dir = [this] { return app_dir; };
    f.api_base = [this] { return api_base; };
    f.channel_url = [](std::string_view base,
                       std::string_view token) -> std::optional<std::string> {
      if (!base.starts_with("http://")) return std::nullopt;
      return "ws://" + std::string(base.substr(7)) + "/runner/ws?token=" + std::string(token);
    };
    f.set_tooltip = [this](std::string_view text) { tooltips.emplace_back(text); };
    f.operations = operations;
    f.picked_folders = picked;
    // Every url and the attempt's abandon check are recorded under mutex, since outer-loop tests
    // read urls from the test thread while the runner thread connects. With no outcome left the
    // connect fails with "no script", which maps to ConnectFailed.
    f.connect = [this](const std::string& url, const tovisk::net::WsConnectOptions& options)
        -> std::expected<std::unique_ptr<tovisk::net::WebSocketConnection>, WsConnectError> {
      std::unique_lock lock(mutex);
      urls.push_back(url);
      abandon = options.abandon;
      if (outcomes.empty()) {
        return std::unexpected(WsConnectError{WsConnectFailure::Failed, 0, "no script"});
      }
      Outcome next = std::move(outcomes.front());
      outcomes.pop_front();
      // The lock is dropped before the step's callback runs, so a callback may change state or
      // call abandon without holding it.
      lock.unlock();
      if (next.before) next.before();
      if (auto* error = std::get_if<WsConnectError>(&next.result)) return std::unexpected(*error);
      // Every connection records into the same wire, so a test inspects wire after the attempt;
      // tests that need a clean record reset it between attempts.
      return std::make_unique<ScriptedConnection>(std::move(std::get<Script>(next.result)), wire);
    };
    f.clock = &clock;
    f.sleep = [this](std::chrono::milliseconds d) { sleeper.sleep(d); };
    f.log = [this](std::string_view text) { journal.add("log:" + std::string(text)); };
    // Work runs inline on the runner thread, so whatever a worker posts is queued before the next
    // read.
    f.start_worker = [](std::function<void()> work) { work(); };
    return with_defaults(std::move(f));
  }

  // Queues one scripted connection and runs a single attempt against the current generation. A
  // default std::stop_token never reports a stop request.
  EndReason attempt(Script script) {
    outcomes.push_back({std::move(script), {}});
    const RunnerFacilities f = facilities();
    return run_attempt(state, f, state.generation.load(), std::stop_token());
  }

  EndReason attempt_failing(WsConnectError error) {
    outcomes.push_back({error, {}});
    const RunnerFacilities f = facilities();
    return run_attempt(state, f, state.generation.load(), std::stop_token());
  }

  // The outer loop runs on its own thread with facilities built now; outcomes, urls and the
  // sleeper are reached through this, so tests keep feeding them while it runs.
  void start_runner() {
    runner = std::jthread(
        [this, f = facilities()](std::stop_token stop) { run_runner(state, f, std::move(stop)); });
  }

  // An engine start in a folder the user picked, which therefore reaches the worker.
  std::string engine_start(std::string_view request_id = "") const {
    // cwd is the folder remembered in picked, so the start passes the folder check and reaches
    // operations.start_engine.
    nlohmann::json message = {{"op", "engine_start"}, {"args", {{"cwd", app.path().string()}}}};
    if (!request_id.empty()) message["requestId"] = request_id;
    return message.dump();
  }

  TempDir app;
  std::optional<std::filesystem::path> app_dir = app.path();
  std::shared_ptr<PickedFolders> picked = [this] {
    auto folders = std::make_shared<PickedFolders>(std::filesystem::path());
    folders->remember(app.path());
    return folders;
  }();
  std::string api_base = "http://svc.test/_api";
  RunnerState state;
  RunnerOperations operations;
  SteppedClock clock;
  Journal journal;
  GatedSleeper sleeper{journal};
  Wire wire;
  std::mutex mutex;
  std::deque<Outcome> outcomes;
  std::vector<std::string> urls;
  std::function<bool()> abandon;
  std::vector<std::string> tooltips;
  std::jthread runner;  // last: stopped and joined first
};

// Attempt endings before the connection loop.

TEST_F(RunnerLoop, AttemptEndsBeforeConnectingWithoutItsPrerequisites) {
  app_dir.reset();
  EXPECT_EQ(attempt({}), EndReason::NoAppDir);
  app_dir = app.path();

  // Both a missing file and a token of whitespace alone end the attempt with NoToken.
  delete_runner_token(app.path());
  EXPECT_EQ(attempt({}), EndReason::NoToken);
  ASSERT_TRUE(write_runner_token(app.path(), " \n"));
  EXPECT_EQ(attempt({}), EndReason::NoToken);

  ASSERT_TRUE(write_runner_token(app.path(), "tok"));
  // channel_url refuses a non-http base, so the attempt ends with BadApiUrl and connect is never
  // called.
  api_base = "ftp://svc.test/_api";
  EXPECT_EQ(attempt({}), EndReason::BadApiUrl);
  EXPECT_TRUE(urls.empty());
}

TEST_F(RunnerLoop, ConnectsWithTheTokenReadFromDiskTrimmed) {
  // The leading spaces and trailing newline are trimmed before the token goes into the url.
  ASSERT_TRUE(write_runner_token(app.path(), "  fresh-token\n"));
  attempt({});
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_EQ(urls[0], "ws://svc.test/_api/runner/ws?token=fresh-token");
}

TEST_F(RunnerLoop, ConnectionFailuresMapToTheirReasons) {
  // Only a rejection with 401 or 403 means signed out and deletes the token; any other status,
  // even 200, is ConnectFailed and keeps it, while Abandoned asks for a reconnect.
  const struct {
    WsConnectError error;
    EndReason reason;
    bool token_kept;
  } cases[] = {
      {{WsConnectFailure::Unreachable, 0, "connect"}, EndReason::Unreachable, true},
      {{WsConnectFailure::Rejected, 401, ""}, EndReason::SignedOut, false},
      {{WsConnectFailure::Rejected, 403, ""}, EndReason::SignedOut, false},
      {{WsConnectFailure::Rejected, 500, ""}, EndReason::ConnectFailed, true},
      {{WsConnectFailure::Rejected, 404, ""}, EndReason::ConnectFailed, true},
      {{WsConnectFailure::Rejected, 200, ""}, EndReason::ConnectFailed, true},
      {{WsConnectFailure::Failed, 0, "tls"}, EndReason::ConnectFailed, true},
      {{WsConnectFailure::Abandoned, 0, ""}, EndReason::Reconnect, true},
  };
  for (const auto& c : cases) {
    // Rewritten each round because the 401 and 403 cases delete it.
    ASSERT_TRUE(write_runner_token(app.path(), "tok"));
    EXPECT_EQ(attempt_failing(c.error), c.reason) << c.error.status << " " << c.error.detail;
    EXPECT_EQ(std::filesystem::exists(runner_token_path(app.path())), c.token_kept)
        << c.error.status;
  }
}

TEST_F(RunnerLoop, ReasonTexts) {
  const std::pair<EndReason, std::string_view> texts[] = {
      {EndReason::NoAppDir, "no app dir"},
      {EndReason::NoToken, "no token"},
      {EndReason::BadApiUrl, "bad api url"},
      {EndReason::SignedOut,
       "This computer isn't signed in for builds. Open Tovisk and connect this computer again."},
      {EndReason::Unreachable, "Couldn't reach Tovisk from this computer."},
      {EndReason::ConnectFailed, "Couldn't connect this computer."},
      {EndReason::Reconnect, "reconnect"},
      {EndReason::ReadFailed, "read failed"},
      {EndReason::SendFailed, "send failed"},
      {EndReason::Closed, "closed"},
  };
  for (const auto& [reason, text] : texts) EXPECT_EQ(reason_text(reason), text);
}

// The abandon check handed to connect compares the current generation with the one the attempt was
// started for.
TEST_F(RunnerLoop, TheAbandonCheckFollowsTheGeneration) {
  attempt_failing({WsConnectFailure::Unreachable, 0, ""});
  ASSERT_TRUE(abandon);
  // The attempt above belonged to the generation of that moment.
  const RunnerFacilities f = facilities();
  // Runs inside the connector: false before the bump, true after it, within the same attempt.
  outcomes.push_back({WsConnectError{WsConnectFailure::Unreachable, 0, ""}, [this] {
                        EXPECT_FALSE(abandon());
                        state.generation.fetch_add(1);
                        EXPECT_TRUE(abandon());
                      }});
  run_attempt(state, f, state.generation.load(), std::stop_token());
}

TEST_F(RunnerLoop, AGenerationChangeDuringTheOpeningEndsWithReconnect) {
  // The generation moves inside connect, before any read, so the attempt ends with Reconnect
  // without answering the text or setting the tooltip.
  outcomes.push_back({Script{frame(WsEventKind::Text, R"({"requestId":"r","op":"x"})")},
                      [this] { state.generation.fetch_add(1); }});
  const RunnerFacilities f = facilities();
  EXPECT_EQ(run_attempt(state, f, state.generation.load(), std::stop_token()),
            EndReason::Reconnect);
  EXPECT_TRUE(wire.sent.empty());
  EXPECT_TRUE(tooltips.empty());
}

// The connection loop.

TEST_F(RunnerLoop, HeartbeatAfterFifteenIdleSecondsOnly) {
  // Each step first checks what the previous ticks sent, then moves the clock.
  const auto sent_so_far = [&](std::size_t n, std::chrono::milliseconds advance) {
    return idle([&, n, advance] {
      EXPECT_EQ(wire.sent.size(), n) << "at " << clock.now().time_since_epoch().count();
      clock.advance(advance);
    });
  };
  // The steps put the clock at 14 s, 14.999 s and then 15 s, whose tick sends the first heartbeat;
  // then 29.999 s twice and 30 s, whose tick sends the second. The script then ends, so the read
  // fails.
  EXPECT_EQ(attempt({
                sent_so_far(0, 14s),
                sent_so_far(0, 999ms),
                sent_so_far(0, 1ms),  // 15 s: this tick sends one
                sent_so_far(1, 14999ms),
                sent_so_far(1, 0ms),
                sent_so_far(1, 1ms),  // 15 s after the last one
                sent_so_far(2, 0ms),
            }),
            EndReason::ReadFailed);
  EXPECT_EQ(wire.sent,
            (std::vector<std::string>{std::string(kHeartbeatText), std::string(kHeartbeatText)}));
}

// The first heartbeat falls due at 15 s and its send moves the clock to 18 s; the next is due at
// 30 s, not 33 s, so the tick at 30 s sends it and the tick at 33 s does not.
TEST_F(RunnerLoop, TheNextHeartbeatIsDueFifteenSecondsAfterTheLastFellDueHoweverLongItsSendTook) {
  wire.on_send = [&] { clock.advance(3s); };
  EXPECT_EQ(attempt({
                idle([&] { clock.advance(15s); }),  // due at 15 s; its send ends at 18 s
                idle([&] { clock.advance(12s); }),  // 30 s: the next is due
                idle(),
            }),
            EndReason::ReadFailed);
  EXPECT_EQ(wire.sent.size(), 2u);
}

// The clock moves 80 s, but frames are not idle ticks, so nothing is sent.
TEST_F(RunnerLoop, NoHeartbeatWhileFramesKeepArriving) {
  EXPECT_EQ(attempt({
                frame(WsEventKind::Text, "5", [&] { clock.advance(20s); }),
                frame(WsEventKind::Ping, "p", [&] { clock.advance(20s); }),
                frame(WsEventKind::Pong, "p", [&] { clock.advance(20s); }),
                frame(WsEventKind::Binary, "b", [&] { clock.advance(20s); }),
            }),
            EndReason::ReadFailed);
  EXPECT_TRUE(wire.sent.empty());

  // The first idle tick after them sends it.
  wire = Wire{};
  EXPECT_EQ(attempt({frame(WsEventKind::Text, "5", [&] { clock.advance(20s); }), idle()}),
            EndReason::ReadFailed);
  EXPECT_EQ(wire.sent, std::vector<std::string>{std::string(kHeartbeatText)});
}

// The failed heartbeat send does not end the connection: it goes on to the close frame, so the
// reason is Closed, not SendFailed.
TEST_F(RunnerLoop, AFailedHeartbeatIsIgnored) {
  wire.fail_sends_from = 1;
  EXPECT_EQ(attempt({idle([&] { clock.advance(15s); }), frame(WsEventKind::Close)}),
            EndReason::Closed);
  EXPECT_EQ(wire.sent.size(), 1u);
}

// Trace: opening "Tovisk", first idle "Tovisk", the second idle sees busy set by its step and
// shows "Building", the text and the wake set nothing, the next idle "Building", the last sees
// busy cleared and shows "Tovisk".
TEST_F(RunnerLoop, TooltipOnOpeningAndOnEveryIdleTick) {
  EXPECT_EQ(attempt({
                idle(),
                idle([&] { state.engines_busy = true; }),
                frame(WsEventKind::Text, "5"),
                frame(WsEventKind::Woken),
                idle(),
                idle([&] { state.engines_busy = false; }),
            }),
            EndReason::ReadFailed);
  EXPECT_EQ(tooltips,
            (std::vector<std::string>{"Tovisk", "Tovisk", "Building", "Building", "Tovisk"}));
}

TEST_F(RunnerLoop, FramesEndTheConnectionOrAreIgnored) {
  const struct {
    WsEventKind kind;
    EndReason reason;
  } cases[] = {
      {WsEventKind::Close, EndReason::Closed},
      {WsEventKind::Failed, EndReason::ReadFailed},
  };
  for (const auto& c : cases) {
    wire = Wire{};
    // Ping, pong and binary frames are ignored; only the closing or failing frame decides the
    // reason.
    EXPECT_EQ(attempt({frame(WsEventKind::Ping, "x"), frame(WsEventKind::Pong, "y"),
                       frame(WsEventKind::Binary, "z"), frame(c.kind)}),
              c.reason);
    // Pings are answered by the WebSocket client; the runner sends nothing of its own.
    EXPECT_TRUE(wire.sent.empty());
  }
}

TEST_F(RunnerLoop, RepliesGoOutAtOnceAndAFailedReplyEndsTheConnection) {
  // "nope" is not a request the runner knows, so it answers with kIgnoredRequestText straight
  // away.
  EXPECT_EQ(attempt({frame(WsEventKind::Text, "nope"), frame(WsEventKind::Close)}),
            EndReason::Closed);
  EXPECT_EQ(wire.sent, std::vector<std::string>{std::string(kIgnoredRequestText)});

  // The first send fails, so the reply to "nope" ends the connection before the close frame is
  // read.
  wire = Wire{.sent = {}, .fail_sends_from = 1, .wakes = 0, .on_send = {}};
  EXPECT_EQ(attempt({frame(WsEventKind::Text, "nope"), frame(WsEventKind::Close)}),
            EndReason::SendFailed);
}

TEST_F(RunnerLoop, TheGenerationIsCheckedOnEveryPassWhateverEndedTheRead) {
  const std::function<void()> bump = [&] { state.generation.fetch_add(1); };
  const WsEventKind kinds[] = {WsEventKind::Timeout, WsEventKind::Text, WsEventKind::Ping,
                               WsEventKind::Pong, WsEventKind::Binary, WsEventKind::Woken};
  for (const WsEventKind kind : kinds) {
    // The bump runs before the first read returns, so whatever kind ended that read, the pass sees
    // the new generation and ends with Reconnect before reaching the close frame.
    EXPECT_EQ(attempt({frame(kind, "5", bump), frame(WsEventKind::Close)}), EndReason::Reconnect)
        << static_cast<int>(kind);
  }
}

// Regression: a pass woken by a post skipped the generation check and never ended a tick, so
// while an engine's output kept waking the runner an enrollment waited for seconds and no
// heartbeat went out.
TEST_F(RunnerLoop, AStreamOfWakesHoldsUpNeitherAnEnrollmentNorTheHeartbeat) {
  Script wakes;
  // Wakes every 60 ms for 18 s: ticks still end every 100 to 120 ms and count as idle.
  for (int i = 0; i < 300; ++i) {
    // 300 wakes of 60 ms cover 18 s; a tick ends on every second wake, at 120 ms, giving 150 idle
    // ticks, each setting the tooltip. The heartbeat due at 15 s goes out once; the next, due at
    // 30 s, is never reached.
    wakes.push_back(frame(WsEventKind::Woken, "", [&] { clock.advance(60ms); }));
  }
  wakes.push_back(frame(WsEventKind::Close));
  EXPECT_EQ(attempt(std::move(wakes)), EndReason::Closed);
  EXPECT_EQ(wire.sent, std::vector<std::string>{std::string(kHeartbeatText)});
  EXPECT_EQ(tooltips.size(), 1u + 150u);  // on opening, then once per idle tick

  // Wakes inside a tick that has not run out are not idle ticks.
  wire = Wire{};
  tooltips.clear();
  // Only the first wake comes after the clock has moved 20 s, so it is the one idle tick: one
  // heartbeat and one tooltip beside the opening one. The text moves the clock too, but is not
  // idle, and the later wakes come with no time passed.
  EXPECT_EQ(attempt({frame(WsEventKind::Woken, "", [&] { clock.advance(20s); }),
                     frame(WsEventKind::Text, "5", [&] { clock.advance(20s); }),
                     frame(WsEventKind::Woken), frame(WsEventKind::Woken),
                     frame(WsEventKind::Close)}),
            EndReason::Closed);
  EXPECT_EQ(wire.sent, std::vector<std::string>{std::string(kHeartbeatText)});
  EXPECT_EQ(tooltips.size(), 2u);
}

// A long burst to a slow service is cut short by an enrollment; the rest would be dropped with
// the connection anyway.
TEST_F(RunnerLoop, AnEnrollmentDuringABurstEndsItAtTheNextText) {
  // The worker posts five lines; the send hook raises the generation once two have gone out, so
  // draining stops there with Reconnect.
  operations.start_engine = [&](EngineStartJob job) {
    for (int i = 0; i < 5; ++i) job.outbox.post(engine_out_message("e1", std::to_string(i)));
  };
  wire.on_send = [&] {
    if (wire.sent.size() == 2) state.generation.fetch_add(1);
  };
  EXPECT_EQ(attempt({frame(WsEventKind::Text, engine_start()), idle(),
                     frame(WsEventKind::Close)}),
            EndReason::Reconnect);
  EXPECT_EQ(wire.sent.size(), 2u);
}

TEST_F(RunnerLoop, AStopRequestEndsTheConnectionLikeAReconnect) {
  // The stop is requested inside the first read, so the attempt ends with Reconnect before the
  // close frame.
  std::stop_source stop;
  outcomes.push_back({Script{idle([&] { stop.request_stop(); }), frame(WsEventKind::Close)}, {}});
  const RunnerFacilities f = facilities();
  EXPECT_EQ(run_attempt(state, f, state.generation.load(), stop.get_token()), EndReason::Reconnect);
}

TEST_F(RunnerLoop, WorkersPostThroughTheQueueInOrderAndWakeTheRunner) {
  // A copy of the worker's outbox, kept to post after its connection has ended.
  Outbox kept;
  operations.start_engine = [&](EngineStartJob job) {
    job.outbox.post(engine_out_message("e1", "one"));
    job.outbox.post(engine_out_message("e1", "two"));
    kept = job.outbox;
  };
  EXPECT_EQ(attempt({frame(WsEventKind::Text, engine_start("s")),
                     frame(WsEventKind::Woken),
                     frame(WsEventKind::Text, R"({"op":"engine_status","requestId":"q"})"),
                     frame(WsEventKind::Close)}),
            EndReason::Closed);
  // Both posted lines go out in order, followed by the reply to the status request; wakes counts
  // one per post.
  EXPECT_EQ(wire.sent,
            (std::vector<std::string>{
                R"({"engineId":"e1","line":"one","type":"engine_out"})",
                R"({"engineId":"e1","line":"two","type":"engine_out"})",
                R"({"error":"Pick a folder first.","ok":false,"requestId":"q","type":"result"})",
            }));
  EXPECT_EQ(wire.wakes, 2);

  // After the connection ended, what the worker posts is discarded: the next connection never
  // sees it, and the old connection is never woken.
  Wire next;
  // The old wire moves to next, so its wake count can still be checked while the new attempt
  // records into a fresh wire.
  std::swap(wire, next);
  kept.post(engine_out_message("e1", "late"));
  EXPECT_EQ(attempt({idle(), frame(WsEventKind::Close)}), EndReason::Closed);
  EXPECT_TRUE(wire.sent.empty());
  EXPECT_EQ(next.wakes, 2);
}

TEST_F(RunnerLoop, ASendFailureWhileDrainingEndsTheConnection) {
  // The posted "{}" is drained after the idle tick, and its first send fails.
  operations.start_engine = [&](EngineStartJob job) { job.outbox.post("{}"); };
  wire.fail_sends_from = 1;
  EXPECT_EQ(attempt({frame(WsEventKind::Text, engine_start()), idle(),
                     frame(WsEventKind::Close)}),
            EndReason::SendFailed);
}

// The outer loop.

TEST_F(RunnerLoop, EachLoggedEndingIsFollowedByTenWaitsOfHalfASecond) {
  // With no token every attempt fails at once; with the sleeper open the loop runs freely. Entries
  // at 0, 11 and 22 are logs, each followed by ten 500 ms sleeps; more may follow before the stop
  // is seen.
  delete_runner_token(app.path());
  sleeper.open();
  start_runner();
  ASSERT_TRUE(journal.wait_for("log:no token", 3));
  // Stops and joins the runner before the journal is read.
  runner = std::jthread();
  const auto entries = journal.entries();
  ASSERT_GE(entries.size(), 23u);
  for (std::size_t round = 0; round < 2; ++round) {
    EXPECT_EQ(entries[round * 11], "log:no token");
    for (std::size_t i = 1; i <= 10; ++i) EXPECT_EQ(entries[round * 11 + i], "sleep:500");
  }
  EXPECT_EQ(entries[22], "log:no token");
}

TEST_F(RunnerLoop, AnEnrollmentCutsTheWaitShortAtTheNextStep) {
  delete_runner_token(app.path());
  start_runner();
  // The first two sleeps are released; the third is held while the generation is raised.
  for (std::size_t step = 1; step < 3; ++step) {
    ASSERT_TRUE(sleeper.wait_calls(step));
    sleeper.release();
  }
  ASSERT_TRUE(sleeper.wait_calls(3));
  state.generation.fetch_add(1);  // what an enrollment does
  // The released third sleep sees the new generation, so instead of seven more waits a new attempt
  // starts and logs again.
  sleeper.release();
  ASSERT_TRUE(journal.wait_for("log:no token", 2));
  ASSERT_TRUE(sleeper.wait_calls(4));
  EXPECT_EQ(journal.entries(),
            (std::vector<std::string>{"log:no token", "sleep:500", "sleep:500", "sleep:500",
                                      "log:no token", "sleep:500"}));
}

TEST_F(RunnerLoop, AReconnectIsNotLoggedAndNotWaitedFor) {
  // An abandoned connect and a connection that ends on a generation change are neither logged nor
  // waited for; only the third connect, Unreachable, is logged and followed by a sleep.
  outcomes.push_back({WsConnectError{WsConnectFailure::Abandoned, 0, ""}, {}});
  outcomes.push_back(
      {Script{frame(WsEventKind::Text, "5", [&] { state.generation.fetch_add(1); })}, {}});
  outcomes.push_back({WsConnectError{WsConnectFailure::Unreachable, 0, ""}, {}});
  start_runner();
  ASSERT_TRUE(sleeper.wait_calls(1));
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{
                                   "log:Couldn't reach Tovisk from this computer.", "sleep:500"}));
  // Locked because urls is written by the runner thread inside connect.
  std::lock_guard lock(mutex);
  EXPECT_EQ(urls.size(), 3u);
}

TEST_F(RunnerLoop, EveryAttemptReadsTheTokenAfresh) {
  outcomes.push_back({WsConnectError{WsConnectFailure::Unreachable, 0, ""}, {}});
  start_runner();
  ASSERT_TRUE(sleeper.wait_calls(1));
  // The token changes while the runner waits; after ten released sleeps the next attempt reads it
  // anew. That attempt finds no outcome, fails, and begins the eleventh sleep.
  ASSERT_TRUE(write_runner_token(app.path(), "second"));
  sleeper.release(10);
  ASSERT_TRUE(sleeper.wait_calls(11));
  std::lock_guard lock(mutex);
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[0], "ws://svc.test/_api/runner/ws?token=tok");
  EXPECT_EQ(urls[1], "ws://svc.test/_api/runner/ws?token=second");
}

TEST_F(RunnerLoop, ARejectedTokenIsDeletedAndLaterAttemptsHaveNoToken) {
  // The 403 deletes the token before the first sleep; after the ten waits the next attempt logs no
  // token.
  outcomes.push_back({WsConnectError{WsConnectFailure::Rejected, 403, ""}, {}});
  start_runner();
  ASSERT_TRUE(sleeper.wait_calls(1));
  EXPECT_FALSE(std::filesystem::exists(runner_token_path(app.path())));
  sleeper.release(10);
  ASSERT_TRUE(journal.wait_for("log:no token"));
  EXPECT_EQ(
      journal.entries().front(),
      "log:This computer isn't signed in for builds. Open Tovisk and connect this computer again.");
}

// The real logger writes one line to standard error.
TEST(RunnerLog, DefaultLoggerWritesTheRunnerLine) {
  TempDir dir;
  const auto file = dir.path() / "stderr";
  // Standard error is pointed at a file for the one call, then restored from the saved descriptor
  // before the check.
  const int saved = ::dup(STDERR_FILENO);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, STDERR_FILENO);
  // With no log set, with_defaults supplies a logger that prefixes "tovisk runner: " and ends the
  // line.
  with_defaults({}).log("no token");
  ::dup2(saved, STDERR_FILENO);
  ::close(fd);
  ::close(saved);
  EXPECT_EQ(tovisk::files::read_all(file).value(), "tovisk runner: no token\n");
}

}  // namespace

// The runner against the stand-in service over real sockets on 127.0.0.1: the channel address,
// the opening handshake, replies, control frames, heartbeats, the outgoing queue, and every way a
// connection ends.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "runner/client/messages.h"
#include "runner/client/token_file.h"
#include "runner_stand_in.h"
#include "util/files.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using namespace tovisk::runner;
using namespace tovisk::runner::testing;

class RunnerChannel : public ::testing::Test {
 protected:
  // Enrolls with a token the service accepts and waits for the connection to open.
  std::uint64_t connect(const std::string& token_text = "") {
    const std::string token =
        service.issue_token(token_text.empty() ? std::nullopt : std::optional(token_text));
    // Taking the sequence number before enrolling makes the wait match only an open event caused
    // by this enrollment.
    const auto since = service.last_seq();
    EXPECT_TRUE(runner_enroll(runner.link(), token).has_value());
    const json open = service.wait("open", since);
    EXPECT_FALSE(open.is_null());
    // Returns 0 when no open event came; the failed expectation above has already been recorded.
    return open.is_null() ? 0 : open.at("connection").get<std::uint64_t>();
  }

  // Sends `text` and returns the next message the runner sends on that connection. A message
  // that gets no reply is followed by a marker request, so the answer then is the marker's.
  std::string exchange(std::uint64_t connection, const std::string& text) {
    const auto since = service.last_seq();
    EXPECT_TRUE(service.send(text));
    const json reply = service.wait("message", since, connection);
    // The placeholder makes a missing reply fail the caller's comparison with a readable value
    // instead of throwing on a null.
    return reply.is_null() ? "<nothing>" : reply.at("text").get<std::string>();
  }

  // An engine start in a folder the user picked, which therefore reaches the worker.
  std::string engine_start(const std::string& request_id = "") const {
    // `cwd` is the runner's app folder, so the request gets past the folder check and reaches the
    // worker.
    json message = {{"op", "engine_start"}, {"args", {{"cwd", runner.app_dir().string()}}}};
    if (!request_id.empty()) message["requestId"] = request_id;
    return message.dump();
  }

  // The marker carries no `cwd`, so its reply is always "Pick a folder first."; when that reply is
  // the first message after an earlier request, the earlier request got no reply.
  static constexpr const char* kMarker = R"({"requestId":"marker","op":"marker"})";
  static constexpr const char* kMarkerReply =
      R"({"error":"Pick a folder first.","ok":false,"requestId":"marker","type":"result"})";

  StandIn service;
  LiveRunner runner{service};
};

TEST_F(RunnerChannel, ConnectsWithTheTokenInTheQueryAndOnlyTheStandardHeaders) {
  const auto since = service.last_seq();
  connect("tok-1");
  const json attempt = service.wait("attempt", since);
  ASSERT_FALSE(attempt.is_null());
  EXPECT_EQ(attempt.at("method"), "GET");
  EXPECT_EQ(attempt.at("target"), "/_api/runner/ws?token=tok-1");
  EXPECT_EQ(attempt.at("version"), "HTTP/1.1");
  EXPECT_EQ(attempt.at("answer"), 101);
  std::set<std::string> names;
  for (const auto& header : attempt.at("headers")) {
    std::string name = header.at(0).get<std::string>();
    // Header names are compared lowercased because HTTP header names are case-insensitive.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.insert(name);
    if (name == "host") {
      EXPECT_EQ(header.at(1), "127.0.0.1:" + std::to_string(service.port()));
    }
  }
  // Set equality, so any extra header the runner added, or any of these it left out, fails the
  // test.
  EXPECT_EQ(names, (std::set<std::string>{"host", "upgrade", "connection", "sec-websocket-key",
                                          "sec-websocket-version"}));
  // The runner names itself once its side of the handshake is done, which may come after the
  // service has recorded the connection.
  ASSERT_TRUE(runner.wait_tooltips(0, 1));
  EXPECT_EQ(runner.tooltips().front(), "Tovisk");
}

TEST_F(RunnerChannel, TheTokenIsFormEncodedInTheAddress) {
  const auto since = service.last_seq();
  // Form encoding traced: space becomes +, + becomes %2B, / becomes %2F, the two UTF-8 bytes C3 A9
  // of é become %C3%A9, and &, = and ? become %26, %3D and %3F.
  connect("a b+c/\xc3\xa9&=?");
  const json attempt = service.wait("attempt", since);
  EXPECT_EQ(attempt.at("target"), "/_api/runner/ws?token=a+b%2Bc%2F%C3%A9%26%3D%3F");
  EXPECT_EQ(attempt.at("token"), "a b+c/\xc3\xa9&=?");
  EXPECT_EQ(attempt.at("answer"), 101);
}

TEST_F(RunnerChannel, TrailingSlashesOfTheApiBaseAreDropped) {
  // Two trailing slashes on the base must still give a target with a single slash before
  // `runner/ws`.
  runner.set_api_base(service.api_base() + "//");
  const auto since = service.last_seq();
  connect("tok");
  EXPECT_EQ(service.wait("attempt", since).at("target"), "/_api/runner/ws?token=tok");
}

TEST_F(RunnerChannel, StartUpConnectsWhenATokenFileExists) {
  // Surrounding spaces and a newline are written on purpose; the connection opening shows that the
  // runner trims them before using the token.
  ASSERT_TRUE(write_runner_token(runner.app_dir(), "  " + service.issue_token() + "\n"));
  const auto since = service.last_seq();
  runner.link().start_if_enrolled();
  EXPECT_FALSE(service.wait("open", since).is_null());
}

TEST_F(RunnerChannel, RepliesToRequestsOverTheWire) {
  const auto id = connect();
  const std::string dir = runner.app_dir().string();
  const struct {
    std::string request;
    std::string reply;
  } cases[] = {
      {"not json", R"({"error":"That request was ignored.","ok":false,"type":"result"})"},
      {R"({"requestId":"r1","op":"frobnicate"})",
       R"({"error":"Pick a folder first.","ok":false,"requestId":"r1","type":"result"})"},
      {R"({"requestId":"r2","op":"frobnicate","cwd":")" + dir + R"("})",
       R"({"error":"That action isn't available.","ok":false,"requestId":"r2","type":"result"})"},
      {R"({"requestId":"r3","op":"git_head","cwd":")" + dir + R"(/missing"})",
       R"({"error":"That folder isn't available.","ok":false,"requestId":"r3","type":"result"})"},
      {R"({"requestId":"r4","op":"git_head","cwd":")" + dir + R"("})",
       R"({"error":"That action isn't available.","ok":false,"requestId":"r4","type":"result"})"},
      {R"({"requestId":"s1","op":"stop"})",
       R"({"ok":true,"payload":{},"requestId":"s1","type":"result"})"},
      // No reply to these: the marker's answer comes next.
      {"42", kMarkerReply},
      {R"({"op":"git_head","cwd":")" + dir + R"("})", kMarkerReply},
      {R"({"op":"stop"})", kMarkerReply},
      {R"({"op":"engine_in","args":{"engineId":"e","line":"x"}})", kMarkerReply},
  };
  // Each case sends its request; for cases expecting no reply, the marker follows at once. Because
  // only the first message after `since` is compared, a stray reply to the request would show up
  // in place of the marker's.
  for (const auto& c : cases) {
    const auto since = service.last_seq();
    ASSERT_TRUE(service.send(c.request));
    if (c.reply == kMarkerReply) {
      ASSERT_TRUE(service.send(kMarker));
    }
    const json reply = service.wait("message", since, id);
    ASSERT_FALSE(reply.is_null()) << c.request;
    EXPECT_EQ(reply.at("text"), c.reply) << c.request;
    // Replies must go out as text frames, never as binary ones.
    EXPECT_EQ(reply.at("binary"), false);
  }
  // The stop requests above must leave a stop pending in the runner's state.
  EXPECT_TRUE(runner.state().stops.pending());
}

TEST_F(RunnerChannel, BinaryFramesAndUnaskedPongsAreIgnored) {
  const auto id = connect();
  const auto since = service.last_seq();
  // A binary frame holding a request must produce no reply, and neither must a pong that no ping
  // asked for; the marker's reply being the first message proves both.
  ASSERT_EQ(
      service.post("/__runner/send", {{"text", R"({"requestId":"b","op":"x"})"}, {"binary", true}})
          .first,
      200);
  ASSERT_EQ(service.post("/__runner/pong", {{"payload", "unasked"}}).first, 200);
  EXPECT_EQ(exchange(id, kMarker), kMarkerReply);
  // Neither frame may make the runner close the connection.
  for (const auto& event : service.events(since)) {
    EXPECT_NE(event.at("kind"), "closed");
    if (event.at("kind") == "message") {
      EXPECT_EQ(event.at("text"), kMarkerReply);
    }
  }
}

TEST_F(RunnerChannel, APingIsAnsweredWithAPongOfTheSamePayload) {
  const auto id = connect();
  // Payloads of 0, 3 and 125 bytes; 125 is the largest payload a WebSocket control frame may
  // carry.
  for (const std::string& payload : {std::string(), std::string("abc"), std::string(125, 'p')}) {
    const auto since = service.last_seq();
    ASSERT_EQ(service.post("/__runner/ping", {{"payload", payload}}).first, 200);
    const json pong = service.wait("pong", since, id);
    ASSERT_FALSE(pong.is_null());
    EXPECT_EQ(pong.at("payload"), payload);
  }
  // The connection carries on.
  EXPECT_EQ(exchange(id, kMarker), kMarkerReply);
}

TEST_F(RunnerChannel, HeartbeatsFollowTheInjectedClock) {
  const auto id = connect();
  ASSERT_TRUE(service.send(engine_start()));
  // The outbox only exists once the engine start has reached the worker, and it is used below to
  // post output at chosen times.
  auto outbox = runner.next_outbox();
  ASSERT_TRUE(outbox);

  // 14.9 s idle: ticks pass, no heartbeat. The marker, posted after two more ticks, is the first
  // thing the service hears.
  auto since = service.last_seq();
  // Waiting for two tooltip updates shows that idle ticks ran at 14.9 s without sending a
  // heartbeat.
  runner.clock.advance(14900ms);
  auto seen = runner.tooltips().size();
  ASSERT_TRUE(runner.wait_tooltips(seen, 2));
  // The marker output posted at 14.9 s must be the first message, which proves no heartbeat went
  // out before it.
  outbox->post(engine_out_message("m", "marker 1"));
  json first = service.wait("message", since, id);
  ASSERT_FALSE(first.is_null());
  EXPECT_EQ(first.at("text"), R"({"engineId":"m","line":"marker 1","type":"engine_out"})");

  // At 15 s the next idle tick sends it.
  since = service.last_seq();
  // 14.9 s plus 0.1 s reaches 15 s. Output posted at 14.9 s did not push the heartbeat back, so it
  // goes out now.
  runner.clock.advance(100ms);
  json beat = service.wait("message", since, id);
  ASSERT_FALSE(beat.is_null());
  EXPECT_EQ(beat.at("text"), R"({"type":"heartbeat"})");

  // The timer restarted: none again until another 15 s.
  since = service.last_seq();
  // 14 s after the heartbeat: only output, and still no heartbeat.
  runner.clock.advance(14s);
  seen = runner.tooltips().size();
  ASSERT_TRUE(runner.wait_tooltips(seen, 2));
  outbox->post(engine_out_message("m", "marker 2"));
  EXPECT_EQ(service.wait("message", since, id).at("text"),
            R"({"engineId":"m","line":"marker 2","type":"engine_out"})");
  since = service.last_seq();
  // 14 s plus 1 s gives the full 15 s since the last heartbeat, so the next one goes out.
  runner.clock.advance(1s);
  EXPECT_EQ(service.wait("message", since, id).at("text"), R"({"type":"heartbeat"})");
}

TEST_F(RunnerChannel, WorkerOutputReachesTheServiceAndOutputOfAnEndedConnectionIsDiscarded) {
  const auto first = connect();
  ASSERT_TRUE(service.send(engine_start("s")));
  auto old_outbox = runner.next_outbox();
  ASSERT_TRUE(old_outbox);
  auto since = service.last_seq();
  old_outbox->post(engine_out_message("e1", "hello"));
  EXPECT_EQ(service.wait("message", since, first).at("text"),
            R"({"engineId":"e1","line":"hello","type":"engine_out"})");

  // The connection drops; the runner reconnects.
  runner.sleeper.open(1ms);
  since = service.last_seq();
  ASSERT_EQ(service.post("/__runner/drop").first, 200);
  const json reopened = service.wait("open", since);
  ASSERT_FALSE(reopened.is_null());
  const auto second = reopened.at("connection").get<std::uint64_t>();
  EXPECT_NE(second, first);
  // Exactly one read failure is logged for the drop.
  EXPECT_EQ(runner.journal.count("log:read failed"), 1u);

  // The old worker's posts go nowhere; a new worker's arrive.
  ASSERT_TRUE(service.send(engine_start("t")));
  auto new_outbox = runner.next_outbox();
  ASSERT_TRUE(new_outbox);
  since = service.last_seq();
  // The old outbox posts before the new one. Two things show that the late line was thrown away
  // rather than delivered on the new connection: the first message after `since` is the fresh
  // line, and every message belongs to `second`.
  old_outbox->post(engine_out_message("e1", "late"));
  new_outbox->post(engine_out_message("e2", "fresh"));
  EXPECT_EQ(service.wait("message", since).at("text"),
            R"({"engineId":"e2","line":"fresh","type":"engine_out"})");
  for (const auto& event : service.events(since)) {
    if (event.at("kind") == "message") {
      EXPECT_EQ(event.at("connection"), second);
    }
  }
}

TEST_F(RunnerChannel, TooltipSaysBuildingWhileABuildRuns) {
  connect();
  // A tick already past its read of the flag may still set the old text once; the next one
  // must show the change.
  const auto shows = [&](const std::string& text) {
    // Up to three tooltip updates are allowed, since one tick may still show the old text.
    for (int ticks = 0; ticks < 3; ++ticks) {
      if (!runner.wait_tooltips(runner.tooltips().size(), 1)) return false;
      if (runner.tooltips().back() == text) return true;
    }
    return false;
  };
  runner.state().engines_busy = true;
  EXPECT_TRUE(shows("Building"));
  runner.state().engines_busy = false;
  EXPECT_TRUE(shows("Tovisk"));
}

TEST_F(RunnerChannel, ACloseFrameEndsWithClosedThenTheWaitThenANewConnection) {
  const auto id = connect();
  const auto since = service.last_seq();
  // Code 1001 with a reason, sent as a close frame from the service side.
  ASSERT_EQ(service.post("/__runner/close", {{"code", 1001}, {"reason", "going away"}}).first, 200);
  ASSERT_TRUE(runner.journal.wait_for("log:closed"));
  ASSERT_TRUE(runner.sleeper.wait_calls(1));
  // The runner waits through sleeper calls before reconnecting; releasing ten of them lets the new
  // connection open.
  runner.sleeper.release(10);
  const json reopened = service.wait("open", since);
  ASSERT_FALSE(reopened.is_null());
  EXPECT_NE(reopened.at("connection"), id);
  // Exactly the ten released calls were made, so the runner made no further waits once it
  // reconnected.
  EXPECT_EQ(runner.sleeper.calls(), 10u);
}

TEST_F(RunnerChannel, ADroppedConnectionIsAReadFailure) {
  connect();
  ASSERT_EQ(service.post("/__runner/drop").first, 200);
  EXPECT_TRUE(runner.journal.wait_for("log:read failed"));
}

// A new enrollment replaces a live connection at once: a new attempt uses the second token, the
// old connection closes, and nothing is logged or waited for.
TEST_F(RunnerChannel, AnEnrollmentWhileConnectedReconnectsAtOnceWithTheNewToken) {
  const auto first = connect("first-token");
  const auto since = service.last_seq();
  ASSERT_TRUE(runner_enroll(runner.link(), service.issue_token("second-token")).has_value());
  const json attempt = service.wait("attempt", since);
  ASSERT_FALSE(attempt.is_null());
  EXPECT_EQ(attempt.at("token"), "second-token");
  EXPECT_FALSE(service.wait("open", since).is_null());
  const json closed = service.wait("closed", since, first);
  ASSERT_FALSE(closed.is_null());
  // Not logged, not waited for, and the runner sent no close frame of its own.
  EXPECT_TRUE(runner.journal.entries().empty());
  EXPECT_EQ(runner.sleeper.calls(), 0u);
  // The old connection must end without the runner sending a close frame.
  for (const auto& event : service.events(since)) EXPECT_NE(event.at("kind"), "close_frame");
}

TEST_F(RunnerChannel, ARefusedTokenIsDeletedAndLaterAttemptsHaveNoToken) {
  // Each status gets a fresh runner, so its token file and journal start empty.
  for (const int status : {401, 403}) {
    LiveRunner fresh(service);
    ASSERT_EQ(service.post("/__runner/upgrade", {{"status", status}}).first, 200);
    ASSERT_TRUE(runner_enroll(fresh.link(), service.issue_token()).has_value());
    ASSERT_TRUE(
        fresh.journal.wait_for("log:This computer isn't signed in for builds. Open Tovisk and "
                               "connect this computer again."))
        << status;
    // A 401 or 403 deletes the stored token.
    EXPECT_FALSE(std::filesystem::exists(runner_token_path(fresh.app_dir()))) << status;
    fresh.sleeper.release(10);
    // After the wait, the next attempt finds no token and logs so.
    EXPECT_TRUE(fresh.journal.wait_for("log:no token")) << status;
  }
}

// A token the service never issued gets the same refusal and message as a revoked one.
TEST_F(RunnerChannel, AnUnknownTokenIsRefusedLikeARevokedOne) {
  ASSERT_TRUE(runner_enroll(runner.link(), "never-issued").has_value());
  EXPECT_TRUE(
      runner.journal.wait_for("log:This computer isn't signed in for builds. Open Tovisk and "
                              "connect this computer again."));
}

TEST_F(RunnerChannel, OtherRefusalsKeepTheToken) {
  // 200 appears here because it is not the 101 an upgrade needs, so it counts as a refusal like
  // 500 or 404; none of the three deletes the token.
  for (const int status : {500, 404, 200}) {
    LiveRunner fresh(service);
    ASSERT_EQ(service.post("/__runner/upgrade", {{"status", status}}).first, 200);
    ASSERT_TRUE(runner_enroll(fresh.link(), service.issue_token()).has_value());
    EXPECT_TRUE(fresh.journal.wait_for("log:Couldn't connect this computer.")) << status;
    EXPECT_TRUE(std::filesystem::exists(runner_token_path(fresh.app_dir()))) << status;
  }
}

TEST_F(RunnerChannel, AnUnreachableServiceIsCouldntReach) {
  // A port that refuses: the stand-in's, once another stand-in is gone.
  std::string api_base;
  {
    StandIn gone;
    api_base = gone.api_base();
  }
  runner.set_api_base(api_base);
  ASSERT_TRUE(runner_enroll(runner.link(), "tok").has_value());
  EXPECT_TRUE(runner.journal.wait_for("log:Couldn't reach Tovisk from this computer."));
}

TEST_F(RunnerChannel, AnApiBaseWithAnotherSchemeIsABadApiUrl) {
  // An uppercase "HTTP", an empty base and a base with no host are all rejected like another
  // scheme.
  for (const char* base : {"ftp://127.0.0.1/_api", "HTTP://127.0.0.1/_api", "", "http://"}) {
    LiveRunner fresh(service);
    fresh.set_api_base(base);
    ASSERT_TRUE(runner_enroll(fresh.link(), "tok").has_value());
    EXPECT_TRUE(fresh.journal.wait_for("log:bad api url")) << base;
  }
}

TEST_F(RunnerChannel, AHandshakeThatNeverCompletesIsAbandonedOnEnrollment) {
  ASSERT_EQ(service.post("/__runner/upgrade", {{"hang", true}}).first, 200);
  auto since = service.last_seq();
  ASSERT_TRUE(runner_enroll(runner.link(), service.issue_token()).has_value());
  const json held = service.wait("attempt", since);
  ASSERT_FALSE(held.is_null());
  EXPECT_EQ(held.at("answer"), "hang");

  // Status 0 lets the next attempt be answered normally again, as the open event below shows.
  ASSERT_EQ(service.post("/__runner/upgrade", {{"status", 0}}).first, 200);
  since = service.last_seq();
  ASSERT_TRUE(runner_enroll(runner.link(), service.issue_token()).has_value());
  EXPECT_FALSE(service.wait("open", since).is_null());
  // The held handshake's connection must be closed by the runner, and the journal must stay empty.
  EXPECT_FALSE(service.wait("closed", since, held.at("connection").get<std::uint64_t>()).is_null());
  EXPECT_TRUE(runner.journal.entries().empty());
}

TEST_F(RunnerChannel, AHandshakeThatTheServiceDropsIsCouldntConnect) {
  ASSERT_EQ(service.post("/__runner/upgrade", {{"hang", true}}).first, 200);
  const auto since = service.last_seq();
  ASSERT_TRUE(runner_enroll(runner.link(), service.issue_token()).has_value());
  ASSERT_FALSE(service.wait("attempt", since).is_null());
  // Dropping the held handshake, instead of refusing it with a status, must be reported as a
  // connection failure.
  ASSERT_EQ(service.post("/__runner/drop").first, 200);
  EXPECT_TRUE(runner.journal.wait_for("log:Couldn't connect this computer."));
}

}  // namespace

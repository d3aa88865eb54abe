// The runner channel's messages as bytes on the wire: compact, keys in ascending byte order at
// every level, and the request envelope's reading of absent or mistyped fields.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>

#include "runner/client/messages.h"
#include "runner/client/outgoing_queue.h"

namespace {

using nlohmann::json;
using namespace tovisk::runner;

// Each result is compared as one whole string, so the expected text fixes both the compact form
// (no spaces) and the key order. Keys compare byte by byte, so "ok" < "payload" < "requestId" <
// "type". An empty request id is still written as a key rather than dropped.
TEST(RunnerMessages, ResultsAreCompactWithSortedKeys) {
  EXPECT_EQ(result_ok("r1", json::object()),
            R"({"ok":true,"payload":{},"requestId":"r1","type":"result"})");
  // A null and a false payload value stay JSON literals, and "installed" is written before
  // "version" even though it was given second.
  EXPECT_EQ(
      result_ok("", {{"version", nullptr}, {"installed", false}}),
      R"({"ok":true,"payload":{"installed":false,"version":null},"requestId":"","type":"result"})");
  // The error form carries "error" where the ok form has "payload", and sorting puts it first.
  EXPECT_EQ(result_error("r2", "Pick a folder first."),
            R"({"error":"Pick a folder first.","ok":false,"requestId":"r2","type":"result"})");
}

// Byte order puts uppercase before '_' and '_' before lowercase ('Z' is 0x5A, '_' 0x5F, 'z' 0x7A).
// Objects nested inside an array are sorted too: the "B" list comes out as x before y. At the top
// level, "B" comes before "a", which comes before "b".
TEST(RunnerMessages, KeysAreInByteOrderAtEveryLevel) {
  const json payload = {
      {"b", 1}, {"a", {{"z", 1}, {"Z", 2}, {"_", 3}}}, {"B", {{{"y", 1}, {"x", 2}}}}};
  EXPECT_EQ(
      result_ok("id", payload),
      R"({"ok":true,"payload":{"B":[{"x":2,"y":1}],"a":{"Z":2,"_":3,"z":1},"b":1},"requestId":"id","type":"result"})");
  // Bytes above 0x7F sort after every ASCII byte.
  EXPECT_EQ(compact_json({{"\xc3\xa9", 1}, {"z", 2}}), "{\"z\":2,\"\xc3\xa9\":1}");
}

TEST(RunnerMessages, FixedTexts) {
  EXPECT_EQ(kHeartbeatText, R"({"type":"heartbeat"})");
  // {"type":"heartbeat"} is exactly 20 bytes, so this check fails if anything such as a trailing
  // newline is added to the text.
  EXPECT_EQ(kHeartbeatText.size(), 20u);
  // The ignored-request result has no requestId key, because there is no id to answer to.
  EXPECT_EQ(kIgnoredRequestText,
            R"({"error":"That request was ignored.","ok":false,"type":"result"})");
}

// The percent is clamped to 0..100, so 140 becomes 100 and -3 becomes 0. The output line is
// JSON-escaped, with quotes written as \" and the tab as \t. With only an engine id given, the
// exit message records code 0.
TEST(RunnerMessages, WorkerMessages) {
  EXPECT_EQ(engine_setup_message("install", 42),
            R"({"engineId":"install","percent":42,"type":"engine_setup"})");
  EXPECT_EQ(engine_setup_message("e", 140),
            R"({"engineId":"e","percent":100,"type":"engine_setup"})");
  EXPECT_EQ(engine_setup_message("e", -3), R"({"engineId":"e","percent":0,"type":"engine_setup"})");
  EXPECT_EQ(engine_out_message("e1", "hello \"world\"\t"),
            R"({"engineId":"e1","line":"hello \"world\"\t","type":"engine_out"})");
  EXPECT_EQ(engine_exit_message("e1"), R"({"code":0,"engineId":"e1","type":"engine_exit"})");
}

// The invalid byte 0xFF is replaced by a three-byte sequence, and the bytes on either side are
// kept. The serializer does not throw.
TEST(RunnerMessages, TextThatIsNotUtf8IsReplacedNotThrown) {
  EXPECT_EQ(engine_out_message("e",
                               "a\xff"
                               "b"),
            "{\"engineId\":\"e\",\"line\":\"a\xef\xbf\xbd"
            "b\",\"type\":\"engine_out\"}");
}

// Each row gives an input and the fields expected from it. A field of the wrong type (a numeric
// id, a null op, an array cwd, a string args) reads as empty, just like an absent field. A
// top-level number, array or string gives an envelope with every field empty.
TEST(RunnerMessages, EnvelopeReadsAbsentOrMistypedFieldsAsEmpty) {
  const struct {
    const char* text;
    const char* request_id;
    const char* op;
    const char* cwd;
    bool args_object;
  } cases[] = {
      {R"({"requestId":"r","op":"git_head","cwd":"/p","args":{}})", "r", "git_head", "/p", true},
      {R"({})", "", "", "", false},
      {R"({"requestId":7,"op":null,"cwd":["x"],"args":"no"})", "", "", "", false},
      {R"({"args":[1,2]})", "", "", "", false},
      {R"(5)", "", "", "", false},
      {R"(["requestId","r"])", "", "", "", false},
      {R"("text")", "", "", "", false},
  };
  for (const auto& c : cases) {
    const RequestEnvelope envelope = read_envelope(json::parse(c.text));
    EXPECT_EQ(envelope.request_id, c.request_id) << c.text;
    EXPECT_EQ(envelope.op, c.op) << c.text;
    EXPECT_EQ(envelope.cwd, c.cwd) << c.text;
    EXPECT_EQ(envelope.args.is_object(), c.args_object) << c.text;
    // args is either an object or null and never carries another JSON type, so a caller only has
    // to test is_object().
    EXPECT_TRUE(envelope.args.is_object() || envelope.args.is_null()) << c.text;
  }
}

// arg() returns a value only when it is a string. The number 3, null, a missing key, and an
// envelope with no args object all read as "".
TEST(RunnerMessages, ArgumentsAreStringsOrEmpty) {
  const RequestEnvelope envelope =
      read_envelope(json::parse(R"({"args":{"engineId":"e1","line":3,"mode":null,"model":"m"}})"));
  EXPECT_EQ(envelope.arg("engineId"), "e1");
  EXPECT_EQ(envelope.arg("line"), "");
  EXPECT_EQ(envelope.arg("mode"), "");
  EXPECT_EQ(envelope.arg("model"), "m");
  EXPECT_EQ(envelope.arg("command"), "");
  EXPECT_EQ(read_envelope(json::parse("{}")).arg("engineId"), "");
}

}  // namespace

namespace {

// A single post and a non-empty batch each cause one wake, which gives 2. The empty batch causes
// none. After close(), posts are dropped and cause no wake.
TEST(OutgoingQueueBatches, KeepOrderWakeOnceAndVanishOnceClosed) {
  int wakes = 0;
  tovisk::runner::OutgoingQueue queue([&] { ++wakes; });
  // The no-op deleter lets the Outbox hold the stack-owned queue through a shared_ptr without the
  // queue ever being deleted.
  tovisk::runner::Outbox outbox(std::shared_ptr<tovisk::runner::OutgoingQueue>(
      &queue, [](tovisk::runner::OutgoingQueue*) {}));
  outbox.post("a");
  outbox.post_all({"b", "c", "d"});
  outbox.post_all({});
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(queue.take_all(), (std::deque<std::string>{"a", "b", "c", "d"}));
  queue.close();
  outbox.post_all({"e"});
  EXPECT_TRUE(queue.take_all().empty());
  EXPECT_EQ(wakes, 2);
}

}  // namespace

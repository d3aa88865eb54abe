// The engineer installer's pure rules: download progress, Content-Length, error statuses, the
// manifest's fields, digests, entry names and the program name rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runner/install/digest.h"
#include "runner/install/download.h"
#include "runner/install/manifest.h"
#include "runner/install/unpack.h"
#include "util/archive.h"

namespace tovisk::runner::install {
namespace {

// Feeds the gate running byte totals of one chunk, two chunks and so on, up to the largest
// multiple not above total, and keeps each percentage the gate chooses to post.
std::vector<int> posts(std::optional<std::uint64_t> length, std::uint64_t chunk,
                       std::uint64_t total) {
  ProgressGate gate(length);
  std::vector<int> out;
  for (std::uint64_t received = chunk; received <= total; received += chunk) {
    if (const auto p = gate.after(received)) out.push_back(*p);
  }
  return out;
}

TEST(ProgressGate, PostsEveryTwoPointsFromTwo) {
  // With 1000 bytes in chunks of 10, each chunk adds one point, and the gate fires only at 2, 4
  // and so on, which gives 49 posts.
  const auto seen = posts(1000, 10, 1000);  // one point per chunk
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), 2);
  // 2, 4, ..., 98; the last byte makes p 99, which is not 2 above 98.
  EXPECT_EQ(seen.back(), 98);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i - 1] + 2);
  EXPECT_EQ(seen.size(), 49u);
}

TEST(ProgressGate, LargeChunksSkipPointsAndUnevenOnesFloor) {
  // 50 of 100 bytes posts 50, but the full 100 posts 99, so the gate never reports 100. For the
  // same reason, 1, 2 and 3 of 3 bytes give 33, 66 and 99.
  EXPECT_EQ(posts(100, 50, 100), (std::vector<int>{50, 99}));
  EXPECT_EQ(posts(300, 4, 12), (std::vector<int>{2, 4}));  // 1.33 -> 1, 2.66 -> 2, 4
  EXPECT_EQ(posts(3, 1, 3), (std::vector<int>{33, 66, 99}));
}

TEST(ProgressGate, NothingWithoutALength) {
  EXPECT_TRUE(posts(std::nullopt, 10, 1000).empty());
  // A zero length gives no posts, the same as a missing one.
  EXPECT_TRUE(posts(0, 10, 1000).empty());
}

TEST(ProgressGate, HugeLengthsDoNotOverflow) {
  ProgressGate gate(std::numeric_limits<std::uint64_t>::max());
  // Half of the largest length times 100 would not fit in 64 bits. Getting 49, the floor of just
  // under 50, shows that the percentage is reached without that overflow.
  EXPECT_EQ(gate.after(std::numeric_limits<std::uint64_t>::max() / 2), 49);
  EXPECT_EQ(gate.after(std::numeric_limits<std::uint64_t>::max()), 99);
}

TEST(ContentLength, DigitsWithAnOptionalPlus) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  // Only decimal digits with at most one leading plus are accepted. A sign alone, a minus, inner
  // spaces, hex and one past UINT64_MAX give no value.
  for (const Case& c : {Case{"0", 0}, Case{"123", 123}, Case{"+123", 123}, Case{"", std::nullopt},
                        Case{"+", std::nullopt}, Case{"-1", std::nullopt},
                        Case{"++1", std::nullopt}, Case{"1 2", std::nullopt},
                        Case{"0x10", std::nullopt}, Case{"18446744073709551615", UINT64_MAX},
                        Case{"18446744073709551616", std::nullopt}}) {
    EXPECT_EQ(parse_content_length(c.text), c.value) << c.text;
  }
}

TEST(DownloadErrors, EachStatusClassHasItsSentence) {
  // 403 and 429 both count as rate limiting, and 404 and 410 as a missing package. Other statuses,
  // such as 400 and 500, are plain HTTP errors.
  EXPECT_EQ(error_for_status(403), InstallError::RateLimited);
  EXPECT_EQ(error_for_status(429), InstallError::RateLimited);
  EXPECT_EQ(error_for_status(404), InstallError::PackageMissing);
  EXPECT_EQ(error_for_status(410), InstallError::PackageMissing);
  EXPECT_EQ(error_for_status(400), InstallError::HttpError);
  EXPECT_EQ(error_for_status(500), InstallError::HttpError);
  EXPECT_EQ(message(InstallError::RateLimited),
            "Couldn't download the engineer. Try again in a few minutes.");
}

// Nothing to install for this computer is not a failed download: the user is told so, and nothing
// suggests trying again.
TEST(InstallErrors, NoArchiveForThisComputerSaysLocalBuildsArentAvailable) {
  EXPECT_EQ(message(InstallError::NotAvailableHere),
            "Local builds aren't available for this computer yet.");
  EXPECT_NE(message(InstallError::NotAvailableHere), message(InstallError::DownloadDidNotCheckOut));
}

TEST(Manifest, ReadsDataWrapperOrTopLevel) {
  // The fields under "data" are read, and the top-level "version" beside them is ignored. Only the
  // entry for the requested platform key is used, and a missing "sha256" gives an empty digest.
  const auto wrapped = read_manifest(
      R"({"data":{"version":"1.2.3","platforms":{"linux-x64":{"url":"http://a/x.zip","sha256":"AB"},
          "windows-x64":{"url":"http://w"}}},"version":"top"})",
      "linux-x64");
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->version, "1.2.3");
  EXPECT_EQ(wrapped->url, "http://a/x.zip");
  EXPECT_EQ(wrapped->sha256, "AB");

  const auto top = read_manifest(R"({"version":"2","platforms":{"linux-x64":{"url":"u"}}})",
                                 "linux-x64");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->version, "2");
  EXPECT_EQ(top->url, "u");
  EXPECT_EQ(top->sha256, "");
}

TEST(Manifest, MissingOrOddFieldsFallBack) {
  // JSON that lacks a field, holds it with the wrong type or names only other platforms still
  // gives a manifest. It has the fallback version "0.160.0" and an empty url and digest.
  for (const char* body : {"{}", "[]", "5", "null", R"({"version":""})", R"({"version":7})",
                           R"({"data":{}})", R"({"platforms":{"windows-x64":{"url":"u","sha256":"s"}}})",
                           R"({"platforms":{"linux-x64":{"url":1,"sha256":null}}})"}) {
    const auto manifest = read_manifest(body, "linux-x64");
    ASSERT_TRUE(manifest) << body;
    EXPECT_EQ(manifest->version, "0.160.0") << body;
    EXPECT_EQ(manifest->url, "") << body;
    EXPECT_EQ(manifest->sha256, "") << body;
  }
}

TEST(Manifest, NotJsonOrUnsafeVersionIsUnreadable) {
  // Text that is not JSON or is cut short is unreadable. So is a version made of dots, holding a
  // slash, backslash or NUL, or equal to "sessions", and this holds inside "data" too.
  for (const std::string& body :
       {std::string("not json"), std::string(""), std::string("{\"version\":"),
        std::string("\xff\xfe{}"), std::string(R"({"version":".."})"),
        std::string(R"({"version":"."})"), std::string(R"({"version":"../x"})"),
        std::string(R"({"version":"a/b"})"), std::string(R"({"version":"a\\b"})"),
        std::string(R"({"version":"..\u0000"})"), std::string(R"({"version":"sessions"})"),
        std::string(R"({"data":{"version":"/etc"}})")}) {
    const auto manifest = read_manifest(body, "linux-x64");
    ASSERT_FALSE(manifest) << body;
    EXPECT_EQ(manifest.error(), InstallError::ManifestUnreadable) << body;
  }
}

TEST(Digest, TrimmedAndCaseInsensitive) {
  const std::string hex(64, 'a');
  // Whitespace is trimmed and case ignored, but the digest must match in full: 63 characters, or
  // one character different, fails, and an empty digest never matches.
  EXPECT_TRUE(digest_matches(hex, std::string(64, 'A') + "\n"));
  EXPECT_TRUE(digest_matches(hex, "  " + hex + " \t"));
  EXPECT_FALSE(digest_matches(hex, std::string(63, 'a')));
  EXPECT_FALSE(digest_matches(hex, std::string(63, 'a') + "b"));
  EXPECT_FALSE(digest_matches(hex, ""));
}

TEST(EntryNames, UnsafeNamesAreSkipped) {
  using archive::entry_destination;
  const std::filesystem::path folder = "/data/engine/1.0";
  // Empty names, absolute paths with either slash, "." alone and any name containing ".." are
  // refused. "a..b" shows that the two dots are refused anywhere, not only as a whole component.
  for (const char* name : {"", "../x", "a/../../x", "a..b", "..", "/etc/passwd", "\\etc\\x",
                           "..\\x", "."}) {
    EXPECT_FALSE(entry_destination(name, folder)) << name;
  }
  const auto file = entry_destination("bin/codex", folder);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->path, folder / "bin/codex");
  EXPECT_FALSE(file->folder);
  // Backslashes become slashes, and a trailing separator marks a folder entry. A leading "./" is
  // still allowed.
  const auto dir = entry_destination("bin\\sub\\", folder);
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->path, folder / "bin/sub/");
  EXPECT_TRUE(dir->folder);
  EXPECT_TRUE(entry_destination("./a", folder));
}

TEST(ProgramNames, AdapterAndAgentRules) {
  // Adapter names start with the adapter base name in any case, optionally followed by ".exe" or a
  // suffix. The base name placed later in the string is refused.
  for (const char* name : {"codex-acp", "CODEX-ACP.exe", "codex-acp-x64-linux"}) {
    EXPECT_TRUE(is_adapter_name(name)) << name;
  }
  for (const char* name : {"codex", "acp-codex", "my-codex-acp"}) {
    EXPECT_FALSE(is_adapter_name(name)) << name;
  }
  // Agent names are the bare base name in any case, optionally followed by ".exe" or a platform
  // triple. Helper programs sharing the prefix, a digit or other extension after it, and anything
  // before it are refused.
  for (const char* name : {"codex", "Codex.EXE", "codex-x86_64-unknown-linux-musl",
                           "codex-aarch64-apple-darwin"}) {
    EXPECT_TRUE(is_agent_name(name)) << name;
  }
  for (const char* name : {"codex-acp", "codex-x86_64-app-server", "codex-x86_64-sandbox",
                           "codex-aarch64-command-runner", "codex-x86_64-responses",
                           "codex-x86_64-code-mode", "codex2", "codex.zip", "xcodex"}) {
    EXPECT_FALSE(is_agent_name(name)) << name;
  }
}

}  // namespace
}  // namespace tovisk::runner::install

// The cookie jar: how set-cookie values change it, what the Cookie header holds, and the cookie
// file it keeps across runs.
#include "origin/cookie_jar.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace tovisk::origin;
using tovisk::net::Headers;

namespace {

using tovisk::testing::read_file;
using tovisk::testing::TempDir;

// Binary mode writes the bytes unchanged, so the malformed cases reach the loader exactly as
// written; the temporary stream is flushed and closed at the end of the statement.
void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Lists every entry directly in the folder, which lets a test show that a save leaves no temporary
// file behind.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

}  // namespace

TEST(SetCookie, NameAndValueBeforeTheFirstSemicolon) {
  const struct {
    std::string header;
    std::optional<std::string> name;
    std::string value;
    bool deletion;
  } cases[] = {
      {"sid=abc; Path=/; HttpOnly", "sid", "abc", false},
      {"  sid = a b c ; Secure", "sid", "a b c", false},
      {"sid=a=b=c", "sid", "a=b=c", false},
      {"sid=abc; Max-Age=3600", "sid", "abc", false},
      // Deletions: an empty value, or "max-age=0" anywhere in the header, in any case.
      {"sid=; Max-Age=0", "sid", "", true},
      {"sid=", "sid", "", true},
      {"sid=abc; MAX-AGE=0; Path=/", "sid", "abc", true},
      {"sid=abc; max-age=0", "sid", "abc", true},
      {"sid=abc;Max-Age=0", "sid", "abc", true},
      {"sid=\"\"", "sid", "\"\"", false},
      // Ignored: no "=" before the first ";", or an empty name.
      {"sid", std::nullopt, "", false},
      {"sid; a=b", std::nullopt, "", false},
      {"=abc", std::nullopt, "", false},
      {"  =abc; Path=/", std::nullopt, "", false},
      {"", std::nullopt, "", false},
      {"\xff=1", std::nullopt, "", false},
      // Unicode white space around the pair is removed as well.
      {"\u00a0k=v\u3000", "k", "v", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    // A nullopt name in a case means the header must be ignored, so the assertion demands that
    // parse_set_cookie returns nothing for it.
    const auto cookie = parse_set_cookie(c.header);
    ASSERT_EQ(cookie.has_value(), c.name.has_value());
    // Skips the field checks for ignored headers; the assertion above has already proved there is
    // no cookie.
    if (!cookie) continue;
    EXPECT_EQ(cookie->name, *c.name);
    EXPECT_EQ(cookie->value, c.value);
    EXPECT_EQ(cookie->deletion, c.deletion);
  }
}

// The steps share one jar, so each one starts from the state the step before left.
TEST(CookieJar, SetCookiesAddReplaceAndDeleteInOrder) {
  TempDir dir;
  const fs::path file = dir.path() / "session-cookies.json";
  const struct {
    std::string name;
    Headers answer;
    std::vector<CookieEntry> jar;
    std::string cookie_header;
  } steps[] = {
      {"first cookies",
       {{"Set-Cookie", "a=1; Path=/"}, {"set-cookie", "b=2"}},
       {{"a", "1"}, {"b", "2"}},
       "a=1; b=2"},
      {"other headers change nothing",
       {{"Content-Type", "text/plain"}, {"Cookie", "z=9"}, {"Set-Cookie2", "y=8"}},
       {{"a", "1"}, {"b", "2"}},
       "a=1; b=2"},
      {"a replaced value moves to the end",
       {{"SET-COOKIE", "a=3"}},
       {{"b", "2"}, {"a", "3"}},
       "b=2; a=3"},
      {"names are case-sensitive",
       {{"set-cookie", "A=4"}},
       {{"b", "2"}, {"a", "3"}, {"A", "4"}},
       "b=2; a=3; A=4"},
      {"ignored values",
       {{"set-cookie", "novalue"}, {"set-cookie", "=x"}},
       {{"b", "2"}, {"a", "3"}, {"A", "4"}},
       "b=2; a=3; A=4"},
      {"Max-Age=0 deletes",
       {{"set-cookie", "b=whatever; mAx-AgE=0"}},
       {{"a", "3"}, {"A", "4"}},
       "a=3; A=4"},
      {"an empty value deletes", {{"set-cookie", "a=; Path=/"}}, {{"A", "4"}}, "A=4"},
      {"deleting a missing name changes nothing",
       {{"set-cookie", "zz=; Max-Age=0"}},
       {{"A", "4"}},
       "A=4"},
      {"several in one answer apply in order",
       {{"set-cookie", "s=1"}, {"set-cookie", "s=2"}, {"set-cookie", "t=1"}},
       {{"A", "4"}, {"s", "2"}, {"t", "1"}},
       "A=4; s=2; t=1"},
  };

  CookieJar jar(file);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Every step also saves, so the file after the loop reflects the final step.
    jar.store_set_cookies(step.answer);
    EXPECT_EQ(jar.entries(), step.jar);
    EXPECT_EQ(jar.cookie_header(), step.cookie_header);
  }
  // The file is a JSON array of [name, value] pairs in jar order, the same order the Cookie header
  // uses.
  EXPECT_EQ(read_file(file), R"([["A","4"],["s","2"],["t","1"]])");
}

TEST(CookieJar, CookieHeaderLeavesOutEmptyAndUnsendableValues) {
  // The two-argument constructor seeds the entries directly; the header drops the empty value and
  // the one holding CR LF and keeps the others in order, joined with "; ".
  const CookieJar jar("unused",
                      {{"a", "1"}, {"empty", ""}, {"b", "x y"}, {"bad", "line\r\nbreak"}});
  EXPECT_EQ(jar.cookie_header(), "a=1; b=x y");
  // An empty jar gives an empty header, not a lone separator.
  EXPECT_EQ(CookieJar("unused").cookie_header(), "");
}

TEST(CookieJar, FileIsOwnerOnlyAndSurvivesARestart) {
  TempDir dir;
  const fs::path file = dir.path() / "app-data" / "session-cookies.json";  // folder missing
  {
    // Loading when the folder is missing yields an empty jar; the first store creates the folder
    // and the file.
    const auto jar = CookieJar::load(file);
    EXPECT_TRUE(jar->entries().empty());
    EXPECT_FALSE(fs::exists(file)) << "loading alone writes nothing";
    jar->store_set_cookies(
        {{"set-cookie", "sid=abc; Path=/; HttpOnly"}, {"set-cookie", "name=Zoë \"q\" \\"}});
  }
  // The jar is gone once the block ends, yet the file already holds both pairs, with the quotes
  // and backslash escaped as JSON.
  EXPECT_EQ(read_file(file), R"([["sid","abc"],["name","Zoë \"q\" \\"]])");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // Only the permission bits are compared; 0600 means read and write for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The temporary file of the atomic replacement is gone.
  EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"session-cookies.json"});

  // The next run starts from the file.
  const auto restarted = CookieJar::load(file);
  // The loaded jar keeps the path it was loaded from, so later saves go back to the same file.
  EXPECT_EQ(restarted->file(), file);
  EXPECT_EQ(restarted->entries(),
            (std::vector<CookieEntry>{{"sid", "abc"}, {"name", "Zoë \"q\" \\"}}));
  EXPECT_EQ(restarted->cookie_header(), "sid=abc; name=Zoë \"q\" \\");

  // A file another build left readable by others becomes owner-only with the next save.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  // The deletion is a change, so it triggers a save, which rewrites the file and sets its mode
  // again.
  restarted->store_set_cookies({{"set-cookie", "sid=; Max-Age=0"}});
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(file), R"([["name","Zoë \"q\" \\"]])");
  // Loading once more proves the deletion was written, not only applied in memory.
  EXPECT_EQ(CookieJar::load(file)->entries(), (std::vector<CookieEntry>{{"name", "Zoë \"q\" \\"}}));
}

TEST(CookieJar, MalformedFilesGiveAnEmptyJar) {
  const std::string cases[] = {
      "",
      "   ",
      "{}",
      R"({"a":"1"})",
      "null",
      "\"text\"",
      "[[\"a\"]]",
      "[[\"a\",\"1\",\"x\"]]",
      "[[\"a\",1]]",
      "[[1,\"a\"]]",
      "[[\"a\",null]]",
      "[\"a\",\"1\"]",
      "[[\"a\",\"1\"],{}]",
      "[[\"a\",\"1\"]",
      "[[\"a\",\"1\"]] trailing",
      "[[\"a\",\"\xff\"]]",
      "not json at all",
  };
  TempDir dir;
  const fs::path file = dir.path() / "session-cookies.json";
  // Every case overwrites the same file, and each load must come back empty, whatever the shape of
  // the text.
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    write_file(file, text);
    EXPECT_TRUE(CookieJar::load(file)->entries().empty());
  }
  // A folder in the file's place, and no file at all.
  EXPECT_TRUE(CookieJar::load(dir.path())->entries().empty());
  EXPECT_TRUE(CookieJar::load(dir.path() / "missing.json")->entries().empty());
}

TEST(CookieJar, FileShapes) {
  const struct {
    std::string text;
    std::vector<CookieEntry> entries;
  } cases[] = {
      {"[]", {}},
      {" [ [ \"a\" , \"1\" ] ]\n", {{"a", "1"}}},
      {R"([["a","1"],["b",""]])", {{"a", "1"}, {"b", ""}}},
      {R"([["\u0041","\u00e9"]])", {{"A", "é"}}},
      // A repeated name keeps its last value at the later place.
      {R"([["a","1"],["b","2"],["a","3"]])", {{"b", "2"}, {"a", "3"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // parse_cookie_file reports failure through an empty optional, so every well-formed text here
    // must yield a value.
    const auto entries = parse_cookie_file(c.text);
    ASSERT_TRUE(entries.has_value());
    EXPECT_EQ(*entries, c.entries);
  }
  EXPECT_EQ(serialize_cookie_file({}), "[]");
  EXPECT_EQ(serialize_cookie_file({{"a", "1"}, {"b", "2"}}), R"([["a","1"],["b","2"]])");
  // A tab inside a value is written as the JSON escape \t, not as a raw tab.
  EXPECT_EQ(serialize_cookie_file({{"t", "tab\there"}}), R"([["t","tab\there"]])");
}

TEST(CookieJar, AFailedSaveKeepsTheJarInMemory) {
  TempDir dir;
  // A plain file takes the place the cookie file's folder needs, so the save cannot succeed.
  write_file(dir.path() / "not-a-folder", "x");
  const fs::path file = dir.path() / "not-a-folder" / "session-cookies.json";
  CookieJar jar(file);
  jar.store_set_cookies({{"set-cookie", "sid=abc"}});
  // The failed save does not undo the change: the in-memory jar and the header still carry the new
  // cookie.
  EXPECT_EQ(jar.entries(), (std::vector<CookieEntry>{{"sid", "abc"}}));
  EXPECT_EQ(jar.cookie_header(), "sid=abc");
  // Writing directly to the blocked path reports failure through its return value.
  EXPECT_FALSE(write_cookie_file(file, "[]"));
}

// Four threads each store 25 distinct names, so 100 entries must be present once all of them are
// joined.
TEST(CookieJar, ConcurrentAnswersAreAppliedOneAfterTheOther) {
  TempDir dir;
  const fs::path file = dir.path() / "session-cookies.json";
  CookieJar jar(file);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&jar, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
        // Each call carries one Set-Cookie, and reading the header between stores mixes reads in
        // with the writes.
        jar.store_set_cookies({{"set-cookie", name + "=" + std::to_string(i)}});
        (void)jar.cookie_header();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto entries = jar.entries();
  // A lost update, from two stores overlapping, would show up here as fewer than 100 entries.
  EXPECT_EQ(entries.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // The last save wrote the whole jar with every change.
  EXPECT_EQ(read_file(file), serialize_cookie_file(entries));
  EXPECT_EQ(CookieJar::load(file)->entries(), entries);
  // Concurrent saves must still leave the cookie file as the only name in the folder, with no
  // temporary file left behind.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"session-cookies.json"});
}

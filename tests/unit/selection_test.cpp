/*
 * Tests for how the web address and the API base are chosen from the TOVISK_WEB_URL and
 * TOVISK_API_URL environment variables, how the first page address is built from the web address,
 * and when a folder counts as holding a shipped web app. Each test sets its variables through
 * EnvGuard and then calls the resolvers, so the expected values depend only on what that test set.
 * The folder test builds a throwaway directory with temp_dir and write, checks it, and removes it
 * before the next case.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "origin/selection.h"

namespace fs = std::filesystem;
using namespace tovisk::origin;

namespace {

// Unsets its variable when the guard leaves scope, even after a failed assertion, so values never
// leak into later tests. It unsets rather than restoring any earlier value. set() overwrites
// because its third argument is 1.
struct EnvGuard {
  explicit EnvGuard(const char* n) : name(n) {}
  ~EnvGuard() { unsetenv(name); }
  void set(const char* v) { setenv(name, v, 1); }
  const char* name;
};

fs::path temp_dir() {
  // mkdtemp fills in the XXXXXX in place, so the template has to be a writable array rather than a
  // string literal.
  char tmpl[] = "/tmp/tovisk-ui-XXXXXX";
  return fs::path(mkdtemp(tmpl));
}

void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

}  // namespace

TEST(OriginSelection, WebUrlOverrideIsTrimmedAndKeepsItsSlash) {
  EnvGuard web("TOVISK_WEB_URL");
  EnvGuard api("TOVISK_API_URL");
  // The API variable is cleared so that the default API base is what gets checked.
  unsetenv("TOVISK_API_URL");
  web.set("  http://127.0.0.1:5173/  ");
  EXPECT_EQ(resolve_web_url(), "http://127.0.0.1:5173/");
  // Overriding the web address leaves the API base at its default.
  EXPECT_EQ(resolve_api_base(), "https://" TOVISK_TEST_SERVICE_HOST "/_api");  // does not follow
  EXPECT_EQ(first_page_address(resolve_web_url()), "http://127.0.0.1:5173/dashboard");
}

TEST(OriginSelection, BlankOrNonUnicodeValuesCountAsUnset) {
  EnvGuard web("TOVISK_WEB_URL");
  EnvGuard api("TOVISK_API_URL");
  // The last value would be a valid address except for the 0xFF byte, which makes it not UTF-8, so
  // it counts as unset just like the blank values.
  for (const char* value : {"", "   ", "\t\n", "http://x\xff"}) {
    web.set(value);
    api.set(value);
    EXPECT_EQ(resolve_web_url(), "https://" TOVISK_TEST_SERVICE_HOST) << value;
    EXPECT_EQ(resolve_api_base(), "https://" TOVISK_TEST_SERVICE_HOST "/_api") << value;
  }
  // The API override is trimmed in the same way as the web one.
  api.set(" http://127.0.0.1:9/api ");
  EXPECT_EQ(resolve_api_base(), "http://127.0.0.1:9/api");
}

TEST(OriginSelection, FirstPageHasExactlyOneSlashBeforeDashboard) {
  // Any number of trailing slashes collapse to exactly one before "dashboard". The check rejects
  // text that is not an absolute URL, including a path on its own.
  EXPECT_EQ(first_page_address("https://a.example///"), "https://a.example/dashboard");
  EXPECT_EQ(first_page_address("http://127.0.0.1:4000"), "http://127.0.0.1:4000/dashboard");
  EXPECT_TRUE(check_first_page_address("https://a.example/dashboard"));
  EXPECT_FALSE(check_first_page_address("not a url/dashboard"));
  EXPECT_FALSE(check_first_page_address("/dashboard"));
}

// The index file must be UTF-8 and contain both an element with id "root" and a reference under
// "/assets/". Missing either one, or missing the file, gives false.
TEST(OriginSelection, ShippedWebAppNeedsUtf8IndexWithAssetsAndRoot) {
  const struct {
    const char* name;
    std::optional<std::string> index;
    bool expected;
  } cases[] = {
      {"complete", R"(<div id="root"></div><script src="/assets/app.js"></script>)", true},
      {"no root", R"(<div id="app"></div><script src="/assets/app.js"></script>)", false},
      {"no assets", R"(<div id="root"></div><script src="/static/app.js"></script>)", false},
      {"not utf-8", "<div id=\"root\">\xff</div>/assets/", false},
      {"missing", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto dir = temp_dir();
    if (c.index) write(dir / "index.html", *c.index);
    EXPECT_EQ(has_shipped_web_app(dir), c.expected) << c.name;
    fs::remove_all(dir);
  }
  // A folder that does not exist gives false rather than an error.
  EXPECT_FALSE(has_shipped_web_app("/nonexistent/folder"));
}

// The credential files (session cookies, runner token) against a real writer process killed with
// SIGKILL in the middle of its writes: the files are always whole and owner-only, and the
// clean-up that runs at start leaves no temporary copy behind.
#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "origin/cookie_jar.h"
#include "support/temp_dir.h"
#include "util/private_file.h"

namespace {

namespace fs = std::filesystem;
using tovisk::testing::TempDir;

constexpr std::string_view kCookieFile = "session-cookies.json";
constexpr std::string_view kTokenFile = "runner-token";

// The writer process with its progress lines on a pipe.
class Writer {
 public:
  explicit Writer(const fs::path& folder) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::execl(TOVISK_CREDENTIAL_WRITER_BIN, TOVISK_CREDENTIAL_WRITER_BIN, folder.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Writer() {
    kill();
    ::close(out_);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Waits until the writer has finished `rounds` more rounds; false when it ended instead.
  bool wait_rounds(int rounds) {
    char c = 0;
    while (rounds > 0) {
      if (::read(out_, &c, 1) != 1) return false;
      if (c == '\n') --rounds;
    }
    return true;
  }

  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

std::vector<std::string> temporary_copies(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".")) names.push_back(name);
  }
  return names;
}

// "token-<round>" followed by the writer's 64 KiB of padding, and nothing else.
bool is_whole_token(const std::string& text) {
  const std::size_t digits_end = text.find_first_not_of("0123456789", 6);
  return text.starts_with("token-") && digits_end > 6 && digits_end != std::string::npos &&
         text.size() - digits_end == 64 * 1024 &&
         text.find_first_not_of('p', digits_end) == std::string::npos;
}

unsigned mode_of(const fs::path& file) {
  struct stat info {};
  return ::stat(file.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
}

// Load suite: kill -9 at many points of a stream of writes. Each time the files hold a whole jar
// and a whole token, owner-only; the clean-up of the next start then removes every temporary
// copy the kill left. Regression: those copies (full credentials) used to stay for good.
TEST(CredentialFiles, KillDuringWritesLeavesWholeFilesAndTheNextStartRemovesCopies) {
  TempDir dir;
  const fs::path cookies = dir.path() / kCookieFile;
  const fs::path token = dir.path() / kTokenFile;
  std::size_t copies_seen = 0;
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    Writer writer(dir.path());
    ASSERT_TRUE(writer.wait_rounds(1 + round % 6));
    writer.kill();

    const auto entries = tovisk::origin::parse_cookie_file(tovisk::testing::read_file(cookies));
    ASSERT_TRUE(entries) << "the cookie file is not a whole jar";
    // Both cookies, in either order: replacing a cookie moves it to the end of the jar.
    std::vector<std::string> names;
    for (const auto& entry : *entries) names.push_back(entry.first);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"sid", "theme"}));
    EXPECT_EQ(mode_of(cookies), 0600u);
    EXPECT_TRUE(is_whole_token(tovisk::testing::read_file(token)));
    EXPECT_EQ(mode_of(token), 0600u);

    // The next start.
    const auto left = temporary_copies(dir.path());
    copies_seen += left.size();
    const std::size_t removed = tovisk::files::remove_stale_copies(cookies) +
                                tovisk::files::remove_stale_copies(token);
    EXPECT_EQ(removed, left.size());
    EXPECT_EQ(temporary_copies(dir.path()), std::vector<std::string>{});
  }
  // How often a kill landed inside a write is chance; it is recorded, not required.
  RecordProperty("temporary_copies_left_by_kills", static_cast<int>(copies_seen));
}

// Only the writer's own copies go: other dot files, other names, folders and links stay.
TEST(CredentialFiles, CleanUpRemovesOnlyTheWritersCopies) {
  TempDir dir;
  const fs::path cookies = dir.path() / kCookieFile;
  const std::vector<std::string> removed = {".session-cookies.json.a1B2c3",
                                            ".session-cookies.json.XXXXXX"};
  const std::vector<std::string> kept = {
      ".session-cookies.json.a1B2c",    ".session-cookies.json.a1B2c3d", ".session-cookies.json.a1-2c3",
      "session-cookies.json.a1B2c3",    ".runner-token.a1B2c3",          ".other.json.a1B2c3",
      ".session-cookies.json",          "session-cookies.json",
  };
  for (const auto& name : removed) std::ofstream(dir.path() / name) << "[]";
  for (const auto& name : kept) std::ofstream(dir.path() / name) << "[]";
  fs::create_directory(dir.path() / ".session-cookies.json.folder");
  fs::create_symlink(dir.path() / "session-cookies.json", dir.path() / ".session-cookies.json.link01");

  EXPECT_EQ(tovisk::files::remove_stale_copies(cookies), removed.size());
  for (const auto& name : removed) EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir.path() / name)) << name;
  EXPECT_TRUE(fs::is_directory(dir.path() / ".session-cookies.json.folder"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / ".session-cookies.json.link01"));
  // A folder that does not exist is no error.
  EXPECT_EQ(tovisk::files::remove_stale_copies(dir.path() / "missing" / "x"), 0u);
}

}  // namespace

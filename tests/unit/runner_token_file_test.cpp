// The runner token file: what is written, who may read it, how it is replaced, what counts as a
// token when read back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "runner/client/token_file.h"
#include "runner_fakes.h"
#include "util/files.h"

namespace {

using tovisk::runner::delete_runner_token;
using tovisk::runner::read_runner_token;
using tovisk::runner::runner_token_path;
using tovisk::runner::write_runner_token;
using tovisk::runner::testing::TempDir;

// Writes the bytes in binary mode with no newline translation, so test files hold exactly the
// given content.
void put(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Counts the directory entries. The tests use this to confirm that nothing besides the token file,
// such as a temporary file, is left behind.
std::size_t entries_in(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// The file holds the token bytes with nothing appended, and it is named "runner-token" inside the
// given folder.
TEST(RunnerTokenFile, HoldsExactlyTheTokenAndNothingElse) {
  TempDir dir;
  ASSERT_TRUE(write_runner_token(dir.path(), "tok-123"));
  EXPECT_EQ(tovisk::files::read_all(runner_token_path(dir.path())).value(), "tok-123");
  EXPECT_EQ(runner_token_path(dir.path()).filename(), "runner-token");
}

TEST(RunnerTokenFile, IsReadableByItsOwnerOnly) {
  TempDir dir;
  // With the mask cleared, any 0600 result must come from the writer itself. The old mask is
  // restored before the ASSERT, so a failure cannot leave the mask at 0 for later tests.
  const mode_t old_mask = ::umask(0);  // even with a permissive umask
  const bool written = write_runner_token(dir.path(), "secret");
  ::umask(old_mask);
  ASSERT_TRUE(written);
  struct stat info {};
  ASSERT_EQ(::stat(runner_token_path(dir.path()).c_str(), &info), 0);
  // Masking with 0777 drops the file-type bits and keeps only the permission bits.
  EXPECT_EQ(info.st_mode & 0777, 0600);
}

TEST(RunnerTokenFile, ReplacingKeepsOwnerOnlyAndLeavesNoTemporaryFile) {
  TempDir dir;
  // The old content is longer than the new token and readable by others, so the checks below show
  // that no old tail survives and the mode goes back to 0600.
  put(runner_token_path(dir.path()), "old token that is longer than the new one");
  ::chmod(runner_token_path(dir.path()).c_str(), 0644);
  ASSERT_TRUE(write_runner_token(dir.path(), "new"));
  EXPECT_EQ(tovisk::files::read_all(runner_token_path(dir.path())).value(), "new");
  struct stat info {};
  ASSERT_EQ(::stat(runner_token_path(dir.path()).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  // Only the token file itself remains, so whatever the replace wrote along the way is gone.
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

// An empty token is still a successful write. The file exists and holds zero bytes.
TEST(RunnerTokenFile, EmptyTokenWritesAnEmptyFile) {
  TempDir dir;
  ASSERT_TRUE(write_runner_token(dir.path(), ""));
  EXPECT_EQ(tovisk::files::read_all(runner_token_path(dir.path())).value(), "");
}

TEST(RunnerTokenFile, AFailedWriteLeavesWhatWasThereAndNoTemporaryFile) {
  TempDir dir;
  // A folder where the file should be: the rename over it fails.
  std::filesystem::create_directory(runner_token_path(dir.path()));
  EXPECT_FALSE(write_runner_token(dir.path(), "tok"));
  EXPECT_TRUE(std::filesystem::is_directory(runner_token_path(dir.path())));
  // The directory is untouched and it is still the only entry, so the failed attempt left no
  // temporary file.
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(RunnerTokenFile, WritingIntoAMissingFolderFails) {
  TempDir dir;
  // The writer does not create the folder.
  EXPECT_FALSE(write_runner_token(dir.path() / "missing", "tok"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

// Whitespace is trimmed from both ends, including Unicode spaces such as U+3000 and U+00A0, and
// inner spaces stay. An empty file, a blank file, content that is not UTF-8, or a missing file all
// give nullopt.
TEST(RunnerTokenFile, ReadsBackTheTrimmedTokenOrNothing) {
  const struct {
    const char* name;
    std::optional<std::string> content;  // nothing: no file
    std::optional<std::string> token;
  } cases[] = {
      {"plain", "abc", "abc"},
      {"spaces and line ending", "  abc \r\n", "abc"},
      {"inner spaces stay", " a b ", "a b"},
      {"unicode white space trimmed", "\u3000abc\u00a0", "abc"},
      {"missing file", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt},
      {"blank", " \t\r\n ", std::nullopt},
      {"not utf-8", "ab\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // A content of nullopt means no file is created for that case.
    if (c.content) put(runner_token_path(dir.path()), *c.content);
    EXPECT_EQ(read_runner_token(dir.path()), c.token) << c.name;
  }
}

TEST(RunnerTokenFile, AFolderInPlaceOfTheFileIsNoToken) {
  TempDir dir;
  std::filesystem::create_directory(runner_token_path(dir.path()));
  // A directory at the token path reads as no token rather than as an error.
  EXPECT_EQ(read_runner_token(dir.path()), std::nullopt);
}

TEST(RunnerTokenFile, DeleteRemovesTheFileAndIgnoresAMissingOne) {
  TempDir dir;
  ASSERT_TRUE(write_runner_token(dir.path(), "tok"));
  delete_runner_token(dir.path());
  EXPECT_FALSE(std::filesystem::exists(runner_token_path(dir.path())));
  // Deleting again, and deleting inside a folder that does not exist, must not throw. The test
  // passes as long as these calls return.
  delete_runner_token(dir.path());
  delete_runner_token(dir.path() / "missing");
}

}  // namespace

// The folders the user picked: which folders they let the runner work in, and the file that keeps
// them across restarts.
#include "runner/client/picked_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "runner_fakes.h"
#include "util/files.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tovisk::runner::kPickedFoldersFile;
using tovisk::runner::kPickedFoldersKept;
using tovisk::runner::PickedFolders;
using tovisk::runner::testing::TempDir;

// Writes the bytes in binary mode, replacing any earlier contents. The stream is a temporary, so
// it is closed and flushed before the next statement reads the file.
void put(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

// Masks st_mode with 07777 to keep only the permission, setuid, setgid and sticky bits, so the
// result compares directly with 0600. A failed stat gives 0, which never equals a real expected
// mode.
mode_t mode_of(const fs::path& file) {
  struct stat info {};
  return ::stat(file.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Sorted so the comparison does not depend on the order in which the directory is listed.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::ranges::sort(names);
  return names;
}

// A project folder with a subfolder and a file, a private repository beside it, and links: one
// from the project out to the repository, one from elsewhere into the project.
class PickedFoldersTest : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, in declaration order, so dir exists before root
  // is taken from it. link-out leads from inside the project to the private repository; link-in
  // leads from root into proj/src.
  PickedFoldersTest() {
    fs::create_directories(data);
    fs::create_directories(project / "src" / "deep");
    fs::create_directories(outside);
    fs::create_directories(root / "proj-other");
    put(project / "file.txt", "x");
    fs::create_directory_symlink(outside, project / "link-out");
    fs::create_directory_symlink(project / "src", root / "link-in");
  }

  fs::path file() const { return data / kPickedFoldersFile; }

  TempDir dir;
  // Canonical so that the expected paths match what confine returns, since confine answers with
  // resolved paths.
  const fs::path root = fs::canonical(dir.path());
  const fs::path data = root / "data";
  const fs::path project = root / "proj";
  const fs::path outside = root / "outside" / "private-repo";
};

// confine answers with the resolved folder, not the asked text: src/../src/. and link-in both
// become proj/src. The match is by folder and not by string prefix, so proj-other is refused.
// Lying inside the project by name is not enough, as link-out shows. The asked path must be
// absolute, must exist and must be a directory.
TEST_F(PickedFoldersTest, OnlyAPickedFolderAndWhatLiesInsideItAreAvailable) {
  PickedFolders picked(file());
  ASSERT_TRUE(picked.remember(project));
  const struct {
    fs::path asked;
    std::optional<fs::path> available;
  } cases[] = {
      {project, project},
      {project / "src" / "deep", project / "src" / "deep"},
      {project / "src" / ".." / "src" / ".", project / "src"},
      {project.string() + "/", project},
      {root / "link-in", project / "src"},  // a link into the picked folder
      {root / "link-in" / "deep", project / "src" / "deep"},
      {project / ".." / "outside" / "private-repo", std::nullopt},
      {project / "..", std::nullopt},
      {project / "link-out", std::nullopt},  // a link out of it
      {project / "link-out" / ".." / "private-repo", std::nullopt},
      {outside, std::nullopt},
      {root / "proj-other", std::nullopt},  // the same letters, another folder
      {root, std::nullopt},
      {"/", std::nullopt},
      {"/etc", std::nullopt},
      {project / "missing", std::nullopt},
      {project / "file.txt", std::nullopt},
      {project.relative_path(), std::nullopt},  // relative: read against nothing the service knows
      {"", std::nullopt},
      {project.string() + std::string("\0/../..", 7), std::nullopt},  // cut short at the NUL
  };
  for (const auto& c : cases) {
    EXPECT_EQ(picked.confine(c.asked), c.available) << c.asked;
  }
}

TEST_F(PickedFoldersTest, NothingIsAvailableBeforeAPick) {
  PickedFolders picked(file());
  for (const fs::path& asked : {project, project / "src", outside, fs::path("/")}) {
    EXPECT_EQ(picked.confine(asked), std::nullopt) << asked;
  }
}

// Each case gets its own scratch folder, so a folder removed or replaced by one case cannot spill
// into the next. After the change, neither the old path, a path through it, nor the link's target
// is available. This holds in the live list and in one read back from the file.
TEST_F(PickedFoldersTest, APickedFolderThatIsGoneOrNowALinkConfinesNothing) {
  const struct {
    const char* name;
    void (*change)(const fs::path& project, const fs::path& outside);
  } cases[] = {
      {"removed", [](const fs::path& p, const fs::path&) { fs::remove_all(p); }},
      {"replaced by a link out",
       [](const fs::path& p, const fs::path& o) {
         fs::remove_all(p);
         fs::create_directory_symlink(o, p);
       }},
      {"replaced by a link to the root",
       [](const fs::path& p, const fs::path&) {
         fs::remove_all(p);
         fs::create_directory_symlink("/", p);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir scratch;
    const fs::path base = fs::canonical(scratch.path());
    const fs::path folder = base / "proj";
    const fs::path other = base / "other";
    fs::create_directories(folder / "src");
    fs::create_directories(other / "etc");
    PickedFolders picked(base / kPickedFoldersFile);
    ASSERT_TRUE(picked.remember(folder));
    c.change(folder, other);
    EXPECT_EQ(picked.confine(folder), std::nullopt);
    EXPECT_EQ(picked.confine(folder / "etc"), std::nullopt);
    EXPECT_EQ(picked.confine(other), std::nullopt);
    // After a restart too.
    EXPECT_EQ(PickedFolders(base / kPickedFoldersFile).confine(folder), std::nullopt);
  }
}

// Trace: picking proj/src/.. stores [proj]. link-in stores its target, giving [proj/src, proj].
// Picking proj again moves it to the front without a second copy, giving [proj, proj/src], which
// is both the JSON array on disk and the list read back.
TEST_F(PickedFoldersTest, PicksAreKeptResolvedAndSurviveARestart) {
  {
    PickedFolders picked(file());
    ASSERT_TRUE(picked.remember(project / "src" / ".."));
    ASSERT_TRUE(picked.remember(root / "link-in"));  // kept as the folder the link leads to
    ASSERT_TRUE(picked.remember(project));           // again: newest, and once
  }
  EXPECT_EQ(json::parse(tovisk::files::read_all(file()).value()),
            json({project.string(), (project / "src").string()}));
  const PickedFolders reloaded(file());
  EXPECT_EQ(reloaded.folders(), (std::vector<fs::path>{project, project / "src"}));
  EXPECT_EQ(reloaded.confine(project / "src" / "deep"), project / "src" / "deep");
  EXPECT_EQ(reloaded.confine(outside), std::nullopt);
}

// A refused pick changes nothing: the list stays empty and the file is never created.
TEST_F(PickedFoldersTest, OnlyExistingFoldersCanBePicked) {
  fs::create_directory(root / "\xff\xfe");  // a name that is not UTF-8, so no JSON can name it
  PickedFolders picked(file());
  for (const fs::path& folder : {project / "missing", project / "file.txt", project.relative_path(),
                                 fs::path(), root / "\xff\xfe"}) {
    EXPECT_FALSE(picked.remember(folder)) << folder;
  }
  EXPECT_TRUE(picked.folders().empty());
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(PickedFoldersTest, AMissingOrBrokenFileIsAnEmptyList) {
  // Each entry is file content that must load as an empty list: no file, non-JSON, JSON that is
  // not an array, an unterminated array, an array holding no strings, strings that are not
  // absolute paths, and a stray byte before a valid array.
  const std::optional<std::string> contents[] = {
      std::nullopt,  // no file
      "",
      "not json",
      "{}",
      R"("/")",
      R"([")",
      "[1, null, {}, [\"/\"]]",
      R"(["relative/proj", ""])",
      "\xff[]",
  };
  for (const auto& content : contents) {
    SCOPED_TRACE(content.value_or("<no file>"));
    // Removed first so the no-file case really has no file. The pick that follows then rewrites it
    // as a one-entry array.
    fs::remove(file());
    if (content) put(file(), *content);
    PickedFolders picked(file());
    EXPECT_TRUE(picked.folders().empty());
    EXPECT_EQ(picked.confine(project), std::nullopt);
    EXPECT_EQ(picked.confine("/"), std::nullopt);
    // The next pick writes a good list in its place.
    ASSERT_TRUE(picked.remember(project));
    EXPECT_EQ(json::parse(tovisk::files::read_all(file()).value()), json({project.string()}));
  }
}

TEST_F(PickedFoldersTest, GoodEntriesOfAFileSurviveBadOnes) {
  // Trace: 5 and relative are dropped, and the trailing-slash form loads as proj, so the plain
  // proj is a duplicate. /nowhere/x is kept although it does not exist, so loading checks the text
  // but not the disk.
  put(file(), json({5, "relative", project.string() + "/", project.string(), "/nowhere/x"}).dump());
  const PickedFolders picked(file());
  EXPECT_EQ(picked.folders(), (std::vector<fs::path>{project, "/nowhere/x"}));
  EXPECT_EQ(picked.confine(project / "src"), project / "src");
}

TEST_F(PickedFoldersTest, TheFileIsTheOwnersAloneAndReplacedWhole) {
  put(file(), "[]");
  ::chmod(file().c_str(), 0644);
  // Constructing the list removes a leftover temporary file of this shape, leaving only
  // picked-folders.json in the data folder.
  put(data / ".picked-folders.json.a1B2c3", "[\"/\"]");  // left by a crash in a write
  PickedFolders picked(file());
  EXPECT_EQ(names_in(data), std::vector<std::string>{"picked-folders.json"});

  // The umask is restored before the assertion, because a failing ASSERT returns at once and would
  // leave the process umask at zero for later tests. The saved file still comes out 0600, and no
  // temporary file is left behind.
  const mode_t old_mask = ::umask(0);  // even with a permissive umask
  const bool remembered = picked.remember(project);
  ::umask(old_mask);
  ASSERT_TRUE(remembered);
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(names_in(data), std::vector<std::string>{"picked-folders.json"});
}

TEST_F(PickedFoldersTest, OnlyTheNewestPicksAreKept) {
  std::vector<fs::path> folders;
  for (std::size_t i = 0; i < kPickedFoldersKept + 6; ++i) {
    folders.push_back(root / "many" / std::to_string(i));
    fs::create_directories(folders.back());
  }
  PickedFolders picked(file());
  for (const fs::path& folder : folders) ASSERT_TRUE(picked.remember(folder));
  ASSERT_TRUE(picked.remember(folders[10]));  // picked again: the newest

  std::vector<fs::path> expected{folders[10]};
  // Counts i down from the last index to 6 without unsigned wrap-around. With folders[10] moved to
  // the front, the rest follow newest first, giving exactly kPickedFoldersKept entries; the ASSERT
  // checks this before the lists are compared.
  for (std::size_t i = folders.size(); i-- > 6;) {
    if (i != 10) expected.push_back(folders[i]);
  }
  ASSERT_EQ(expected.size(), kPickedFoldersKept);
  EXPECT_EQ(picked.folders(), expected);
  EXPECT_EQ(PickedFolders(file()).folders(), expected);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(picked.confine(folders[i]), std::nullopt) << i;
  EXPECT_EQ(picked.confine(folders[6]), folders[6]);
}

}  // namespace

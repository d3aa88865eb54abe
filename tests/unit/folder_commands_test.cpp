// The project-folder commands against the recording desktop: what the chooser's answer settles
// with, and which folders are handed to the file manager.
#include "shell/folder_commands.h"

#include <gtest/gtest.h>

#include "support/fake_desktop.h"
#include "support/temp_dir.h"

#include <fstream>

namespace {

using tovisk::shell::pick_build_folder;
using tovisk::shell::reveal_build_folder;
using tovisk::testing::FakeDesktop;
using tovisk::testing::TempDir;
using nlohmann::json;

// The folder is passed on before the page is told, so the runner can already work in it when the
// page names it to the service.
TEST(FolderCommands, PickSettlesWithTheChosenFolderOrNullAndPassesTheFolderOnFirst) {
  struct Case {
    std::optional<std::string> picked;
    json expected;
  };
  const Case cases[] = {
      {std::nullopt, nullptr},                // cancelled
      {"", nullptr},                          // blank
      {" \t\u00a0", nullptr},                 // white space only, Unicode included
      {"/home/me/site", "/home/me/site"},
      {" /home/me/x ", " /home/me/x "},       // kept as chosen
  };
  for (const auto& c : cases) {
    FakeDesktop desktop;
    desktop.picked = c.picked;
    std::optional<std::expected<json, std::string>> settled;
    std::vector<std::string> passed_on;
    pick_build_folder(
        desktop, [&](std::expected<json, std::string> r) { settled = std::move(r); },
        [&](const std::string& path) {
          EXPECT_FALSE(settled.has_value()) << "the page heard first";
          passed_on.push_back(path);
        });
    ASSERT_TRUE(settled && settled->has_value());
    EXPECT_EQ(**settled, c.expected);
    EXPECT_EQ(desktop.picker_titles, std::vector<std::string>{"Choose a project folder"});
    const std::vector<std::string> expected_passed_on =
        c.expected.is_null() ? std::vector<std::string>{}
                             : std::vector<std::string>{c.expected.get<std::string>()};
    EXPECT_EQ(passed_on, expected_passed_on);
  }
}

TEST(FolderCommands, RevealOpensOnlyExistingFolders) {
  TempDir dir;
  const std::string file = (dir.path() / "file.txt").string();
  { std::ofstream(file) << "x"; }
  FakeDesktop desktop;
  EXPECT_EQ(reveal_build_folder(desktop, (dir.path() / "gone").string()).error(),
            "That folder isn't available.");
  EXPECT_EQ(reveal_build_folder(desktop, file).error(), "That folder isn't available.");
  EXPECT_EQ(reveal_build_folder(desktop, "").error(), "That folder isn't available.");
  EXPECT_TRUE(desktop.opened_folders.empty());

  EXPECT_TRUE(reveal_build_folder(desktop, dir.path().string()).has_value());
  EXPECT_EQ(desktop.opened_folders, std::vector<std::string>{dir.path().string()});

  desktop.folder_opens = false;
  EXPECT_EQ(reveal_build_folder(desktop, dir.path().string()).error(),
            "Couldn't open that folder.");
}

}  // namespace

// Names and the folder a page's downloads are saved under.
#include "platform/download_names.h"

#include <gtest/gtest.h>

#include <set>

namespace tovisk::platform {
namespace {

// The cases show every folder part cut away whichever slash is used, names that are empty or only
// dots and spaces falling back to "download", control characters turned into underscores, trailing
// dots dropped and multi-byte characters kept whole.
TEST(DownloadNames, SuggestedNamesBecomeOnePlainFileName) {
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../.bashrc", "bashrc"},
      {"/etc/passwd", "passwd"},
      {"a\\b\\evil.exe", "evil.exe"},
      {"..", "download"},
      {" . ", "download"},
      {"", "download"},
      {"line\nbreak\t.txt", "line_break_.txt"},
      {"trailing dots...", "trailing dots"},
      {"na\xc3\xafve.txt", "na\xc3\xafve.txt"},
  };
  for (const auto& [suggested, expected] : cases) {
    EXPECT_EQ(safe_file_name(suggested), expected) << suggested;
  }
  // 300 x's, a two-byte character and ".tar.gz" exceed 200 bytes. Ending in "x.tar.gz" shows that
  // the cut comes out of the stem, taking the two-byte character with it, while both extensions
  // stay.
  const std::string long_name = safe_file_name(std::string(300, 'x') + "\xc3\xa9.tar.gz");
  EXPECT_LE(long_name.size(), 200u);
  EXPECT_TRUE(long_name.ends_with("x.tar.gz"));
  // A cut never splits a character.
  std::string wide;
  // 120 two-byte characters make 240 bytes, so an even length of at most 200 after the cut means
  // it fell between characters.
  for (int i = 0; i < 120; ++i) wide += "\xc3\xa9";
  const std::string cut = safe_file_name(wide);
  EXPECT_LE(cut.size(), 200u);
  EXPECT_EQ(cut.size() % 2, 0u);
}

TEST(DownloadNames, NeverTheNameOfAFileThatIsThere) {
  std::set<std::string> present = {"report.pdf", "report (1).pdf", "report (2).pdf.part",
                                   "notes", "backup.tar.gz"};
  const auto taken = [&present](const std::string& name) { return present.count(name) > 0; };
  EXPECT_EQ(unique_file_name("fresh.txt", taken), "fresh.txt");
  // "report (2).pdf" is itself free, but the ".part" file under that name also blocks it, so the
  // count goes on to 3.
  EXPECT_EQ(unique_file_name("report.pdf", taken), "report (3).pdf");
  EXPECT_EQ(unique_file_name("notes", taken), "notes (1)");
  EXPECT_EQ(unique_file_name("backup.tar.gz", taken), "backup (1).tar.gz");
  EXPECT_EQ(unique_file_name("x", [](const std::string&) { return true; }), std::nullopt);
}

TEST(DownloadNames, TheDownloadsFolderIsNeverTheHomeFolder) {
  EXPECT_EQ(downloads_folder("/home/ann/Téléchargements", "/home/ann"),
            "/home/ann/Téléchargements");
  EXPECT_EQ(downloads_folder("/home/ann/", "/home/ann"), "/home/ann/Downloads");
  EXPECT_EQ(downloads_folder("/home/ann/.", "/home/ann"), "/home/ann/Downloads");
  EXPECT_EQ(downloads_folder(std::nullopt, "/home/ann"), "/home/ann/Downloads");
  EXPECT_EQ(downloads_folder("relative/dl", "/home/ann"), "/home/ann/Downloads");
  EXPECT_EQ(downloads_folder("/", "/home/ann"), "/home/ann/Downloads");
}

}  // namespace
}  // namespace tovisk::platform

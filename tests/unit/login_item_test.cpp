// Opening at login through an XDG autostart entry in a folder of the test's own.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/desktop_integration.h"
#include "support/temp_dir.h"

namespace tovisk {
namespace {

TEST(LoginItem, AutostartEntryComesAndGoes) {
  testing::TempDir tmp;
  const auto dir = tmp.path() / "config" / "autostart";
  auto item = platform::create_login_item(dir);
  EXPECT_EQ(item->is_registered(), false);
  ASSERT_TRUE(item->set_registered(true));
  EXPECT_EQ(item->is_registered(), true);
  std::ifstream in(dir / "com.tovisk.app.desktop");
  const std::string entry((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(entry.find("[Desktop Entry]\nType=Application\nName=Tovisk\nIcon=com.tovisk.app\n"),
            std::string::npos);
  // The executable with no arguments of its own.
  EXPECT_NE(entry.find("\nExec=/"), std::string::npos);
  EXPECT_EQ(entry.find("%u"), std::string::npos);
  ASSERT_TRUE(item->set_registered(false));
  EXPECT_EQ(item->is_registered(), false);
  EXPECT_TRUE(item->set_registered(false));  // already off is fine
}

TEST(LoginItem, AnEntryHiddenByTheDesktopCountsAsOffAndAnUnreadableOneFails) {
  testing::TempDir tmp;
  auto item = platform::create_login_item(tmp.path());
  std::ofstream(tmp.path() / "com.tovisk.app.desktop") << "[Desktop Entry]\nHidden=true\n";
  EXPECT_EQ(item->is_registered(), false);
  std::filesystem::remove(tmp.path() / "com.tovisk.app.desktop");
  std::filesystem::create_directory(tmp.path() / "com.tovisk.app.desktop");
  EXPECT_FALSE(item->is_registered().has_value());
}

}  // namespace
}  // namespace tovisk

// The desktop entry, icon and scheme handler the shell writes for the current user: a portable
// install writes its own, a package install none, and either removes an entry of ours that names
// an executable gone since. The user's folders are the test's own (XDG_DATA_HOME, XDG_CONFIG_HOME).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/linux/desktop_entry.h"
#include "support/temp_dir.h"

namespace tovisk {
namespace {

namespace fs = std::filesystem;
namespace ld = platform::linux_desktop;

void write(const fs::path& path, const std::string& text, fs::perms mode = fs::perms::owner_all) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, mode);
}

// Every file below `dir`, relative to it.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_directory()) out.push_back(fs::relative(it->path(), dir).string());
  }
  return out;
}

class DesktopIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", data().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config().c_str(), 1);
  }
  fs::path data() const { return tmp_.path() / "home/data"; }
  fs::path config() const { return tmp_.path() / "home/config"; }
  fs::path entry() const { return data() / "applications/com.tovisk.app.desktop"; }
  fs::path icon() const { return data() / "icons/hicolor/128x128/apps/com.tovisk.app.png"; }
  // The Debian package's files unpacked under a root of the test's own.
  fs::path packaged_executable() const {
    const fs::path root = tmp_.path() / "root";
    write(root / "usr/share/applications/com.tovisk.app.desktop", "[Desktop Entry]\n");
    write(root / "usr/lib/tovisk/tovisk", "");
    return root / "usr/lib/tovisk/tovisk";
  }
  // The portable archive unpacked: the launcher `tovisk` and the shell `tovisk-bin`.
  fs::path portable_executable() const {
    const fs::path folder = tmp_.path() / "my apps/tovisk-0.0.15";
    write(folder / "tovisk", "#!/bin/sh\n");
    write(folder / "tovisk-bin", "");
    return folder / "tovisk-bin";
  }
  testing::TempDir tmp_;
};

TEST_F(DesktopIdentity, PackageInstallsAreKnownByFolderOrByThePackagesOwnEntry) {
  EXPECT_EQ(ld::install_kind("/usr/lib/tovisk/tovisk"), ld::InstallKind::Package);
  EXPECT_EQ(ld::install_kind("/opt/tovisk/tovisk"), ld::InstallKind::Package);
  EXPECT_EQ(ld::install_kind(packaged_executable()), ld::InstallKind::Package);
  EXPECT_EQ(ld::install_kind(portable_executable()), ld::InstallKind::Portable);
  // The package's folder names without its entry beside them: a folder a user named so.
  EXPECT_EQ(ld::install_kind(tmp_.path() / "opt/lib/tovisk/tovisk"), ld::InstallKind::Portable);
  EXPECT_EQ(ld::install_kind("/home/u/tovisk-0.0.15/tovisk-bin"), ld::InstallKind::Portable);
}

TEST_F(DesktopIdentity, PackageInstallWritesNoEntryIconOrSchemeHandler) {
  const fs::path exe = packaged_executable();
  ld::install_identity_files(exe, "PNG");
  ASSERT_TRUE(ld::register_scheme_handler(exe, "tovisk"));
  EXPECT_EQ(files_in(tmp_.path() / "home"), std::vector<std::string>{});
}

TEST_F(DesktopIdentity, PortableInstallWritesItsEntryNamingTheLauncherAndTheIcon) {
  const fs::path exe = portable_executable();
  ld::install_identity_files(exe, "PNG");
  const std::string text = testing::read_file(entry());
  EXPECT_NE(text.find("\nExec=\"" + (exe.parent_path() / "tovisk").string() + "\" %u\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nMimeType=x-scheme-handler/tovisk;\n"), std::string::npos);
  EXPECT_EQ(testing::read_file(icon()), "PNG");

  // The scheme's default handler is that entry, in the user's mimeapps.list.
  ASSERT_TRUE(ld::register_scheme_handler(exe, "tovisk"));
  EXPECT_NE(testing::read_file(config() / "mimeapps.list")
                .find("x-scheme-handler/tovisk=com.tovisk.app.desktop"),
            std::string::npos);
}

TEST_F(DesktopIdentity, AStaleEntryOfOursGoesWithItsIconForEitherInstall) {
  const auto stale = [this](const std::string& exec) {
    write(entry(), "[Desktop Entry]\nType=Application\nName=Tovisk\nIcon=com.tovisk.app\nExec=" +
                       exec + " %u\n");
    write(icon(), "PNG");
  };
  // An earlier package's executable, removed with the package.
  stale("/usr/lib/tovisk-gone/tovisk");
  ld::install_identity_files(packaged_executable(), "PNG");
  EXPECT_EQ(files_in(tmp_.path() / "home"), std::vector<std::string>{});

  // The entry an earlier version of the package wrote for itself, before this one wrote none:
  // it names the package's executable, which is there, and would outlive the package.
  stale(packaged_executable().string());
  ld::install_identity_files(packaged_executable(), "PNG");
  EXPECT_EQ(files_in(tmp_.path() / "home"), std::vector<std::string>{});

  // A portable folder since deleted, its path quoted as the entry's rules want; the portable
  // install running now writes its own in its place.
  stale(R"("/tmp/gone 100%% \\"x\\"/tovisk")");
  ASSERT_TRUE(ld::remove_stale_application_entry());
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_FALSE(fs::exists(icon()));
  stale("/tmp/gone/tovisk");
  const fs::path exe = portable_executable();
  ld::install_identity_files(exe, "PNG");
  EXPECT_NE(testing::read_file(entry()).find(exe.parent_path().string()), std::string::npos);
  EXPECT_TRUE(fs::exists(icon()));
}

TEST_F(DesktopIdentity, AnEntryNamingALiveExecutableOrNotOursIsKept) {
  // A portable install elsewhere that is still there: a package install leaves its entry alone.
  const fs::path live = portable_executable().parent_path() / "tovisk";
  const std::string ours =
      "[Desktop Entry]\nIcon=com.tovisk.app\nExec=\"" + live.string() + "\" %u\n";
  write(entry(), ours);
  write(icon(), "PNG");
  ld::install_identity_files(packaged_executable(), "OTHER");
  EXPECT_EQ(testing::read_file(entry()), ours);
  EXPECT_EQ(testing::read_file(icon()), "PNG");

  // An entry under our file name that names neither our icon nor our window class.
  const std::string foreign = "[Desktop Entry]\nIcon=someone-else\nExec=/nowhere/tovisk %u\n";
  write(entry(), foreign);
  EXPECT_FALSE(ld::remove_stale_application_entry());
  EXPECT_EQ(testing::read_file(entry()), foreign);
  // A program found through PATH cannot be judged from here.
  write(entry(), "[Desktop Entry]\nIcon=com.tovisk.app\nExec=tovisk %u\n");
  EXPECT_FALSE(ld::remove_stale_application_entry());
}

}  // namespace
}  // namespace tovisk

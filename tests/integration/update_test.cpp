// The updater facility against the stand-in service: manifests and portable archives signed by
// Debian's minisign tool in the test, tampered and hostile packages, and the portable install
// into a temporary folder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runner_stand_in.h"
#include "support/fake_desktop.h"
#include "support/temp_dir.h"
#include "update/http_updater.h"
#include "update/portable_install.h"
#include "update/update_platform.h"
#include "update/update_state.h"

namespace tovisk::update {
namespace {

namespace fs = std::filesystem;
using tovisk::testing::TempDir;

// The version the updater is told is running; the manifests offer 1.1.0 or 99.0.0 above it.
constexpr std::string_view kRunning = "1.0.0";

// ASSERT inside a void helper only returns from run, so the calling test goes on after a failed
// command and fails later on a missing file.
void run(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Reads the whole file as bytes; a missing file yields an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// sodium_base64_ENCODED_LEN counts the NUL that sodium_bin2base64 writes. The resize drops it: 3
// bytes need 4 characters plus 1, leaving a string of length 4.
std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// A minisign key pair with an empty password, made by the minisign tool.
struct KeyPair {
  fs::path public_file;
  fs::path secret_file;
  // The build setting's form: base64 of the whole public key file.
  std::string setting() const { return base64(read_file(public_file)); }
};

// -W makes a key with no password, so later signing runs without a prompt.
KeyPair make_key_pair(const fs::path& dir, const std::string& name) {
  KeyPair keys{dir / (name + ".pub"), dir / (name + ".key")};
  run("minisign -G -W -p " + keys.public_file.string() + " -s " + keys.secret_file.string() +
      " >/dev/null");
  return keys;
}

// Prehashed is minisign's default signing of the file's hash; Legacy (-l) signs the file itself.
// The updater must accept both.
enum class SigForm { Prehashed, Legacy };

// The trusted comment scripts/release.sh signs a release with.
std::string release_comment(std::string_view version, std::string_view archive_name) {
  // For example "tovisk 1.1.0 tovisk-1.1.0-linux-x86_64.tar.gz timestamp:<seconds>". The updater
  // checks the version and file name in this text.
  return "tovisk " + std::string(version) + " " + std::string(archive_name) +
         " timestamp:" + std::to_string(std::time(nullptr));
}

// Signs `file` with `comment` as its trusted comment (minisign's own when empty) and returns the
// manifest's form of the signature (base64 of the .minisig file).
std::string sign_with_comment(const fs::path& file, const KeyPair& keys, SigForm form,
                              const std::string& comment) {
  const fs::path sig = file.string() + ".minisig";
  // The old .minisig is removed first, so a failed signing cannot leave an earlier signature to be
  // read back.
  fs::remove(sig);
  // The comment goes inside single quotes for the shell, so a comment containing a quote would
  // break the command.
  run("minisign -S -W -s " + keys.secret_file.string() + " -m " + file.string() +
      (form == SigForm::Legacy ? " -l" : "") + (comment.empty() ? "" : " -t '" + comment + "'") +
      " >/dev/null");
  return base64(read_file(sig));
}

// Signs `file` as release.sh signs the release `version` published under `archive_name`.
std::string sign(const fs::path& file, const KeyPair& keys, SigForm form,
                 std::string_view version = "1.1.0",
                 std::string_view archive_name = "tovisk-1.1.0-linux-x86_64.tar.gz") {
  return sign_with_comment(file, keys, form, release_comment(version, archive_name));
}

constexpr std::string_view kPackagePath = "/packages/tovisk-1.1.0-linux-x86_64.tar.gz";

// A portable archive: tovisk-<version>/ with `tovisk`, `ui/index.html` and `tovisk.png`.
fs::path make_portable_archive(const fs::path& dir, const std::string& version) {
  // Tarring with -C from the parent makes every entry start with tovisk-<version>/, the single top
  // folder the installer requires.
  const fs::path top = dir / ("tovisk-" + version);
  write_file(top / "tovisk", "#!/bin/sh\necho tovisk " + version + "\n");
  fs::permissions(top / "tovisk", fs::perms(0755));
  write_file(top / "ui" / "index.html", "<p>" + version + "</p>");
  write_file(top / "tovisk.png", "png");
  const fs::path archive = dir / ("tovisk-" + version + "-linux-x86_64.tar.gz");
  run("tar -C " + dir.string() + " -czf " + archive.string() + " tovisk-" + version);
  return archive;
}

// An archive with hand-made entries (names tar itself would clean up), built with Python's
// tarfile: each entry is "name" (a file), "name/" (a folder) or "name->target" (a link).
fs::path make_hostile_archive(const fs::path& dir, const std::string& name,
                              const std::vector<std::string>& entries) {
  const fs::path archive = dir / (name + ".tar.gz");
  // Entry names go into TarInfo unchanged, so "..", absolute paths and links reach the archive
  // exactly as given. Files hold "x\n" with mode 0755.
  std::string script =
      "import tarfile,io,sys\n"
      "t=tarfile.open(sys.argv[1],'w:gz')\n"
      "for e in sys.argv[2:]:\n"
      "  i=tarfile.TarInfo(e.split('->')[0].rstrip('/'))\n"
      "  if '->' in e: i.type=tarfile.SYMTYPE; i.linkname=e.split('->')[1]; t.addfile(i)\n"
      "  elif e.endswith('/'): i.type=tarfile.DIRTYPE; i.mode=0o755; t.addfile(i)\n"
      "  else: i.size=2; i.mode=0o755; t.addfile(i, io.BytesIO(b'x\\n'))\n"
      "t.close()\n";
  write_file(dir / "make_archive.py", script);
  std::string command = "python3 " + (dir / "make_archive.py").string() + " " + archive.string();
  // Each entry is single-quoted so "->" and leading slashes pass through the shell untouched.
  for (const auto& e : entries) command += " '" + e + "'";
  run(command);
  return archive;
}

// An old portable install: tovisk-1.0.0/ with its own files.
fs::path make_old_install(const fs::path& dir) {
  const fs::path install = dir / "tovisk-1.0.0";
  write_file(install / "tovisk", "old program");
  fs::permissions(install / "tovisk", fs::perms(0755));
  write_file(install / "ui" / "index.html", "old ui");
  write_file(install / "only-in-old", "old");
  return install;
}

// The names beside the install: only the install itself once an install is over.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // Sorted, because directory_iterator order is unspecified and the tests compare whole vectors.
  std::sort(names.begin(), names.end());
  return names;
}

// A loopback server whose one answer never ends: after `head` it sends `piece` again and again
// until the client goes away, and counts the body bytes it got out by then.
class EndlessServer {
 public:
  // If the socket cannot be set up, the test is marked failed and no thread starts; port_ stays 0
  // and url() then points at port 0.
  EndlessServer(std::string head, std::string piece)
      : head_(std::move(head)), piece_(std::move(piece)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listener down wakes accept if no client came. joinable() covers the constructor's
  // early return, where no thread exists.
  ~EndlessServer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  EndlessServer(const EndlessServer&) = delete;
  EndlessServer& operator=(const EndlessServer&) = delete;

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // The body bytes sent once the client has gone away, or nothing if it is still reading.
  std::optional<std::size_t> wait_until_client_left(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    // Waits for serve() to set sent_, which happens only after its send loop has stopped because
    // the client closed or stalled.
    if (!ended_.wait_for(lock, timeout, [this] { return sent_.has_value(); })) return std::nullopt;
    return sent_;
  }

 private:
  // Reads until the end of the request head and sends the head once. It then sends the piece until
  // a send fails; MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. Only body
  // bytes are counted.
  void serve() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::size_t sent = 0;
    if (fd >= 0) {
      // A client that stopped reading but stayed connected ends the stream too, so the test
      // fails rather than hangs.
      const timeval stall{.tv_sec = 20, .tv_usec = 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      const auto head_sent = ::send(fd, head_.data(), head_.size(), MSG_NOSIGNAL);
      // Body pieces follow only when the whole head went out, so a short head send reports 0 body
      // bytes.
      if (head_sent == static_cast<ssize_t>(head_.size())) {
        for (;;) {
          const ssize_t n = ::send(fd, piece_.data(), piece_.size(), MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
      }
      ::close(fd);
    }
    // Set even when accept failed, so a waiter always wakes with a count, 0 in that case.
    std::lock_guard lock(mutex_);
    sent_ = sent;
    ended_.notify_all();
  }

  std::string head_;
  std::string piece_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::optional<std::size_t> sent_;
};

// The three ways an answer can be longer than the updater holds: said in its head, or sent
// without end with or without chunked framing.
struct Oversized {
  const char* name;
  std::string head;
  std::string piece;
};

// announced_length states a Content-Length past the cap. endless_until_close has no length and
// never closes. endless_chunks repeats one chunk of 65536 spaces with size line "10000" and never
// sends the final zero chunk.
std::vector<Oversized> oversized_answers(std::size_t announced) {
  const std::string spaces(64 * 1024, ' ');
  char size_line[16];
  // 16 bytes hold "10000\r\n" and its NUL with room to spare.
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", spaces.size());
  return {
      {"announced_length", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(announced) +
                               "\r\n\r\n",
       spaces},
      {"endless_until_close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", spaces},
      {"endless_chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       size_line + spaces + "\r\n"},
  };
}

class UpdateIntegration : public ::testing::Test {
 protected:
  // One service and one pair of minisign keys serve the whole suite; SetUp resets the service
  // before each test so nothing carries over.
  static void SetUpTestSuite() {
    service_ = new runner::testing::StandIn();
    keys_dir_ = new TempDir();
    trusted_ = new KeyPair(make_key_pair(keys_dir_->path(), "trusted"));
    other_ = new KeyPair(make_key_pair(keys_dir_->path(), "other"));
  }
  static void TearDownTestSuite() {
    delete other_;
    delete trusted_;
    delete keys_dir_;
    delete service_;
  }
  void SetUp() override { ASSERT_EQ(service_->post("/__engine/reset").first, 200); }

  static std::string url(std::string_view path) { return service_->base_url() + std::string(path); }

  // Serves `archive` at `path`, and a manifest offering it as `version` with `signature`.
  static void offer(const std::string& version, const fs::path& archive, const std::string& path,
                    const std::string& signature, nlohmann::json host_extra = nlohmann::json::object()) {
    host_extra["path"] = path;
    host_extra["file"] = archive.string();
    ASSERT_EQ(service_->post("/__engine/host", host_extra).first, 200);
    const nlohmann::json manifest = {
        {"version", version},
        {"platforms",
         {{"linux-x86_64-portable", {{"url", url(path)}, {"signature", signature}}}}}};
    ASSERT_EQ(service_->post("/__update/manifest", {{"json", manifest}}).first, 200);
  }

  // The default key is the trusted pair's setting; passing nullopt builds an updater with no key.
  static HttpUpdater updater(const fs::path& install_folder,
                             std::optional<std::string> key = trusted_->setting()) {
    return HttpUpdater({.manifest_url = url("/desktop/latest.json"),
                        .public_key = std::move(key),
                        .running_version = std::string(kRunning),
                        .platform_keys = kLinuxUpdateKeys,
                        .install_folder = install_folder});
  }

  static runner::testing::StandIn* service_;
  static TempDir* keys_dir_;
  static KeyPair* trusted_;
  static KeyPair* other_;
  TempDir dir_;
};

runner::testing::StandIn* UpdateIntegration::service_ = nullptr;
TempDir* UpdateIntegration::keys_dir_ = nullptr;
KeyPair* UpdateIntegration::trusted_ = nullptr;
KeyPair* UpdateIntegration::other_ = nullptr;

// After a reset the service offers no manifest update, so check succeeds with an empty result
// instead of an error.
TEST_F(UpdateIntegration, no_update_answer_offers_nothing) {
  auto facility = updater(dir_.path() / "install");
  const auto found = facility.check();
  ASSERT_TRUE(found) << found.error();
  EXPECT_FALSE(*found);
}

TEST_F(UpdateIntegration, signed_portable_archives_verify_and_replace_the_install) {
  // Both signature forms must verify. The install replaces the folder's contents in place: new
  // files appear, only-in-old disappears, tovisk keeps its exec bit, and no staging folder is left
  // beside it.
  for (const SigForm form : {SigForm::Prehashed, SigForm::Legacy}) {
    TempDir work;
    const fs::path archive = make_portable_archive(work.path(), "1.1.0");
    offer("1.1.0", archive, std::string(kPackagePath), sign(archive, *trusted_, form));
    const fs::path install = make_old_install(work.path() / "apps");

    auto facility = updater(install);
    const auto found = facility.check();
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->version, "1.1.0");
    EXPECT_EQ((*found)->current_version, kRunning);
    const auto package = facility.download(**found);
    ASSERT_TRUE(package) << package.error();
    // download returns the archive bytes exactly as served.
    EXPECT_EQ(*package, read_file(archive));

    const auto installed = facility.install({**found, *package});
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read_file(install / "tovisk"), "#!/bin/sh\necho tovisk 1.1.0\n");
    EXPECT_EQ(read_file(install / "ui" / "index.html"), "<p>1.1.0</p>");
    EXPECT_TRUE(fs::exists(install / "tovisk.png"));
    EXPECT_FALSE(fs::exists(install / "only-in-old"));
    EXPECT_NE(fs::status(install / "tovisk").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(names_in(work.path() / "apps"), std::vector<std::string>{"tovisk-1.0.0"});
  }
}

struct RefusedCase {
  const char* name;
  std::string reason;
};

TEST_F(UpdateIntegration, tampered_and_foreign_signatures_are_refused) {
  const fs::path archive = make_portable_archive(dir_.path(), "1.1.0");
  // The archive is signed three times and each signing overwrites the same .minisig file. The good
  // and foreign strings are captured first; the last signing leaves the trusted signature in the
  // file.
  const std::string good = sign(archive, *trusted_, SigForm::Prehashed);
  const std::string good_file = read_file(archive.string() + ".minisig");
  const std::string foreign = sign(archive, *other_, SigForm::Prehashed);
  sign(archive, *trusted_, SigForm::Prehashed);

  std::string comment_altered = good_file;
  // Changing the version in the trusted comment, 13 characters in place, keeps the file well
  // formed but breaks the signature that covers the comment.
  comment_altered.replace(comment_altered.find("tovisk 1.1.0 "), 13, "tovisk 1.1.1 ");
  std::string tampered = read_file(archive);
  // Flipping one bit in the middle of the archive leaves the signature intact but no longer
  // matching the bytes.
  tampered[tampered.size() / 2] ^= 0x01;
  write_file(dir_.path() / "tampered.tar.gz", tampered);

  struct Case {
    const char* name;
    fs::path file;
    std::string signature;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"tampered_package", dir_.path() / "tampered.tar.gz", good,
       "signature does not match the package"},
      {"altered_trusted_comment", archive, base64(comment_altered),
       "trusted comment does not match its signature"},
      {"signed_by_another_key", archive, foreign, "signature is by another key"},
      {"signature_not_base64", archive, "not base64 at all!", "malformed signature"},
      {"signature_file_cut_short", archive, base64(good_file.substr(0, 60)), "malformed signature"},
  };
  for (const auto& c : cases) {
    // Each case is served at its own path, named after the case.
    offer("1.1.0", c.file, std::string("/packages/") + c.name, c.signature);
    auto facility = updater(dir_.path() / "install");
    const auto found = facility.check();
    ASSERT_TRUE(found && *found) << c.name;
    const auto package = facility.download(**found);
    ASSERT_FALSE(package) << c.name;
    EXPECT_EQ(package.error(), "package 1.1.0 refused: " + c.reason) << c.name;
  }
}

// Regression: the signature was the only check, and it vouches for the archive, not for the
// manifest that offers it; an older release, correctly signed, was installed when offered as
// 99.0.0. The signed comment now has to name the offered version and file.
TEST_F(UpdateIntegration, a_signed_archive_offered_as_another_release_is_refused_and_logged) {
  const fs::path old_archive = make_portable_archive(dir_.path(), "0.9.0");
  const std::string old_name = "tovisk-0.9.0-linux-x86_64.tar.gz";
  const std::string new_name = "tovisk-99.0.0-linux-x86_64.tar.gz";
  struct Case {
    const char* name;
    std::string comment;  // as signed; empty: minisign's own
    std::string path;     // where the manifest says 99.0.0 is
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"older_release_under_its_own_name", release_comment("0.9.0", old_name),
       "/packages/" + old_name, "signed for version 0.9.0, not 99.0.0"},
      {"older_release_renamed_as_the_newer", release_comment("0.9.0", old_name),
       "/packages/" + new_name, "signed for version 0.9.0, not 99.0.0"},
      {"comment_naming_another_file",
       release_comment("99.0.0", "tovisk-99.0.0-linux-aarch64.tar.gz"), "/packages/" + new_name,
       "signed for tovisk-99.0.0-linux-aarch64.tar.gz, not the file the manifest names"},
      {"minisign_default_comment", "", "/packages/" + new_name,
       "trusted comment names no tovisk release"},
  };
  for (const auto& c : cases) {
    const std::string signature =
        sign_with_comment(old_archive, *trusted_, SigForm::Prehashed, c.comment);
    offer("99.0.0", old_archive, c.path, signature);
    const fs::path install = make_old_install(dir_.path() / c.name);
    auto facility = updater(install);
    tovisk::testing::FakeClock clock;
    std::vector<std::string> pushed;
    // run_task runs the task inline, so on_startup's check and download finish before it returns.
    // restart fails the test if anything gets as far as installing.
    UpdateController controller({
        .clock = clock,
        .updater = facility,
        .run_task = [](std::function<void()> task) { task(); },
        .run_in_app = [&pushed](std::string script) { pushed.push_back(std::move(script)); },
        .restart = [] { FAIL() << "nothing may be installed"; },
    });
    ::testing::internal::CaptureStderr();
    controller.on_startup();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The refusal is logged once to stderr, with the version from the manifest, not the one in the
    // signature.
    EXPECT_EQ(err, "tovisk updater: package 99.0.0 refused: " + c.reason + "\n") << c.name;
    EXPECT_FALSE(controller.snapshot().holds_update) << c.name;
    EXPECT_EQ(controller.snapshot().status.status, UpdateStatus::Idle) << c.name;
    // With no update held, this must return without touching the install.
    controller.relaunch_to_update();  // nothing held: nothing to install
    EXPECT_EQ(read_file(install / "tovisk"), "old program") << c.name;
  }
}

// Regression: the manifest was read whole, however long, so a server that never stopped sending
// had the shell killed for lack of memory. The check now ends at 1 MiB.
TEST_F(UpdateIntegration, an_endless_or_oversized_manifest_fails_the_check_at_the_cap) {
  // The announced case states one byte over kMaxManifestBytes. The other two never end, so the cap
  // has to cut the read short.
  for (const auto& answer : oversized_answers(kMaxManifestBytes + 1)) {
    EndlessServer server(answer.head, answer.piece);
    HttpUpdater facility({.manifest_url = server.url("/desktop/latest.json"),
                          .public_key = trusted_->setting(),
                          .running_version = std::string(kRunning),
                          .platform_keys = kLinuxUpdateKeys,
                          .install_folder = dir_.path() / "install"});
    const auto found = facility.check();
    ASSERT_FALSE(found) << answer.name;
    EXPECT_EQ(found.error(), "manifest is larger than 1 MiB") << answer.name;
    // The exchange ended there: the server sees the client go.
    const auto sent = server.wait_until_client_left(std::chrono::seconds(10));
    ASSERT_TRUE(sent) << answer.name;
    std::printf("[ measured ] %s: %zu body bytes sent before the client left\n", answer.name,
                *sent);
  }
}

TEST_F(UpdateIntegration, an_endless_or_oversized_package_fails_the_download_at_the_cap) {
  // 4 << 20 is 4,194,304 bytes, the 4 MiB named in the expected error.
  constexpr std::size_t kCap = std::size_t{4} << 20;
  for (const auto& answer : oversized_answers(kCap + 1)) {
    EndlessServer server(answer.head, answer.piece);
    const nlohmann::json manifest = {
        {"version", "1.1.0"},
        {"platforms",
         {{"linux-x86_64-portable",
           {{"url", server.url(kPackagePath)}, {"signature", "c2lnbmF0dXJl"}}}}}};
    ASSERT_EQ(service_->post("/__update/manifest", {{"json", manifest}}).first, 200);
    HttpUpdater facility({.manifest_url = url("/desktop/latest.json"),
                          .public_key = trusted_->setting(),
                          .running_version = std::string(kRunning),
                          .platform_keys = kLinuxUpdateKeys,
                          .install_folder = dir_.path() / "install",
                          .max_package_bytes = kCap});
    const auto found = facility.check();
    ASSERT_TRUE(found && *found) << answer.name;
    const auto package = facility.download(**found);
    ASSERT_FALSE(package) << answer.name;
    EXPECT_EQ(package.error(), "package is larger than 4 MiB") << answer.name;
    const auto sent = server.wait_until_client_left(std::chrono::seconds(10));
    ASSERT_TRUE(sent) << answer.name;
    std::printf("[ measured ] %s: %zu body bytes sent before the client left\n", answer.name,
                *sent);
  }
}

TEST_F(UpdateIntegration, without_a_key_nothing_verifies) {
  const fs::path archive = make_portable_archive(dir_.path(), "1.1.0");
  offer("1.1.0", archive, std::string(kPackagePath), sign(archive, *trusted_, SigForm::Prehashed));
  // With no key, the package is refused at download even though check still finds the update.
  auto facility = updater(dir_.path() / "install", std::nullopt);
  const auto found = facility.check();
  ASSERT_TRUE(found && *found);
  const auto package = facility.download(**found);
  ASSERT_FALSE(package);
  EXPECT_EQ(package.error(), "no update public key is built in");
}

TEST_F(UpdateIntegration, failed_downloads_are_failures) {
  const fs::path archive = make_portable_archive(dir_.path(), "1.1.0");
  const std::string signature = sign(archive, *trusted_, SigForm::Prehashed);
  // With length framing, a drop after 100 bytes is a failed request. With close framing, the same
  // drop reads as a complete but short body, which only the signature check refuses.
  const std::vector<std::pair<nlohmann::json, std::string>> cases = {
      {{{"status", 404}}, "package answered with status 404"},
      {{{"drop_after", 100}}, "package request failed: "},
      {{{"framing", "close"}, {"drop_after", 100}}, "package 1.1.0 refused: "},
  };
  for (const auto& [extra, reason] : cases) {
    offer("1.1.0", archive, std::string(kPackagePath), signature, extra);
    auto facility = updater(dir_.path() / "install");
    const auto found = facility.check();
    ASSERT_TRUE(found && *found);
    const auto package = facility.download(**found);
    ASSERT_FALSE(package) << extra.dump();
    EXPECT_TRUE(package.error().starts_with(reason)) << package.error();
  }
}

TEST_F(UpdateIntegration, a_download_that_stalls_fails) {
  const fs::path archive = make_portable_archive(dir_.path(), "1.1.0");
  // The stand-in holds the answer and never sends a byte of it.
  offer("1.1.0", archive, std::string(kPackagePath), sign(archive, *trusted_, SigForm::Prehashed),
        {{"hold", true}});
  // A 1-second read limit turns the held answer into a failed request quickly instead of waiting
  // on the default limits.
  HttpUpdater facility({.manifest_url = url("/desktop/latest.json"),
                        .public_key = trusted_->setting(),
                        .running_version = std::string(kRunning),
                        .platform_keys = kLinuxUpdateKeys,
                        .install_folder = dir_.path() / "install",
                        .package_limits = {.connect = std::chrono::seconds(10),
                                           .read = std::chrono::seconds(1)}});
  const auto found = facility.check();
  ASSERT_TRUE(found && *found);
  const auto package = facility.download(**found);
  ASSERT_FALSE(package);
  EXPECT_TRUE(package.error().starts_with("package request failed: ")) << package.error();
  // Releasing the held answer lets the service finish that request before the next test resets it.
  ASSERT_EQ(service_->post("/__engine/release", {{"path", std::string(kPackagePath)}}).first, 200);
}

TEST_F(UpdateIntegration, a_tampered_package_is_logged_and_nothing_is_offered) {
  const fs::path archive = make_portable_archive(dir_.path(), "1.1.0");
  const std::string signature = sign(archive, *trusted_, SigForm::Prehashed);
  std::string tampered = read_file(archive);
  // Flipping a bit in the last byte of the archive.
  tampered.back() ^= 0x01;
  write_file(dir_.path() / "tampered.tar.gz", tampered);
  offer("1.1.0", dir_.path() / "tampered.tar.gz", std::string(kPackagePath), signature);

  auto facility = updater(dir_.path() / "install");
  tovisk::testing::FakeClock clock;
  std::vector<std::string> pushed;
  UpdateController controller({
      .clock = clock,
      .updater = facility,
      .run_task = [](std::function<void()> task) { task(); },
      .run_in_app = [&pushed](std::string script) { pushed.push_back(std::move(script)); },
      .restart = [] { FAIL() << "nothing may be installed"; },
  });
  ::testing::internal::CaptureStderr();
  controller.on_startup();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "tovisk updater: package 1.1.0 refused: signature does not match the package\n");
  // A refused package ends idle with nothing held, and the app gets a single idle status push.
  EXPECT_EQ(controller.snapshot().status.status, UpdateStatus::Idle);
  EXPECT_FALSE(controller.snapshot().holds_update);
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_NE(pushed[0].find(R"({"status":"idle"})"), std::string::npos);
}

TEST_F(UpdateIntegration, a_signed_but_hostile_archive_fails_the_install_and_stays_held) {
  const fs::path install = make_old_install(dir_.path() / "apps");
  // The archive is signed exactly as built, so it passes verification. Only the installer's check
  // of entry names refuses the "../../x" entry.
  const fs::path archive = make_hostile_archive(
      dir_.path(), "hostile", {"tovisk-1.1.0/", "tovisk-1.1.0/tovisk", "tovisk-1.1.0/../../x"});
  offer("1.1.0", archive, std::string(kPackagePath), sign(archive, *trusted_, SigForm::Prehashed));

  auto facility = updater(install);
  tovisk::testing::FakeClock clock;
  std::vector<std::string> pushed;
  int restarts = 0;
  UpdateController controller({
      .clock = clock,
      .updater = facility,
      .run_task = [](std::function<void()> task) { task(); },
      .run_in_app = [&pushed](std::string script) { pushed.push_back(std::move(script)); },
      .restart = [&restarts] { ++restarts; },
  });
  controller.on_startup();
  ASSERT_EQ(controller.snapshot().status.status, UpdateStatus::Ready);

  ::testing::internal::CaptureStderr();
  controller.relaunch_to_update();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "tovisk updater: install failed: archive holds an unsafe entry name\n");
  EXPECT_EQ(restarts, 0);
  const UpdateSnapshot state = controller.snapshot();
  // A failed install keeps the verified update held and returns to Ready, so a later relaunch can
  // try again. Neither the install nor the folder beside it changes.
  EXPECT_EQ(state.status.status, UpdateStatus::Ready);
  EXPECT_EQ(state.status.version, "1.1.0");
  EXPECT_TRUE(state.holds_update);
  EXPECT_EQ(read_file(install / "tovisk"), "old program");
  EXPECT_EQ(names_in(dir_.path() / "apps"), std::vector<std::string>{"tovisk-1.0.0"});
  ASSERT_EQ(pushed.size(), 3u);  // ready, applying, ready
  EXPECT_NE(pushed[1].find(R"("status":"applying")"), std::string::npos);
  EXPECT_NE(pushed[2].find(R"("status":"ready")"), std::string::npos);
}

TEST_F(UpdateIntegration, bad_archives_leave_the_old_install_untouched) {
  // Each case uses a fresh folder. The installer must reject the archive before changing anything:
  // the old files stay, nothing appears beside the install, and nothing is written to /tmp.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"tovisk-1.1.0/", "tovisk-1.1.0/tovisk", "tovisk-1.1.0/../../escaped"},
       "archive holds an unsafe entry name"},
      {{"tovisk-1.1.0/", "tovisk-1.1.0/tovisk", "/tmp/absolute-entry"},
       "archive holds an unsafe entry name"},
      {{"../tovisk"}, "archive holds an unsafe entry name"},
      {{"tovisk-1.1.0/tovisk", "other/tovisk"}, "archive has more than one top folder"},
      {{"tovisk-1.1.0/tovisk", "tovisk-1.1.0/ui->/etc"}, "archive holds a link or special file"},
      {{"tovisk-1.1.0/ui/index.html"}, "archive holds no executable tovisk"},
      {{"tovisk"}, "archive has no top folder"},
  };
  for (const auto& [entries, reason] : cases) {
    TempDir work;
    const fs::path install = make_old_install(work.path() / "apps");
    const fs::path archive = make_hostile_archive(work.path(), "bad", entries);
    const auto installed = install_portable(read_file(archive), install);
    ASSERT_FALSE(installed) << reason;
    EXPECT_EQ(installed.error(), reason);
    EXPECT_EQ(read_file(install / "tovisk"), "old program") << reason;
    EXPECT_EQ(read_file(install / "only-in-old"), "old") << reason;
    EXPECT_EQ(names_in(work.path() / "apps"), std::vector<std::string>{"tovisk-1.0.0"}) << reason;
    EXPECT_FALSE(fs::exists("/tmp/absolute-entry"));
  }
}

TEST_F(UpdateIntegration, an_archive_that_is_not_tar_gz_or_is_cut_short_fails_the_install) {
  const fs::path good = make_portable_archive(dir_.path(), "1.1.0");
  const std::string bytes = read_file(good);
  // Bytes that are not gzip at all, and a good archive cut in half; both must fail the install and
  // leave the old one unchanged.
  for (const std::string& package : {std::string("not an archive"), bytes.substr(0, bytes.size() / 2)}) {
    TempDir work;
    const fs::path install = make_old_install(work.path() / "apps");
    const auto installed = install_portable(package, install);
    ASSERT_FALSE(installed);
    EXPECT_EQ(read_file(install / "tovisk"), "old program");
    EXPECT_EQ(names_in(work.path() / "apps"), std::vector<std::string>{"tovisk-1.0.0"});
  }
}

TEST_F(UpdateIntegration, an_install_folder_whose_parent_is_not_a_folder_fails_untouched) {
  // Tests run as root here, where permissions do not stop a write; a parent that is a file does.
  write_file(dir_.path() / "not-a-folder", "x");
  const fs::path archive = make_portable_archive(dir_.path(), "1.1.0");
  // The staging folder is made beside the install. Its parent here is a regular file, so that step
  // fails first and the file is left as it was.
  const auto installed = install_portable(read_file(archive), dir_.path() / "not-a-folder" / "app");
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "cannot create a staging folder beside the install");
  EXPECT_EQ(read_file(dir_.path() / "not-a-folder"), "x");
}

}  // namespace
}  // namespace tovisk::update

// The engineer installer against the stand-in service: real downloads over loopback, real ZIP
// archives built here, real unpacking into a temporary application data folder.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "runner/client/outgoing_queue.h"
#include "runner/install/engineer_install.h"
#include "runner/install/engineer_platform.h"
#include "runner_stand_in.h"
#include "support/temp_dir.h"

namespace tovisk::runner::install {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tovisk::testing::TempDir;

constexpr const char* kCheckMessage = "Couldn't check the engineer on this computer. Try again.";
constexpr const char* kSaveMessage = "Couldn't save the engineer on this computer. Try again.";
constexpr const char* kConnectionMessage =
    "Couldn't download the engineer. Check your connection and try again.";
constexpr const char* kLaterMessage = "Couldn't download the engineer. Try again in a few minutes.";
constexpr const char* kMissingMessage =
    "Couldn't download the engineer. The package isn't available. Try again later.";
constexpr const char* kStatusMessage = "Couldn't download the engineer. Try again.";
constexpr const char* kCheckOutMessage = "The engineer download didn't check out. Try again.";
constexpr const char* kSetUpMessage = "Couldn't set up the engineer. Try again.";
constexpr const char* kNotHereMessage = "Local builds aren't available for this computer yet.";
constexpr const char* kNoProgramMessage =
    "The engineer download didn't include a usable program. Try again.";

// One member of an archive built by make_zip: `data` holds the contents for a File and the link
// target for a Symlink, and is ignored for a Folder.
struct ZipEntry {
  enum Kind { File, Folder, Symlink };
  std::string name{};
  std::string data{};
  Kind kind{File};
};

// Write callback for archive_write_open: the client data is the std::string being filled, so each
// block libarchive hands over is appended to it. Returning the full length tells libarchive the
// whole block was taken.
int append_bytes(archive*, void* out, const void* buffer, std::size_t length) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buffer), length);
  return static_cast<int>(length);
}

// Adapts append_bytes to the ssize_t return type that archive_write_open expects for its writer.
ssize_t write_callback(archive* a, void* out, const void* buffer, std::size_t length) {
  return append_bytes(a, out, buffer, length);
}

// A ZIP archive of the entries, names exactly as given. `store` keeps the data uncompressed.
std::string make_zip(const std::vector<ZipEntry>& entries, bool store = false) {
  // Receives every byte of the archive through write_callback, so the returned string is the
  // complete ZIP once the writer is closed.
  std::string bytes;
  archive* writer = archive_write_new();
  archive_write_set_format_zip(writer);
  if (store) archive_write_zip_set_compression_store(writer);
  // Without this the last block would be padded out to libarchive's block size. The string then
  // holds exactly the ZIP's bytes, which matters for the digest the manifest advertises and for
  // the size-ratio limit.
  archive_write_set_bytes_in_last_block(writer, 1);
  // No open or close callbacks are needed: the string already exists and is returned by value.
  archive_write_open(writer, &bytes, nullptr, &write_callback, nullptr);
  for (const ZipEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    switch (e.kind) {
      case ZipEntry::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case ZipEntry::Folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        archive_entry_set_perm(entry, 0755);
        break;
      case ZipEntry::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_perm(entry, 0777);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
    }
    // EXPECT rather than ASSERT because the helper returns a value; a refused header is reported
    // and the loop goes on to the next entry.
    EXPECT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << archive_error_string(writer);
    // An empty file needs no data call: its header already declared size 0.
    if (e.kind == ZipEntry::File && !e.data.empty()) {
      archive_write_data(writer, e.data.data(), e.data.size());
    }
    archive_entry_free(entry);
  }
  // Closing writes the central directory, so `bytes` is only a usable ZIP after this call.
  archive_write_close(writer);
  archive_write_free(writer);
  return bytes;
}

// Lower-case hex SHA-256 of the bytes: 32 digest bytes give 64 characters, the form tests put in
// manifests and pins.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first, so a digest byte 0xa3 becomes "a3".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

// Used to show the installer matches digests regardless of letter case.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Seeded with the size, so the same size gives the same bytes on every run. The pseudo-random
// contents barely compress, keeping the archive about as large as the data.
std::string random_bytes(std::size_t size) {
  std::mt19937_64 random(size);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// A regular file its owner alone can run: the engineer sits in the user's own data folder.
bool is_executable_file(const fs::path& file) {
  // lstat does not follow links, so a symlink never counts. Masking with 07777 and requiring
  // exactly 0700 also fails on any group or other bit, or a setuid, setgid or sticky bit.
  struct stat info {};
  return ::lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         (info.st_mode & 07777) == 0700;
}

// What below `root` others than its owner may use, with its mode; links are not followed.
std::vector<std::string> open_to_others(const fs::path& root) {
  // Each entry is "path mode" in octal. An entry whose lstat fails is listed too, with mode 0,
  // since `info` stays zeroed. An empty result means everything below `root` is private to its
  // owner.
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0 || (info.st_mode & 077) != 0) {
      std::ostringstream mode;
      mode << std::oct << (info.st_mode & 07777);
      found.push_back(entry.path().string() + " " + mode.str());
    }
  }
  return found;
}

// std::string copies of the two program names, so they can be joined to paths and compared.
const std::string kAdapter(kEngineer.adapter_program);
const std::string kAgent(kEngineer.agent_program);

// A complete engineer: both programs (with a large incompressible one so the download has
// progress to report) and a file that is kept beside them.
std::vector<ZipEntry> engineer_entries() {
  // The first two entries sit at the top of the archive under the adapter and agent names that the
  // later checks against kAdapter and kAgent look for. The 600 KiB of random data is what makes
  // several download percents appear.
  return {{.name = "codex-acp", .data = "#!/bin/sh\necho adapter\n"},
          {.name = "codex", .data = random_bytes(600 * 1024)},
          {.name = "docs/", .kind = ZipEntry::Folder},
          {.name = "docs/README.txt", .data = "kept"}};
}

class EngineerInstall : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new runner::testing::StandIn(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  // Reset before each test, so no manifest, hosted file or logged request from an earlier test is
  // seen. The loops below call the same reset between cases and then host their files again.
  void SetUp() override { ASSERT_EQ(service().post("/__engine/reset").first, 200); }

  static runner::testing::StandIn& service() { return *service_; }

  // The manifest URL carries the token as a query parameter, which the service logs per request.
  // fallback_sha256 takes whatever pins_ holds when this is called, so tests set pins_ first.
  InstallRequest request(const std::string& token = "tok-123") const {
    return InstallRequest{.app_dir = app_.path(),
                          .manifest_url = service().api_base() + "/runner/engine?token=" + token,
                          .progress_id = "install",
                          .outbox = Outbox(queue_),
                          .release_host = service().base_url() + "/",
                          .fallback_sha256 = pins_};
  }

  // The service answers the manifest request with this JSON and status.
  void set_manifest(const json& manifest, int status = 200) {
    ASSERT_EQ(service().post("/__engine/manifest", {{"status", status}, {"json", manifest}}).first,
              200);
  }
  // Any bytes, UTF-8 or not, handed over through a file.
  void set_manifest_text(const std::string& body, int status = 200) {
    // Passed through a file because the body may be invalid JSON or not even text, and so could
    // not be embedded in the JSON sent to the service. hosted_ numbers the files so none
    // overwrites another.
    const fs::path file = work_.path() / ("manifest-" + std::to_string(++hosted_));
    std::ofstream(file, std::ios::binary) << body;
    ASSERT_EQ(
        service().post("/__engine/manifest", {{"status", status}, {"file", file.string()}}).first,
        200);
  }

  // Serves `bytes` at `path`; `options` adds status, framing, drop_after or headers.
  void host(const std::string& path, const std::string& bytes, json options = json::object()) {
    // Writes the bytes to a fresh numbered file and asks the service to serve that file at `path`,
    // with `options` passed along unchanged.
    const fs::path file = work_.path() / ("hosted-" + std::to_string(++hosted_));
    std::ofstream(file, std::ios::binary) << bytes;
    options["path"] = path;
    options["file"] = file.string();
    ASSERT_EQ(service().post("/__engine/host", options).first, 200);
  }

  // A manifest naming an archive hosted at /files/engine.zip with its digest.
  void offer_archive(const std::string& bytes, const std::string& version = "1.0.0",
                     json options = json::object()) {
    // The digest is taken from the same bytes, so the manifest matches the hosted file unless a
    // test replaces the manifest afterwards.
    host("/files/engine.zip", bytes, std::move(options));
    set_manifest({{"version", version},
                  {"platforms",
                   {{kEngineer.manifest_key,
                     {{"url", service().base_url() + "/files/engine.zip"},
                      {"sha256", sha256_hex(bytes)}}}}}});
  }

  // take_all drains the queue, so each call returns only what was posted since the previous call.
  // That is why loops end with (void)progress(): the next case starts from an empty queue.
  std::vector<json> messages() const {
    std::vector<json> out;
    for (const std::string& text : queue_->take_all()) out.push_back(json::parse(text));
    return out;
  }

  // The percents of the engine_setup messages posted so far; every message must be one.
  std::vector<int> progress() const {
    std::vector<int> percents;
    for (const json& message : messages()) {
      EXPECT_EQ(message.at("type"), "engine_setup");
      EXPECT_EQ(message.at("engineId"), "install");
      percents.push_back(message.at("percent").get<int>());
    }
    return percents;
  }

  // The service's log of requests since the last reset, as a JSON array of objects with path,
  // token and user_agent fields.
  json requests() const { return service().get("/__engine/requests"); }

  // The folder a version is installed into: <app>/engine/<version>.
  fs::path engine(const std::string& version) const { return app_.path() / "engine" / version; }

  TempDir app_;
  TempDir work_;
  std::shared_ptr<OutgoingQueue> queue_ = std::make_shared<OutgoingQueue>();
  // Expected digests for the two release-host archives, matching kEngineer.fallback_paths by
  // index. They are empty by default, which the refusal test shows leaves the fallback unused.
  std::array<std::string, 2> pins_{};
  int hosted_ = 0;

 private:
  static runner::testing::StandIn* service_;
};

runner::testing::StandIn* EngineerInstall::service_ = nullptr;

// Declared here so the tests above its definition can use it.
void expect_nothing_left(const fs::path& app, const fs::path& version_folder);

// 5, 8, downloads within [low, high] rising by at least one each time, then the tail.
void expect_download_progress(const std::vector<int>& seen, std::size_t from, std::size_t to,
                              int low, int high) {
  ASSERT_LE(from, to);
  // An empty range means no download percent was posted at all, which this reports separately from
  // a reversed range.
  ASSERT_LT(from, to) << "no download progress was posted";
  for (std::size_t i = from; i < to; ++i) {
    EXPECT_GE(seen[i], low);
    EXPECT_LE(seen[i], high);
    if (i > from) {
      EXPECT_GE(seen[i], seen[i - 1]);
    }
  }
}

TEST_F(EngineerInstall, ManifestArchiveIsDownloadedCheckedAndUnpacked) {
  const std::string zip = make_zip(engineer_entries());
  // Hosts the archive; the manifest set next replaces the plain one offer_archive made.
  offer_archive(zip);
  // The digest is given in upper case with a trailing newline.
  set_manifest({{"data",
                 {{"version", "1.0.0"},
                  {"platforms",
                   {{kEngineer.manifest_key,
                     {{"url", service().base_url() + "/files/engine.zip"},
                      {"sha256", upper(sha256_hex(zip)) + "\n"}}}}}}}});

  // Everything the install writes is the owner's alone, whatever the umask.
  const mode_t old_mask = ::umask(0);
  const auto installed = install_engineer(request("tok-abc"));
  ::umask(old_mask);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, engine("1.0.0"));
  EXPECT_TRUE(is_executable_file(engine("1.0.0") / kAdapter));
  EXPECT_TRUE(is_executable_file(engine("1.0.0") / kAgent));
  EXPECT_EQ(tovisk::testing::read_file(engine("1.0.0") / "docs/README.txt"), "kept");
  // An empty list means no file or folder under engine/ grants access to group or others.
  EXPECT_EQ(open_to_others(app_.path() / "engine"), std::vector<std::string>{});
  // The downloaded archive is removed once it has been unpacked.
  EXPECT_FALSE(fs::exists(engine("1.0.0") / "download.zip"));
  EXPECT_EQ(installed_version(app_.path()), "1.0.0");

  // The first two percents are fixed at 5 and 8, the last is 100, and everything between is
  // download progress within 11 to 79.
  const auto seen = progress();
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0], 5);
  EXPECT_EQ(seen[1], 8);
  EXPECT_EQ(seen.back(), 100);
  expect_download_progress(seen, 2, seen.size() - 1, 11, 79);

  // Exactly two requests in order, the manifest and then the archive, both sending the same user
  // agent. The manifest request carries the token passed to request().
  const json seen_requests = requests();
  ASSERT_EQ(seen_requests.size(), 2u);
  EXPECT_EQ(seen_requests[0]["path"], "/_api/runner/engine");
  EXPECT_EQ(seen_requests[0]["token"], "tok-abc");
  EXPECT_EQ(seen_requests[0]["user_agent"], "tovisk");
  EXPECT_EQ(seen_requests[1]["path"], "/files/engine.zip");
  EXPECT_EQ(seen_requests[1]["user_agent"], "tovisk");
}

// "0.99.0" and "0.160.0" both hold an adapter file. Compared byte by byte, '9' > '1' at index 2,
// so "0.99.0" is chosen even though 160 > 99. "1.0.0" has no adapter, "sessions" has one only as a
// folder, and "zzz" is a plain file, so none of them wins.
TEST_F(EngineerInstall, AnInstalledVersionIsKeptAndFoundInByteOrder) {
  for (const char* version : {"0.160.0", "0.99.0"}) {
    fs::create_directories(engine(version));
    std::ofstream(engine(version) / kAdapter) << "x";
  }
  fs::create_directories(engine("1.0.0"));  // no adapter: not installed
  fs::create_directories(engine("sessions") / kAdapter);
  std::ofstream(engine("zzz")) << "a file, not a folder";

  EXPECT_EQ(installed_version(app_.path()), "0.99.0");
  const auto installed = install_engineer(request());
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, engine("0.99.0"));
  // A version already present ends the install at once: 5 then 100, and not even the manifest is
  // requested.
  EXPECT_EQ(progress(), (std::vector<int>{5, 100}));
  EXPECT_TRUE(requests().empty());
}

// Version folders alone, with no adapter inside, do not count as installed.
TEST_F(EngineerInstall, NothingInstalledWithoutAnAdapterFolder) {
  EXPECT_EQ(installed_version(app_.path()), std::nullopt);
  fs::create_directories(engine("2.0.0"));
  fs::create_directories(engine("sessions"));
  EXPECT_EQ(installed_version(app_.path()), std::nullopt);
}

// Each fallback archive holds one program. The agent's file carries a longer platform-specific
// name.
TEST_F(EngineerInstall, FallbackArchivesAreFetchedFromTheReleaseHostWhenPinned) {
  const std::string agent_zip = make_zip({{.name = "codex-x86_64-unknown-linux-musl",
                                           .data = random_bytes(400 * 1024)}});
  const std::string adapter_zip =
      make_zip({{.name = "codex-acp", .data = random_bytes(300 * 1024)},
                {.name = "LICENSE", .data = "license"}});
  host(std::string(kEngineer.fallback_paths[0]), agent_zip);
  host(std::string(kEngineer.fallback_paths[1]), adapter_zip);
  // One pin is upper case and the other has surrounding whitespace, so both only match if pins are
  // case-folded and trimmed before comparing.
  pins_ = {upper(sha256_hex(agent_zip)), " " + sha256_hex(adapter_zip) + "\n"};
  // A url without a digest is not enough for the manifest path; no version means 0.160.0.
  set_manifest({{"platforms", {{kEngineer.manifest_key, {{"url", "http://127.0.0.1:1/x.zip"}}}}}});

  const auto installed = install_engineer(request());
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, engine("0.160.0"));
  EXPECT_TRUE(is_executable_file(engine("0.160.0") / kAdapter));
  EXPECT_TRUE(is_executable_file(engine("0.160.0") / kAgent));
  // The agent program is a copy of the platform-named file, which stays beside it.
  EXPECT_EQ(tovisk::testing::read_file(engine("0.160.0") / kAgent),
            tovisk::testing::read_file(engine("0.160.0") / "codex-x86_64-unknown-linux-musl"));
  EXPECT_FALSE(fs::exists(engine("0.160.0") / "download-0.zip"));
  EXPECT_FALSE(fs::exists(engine("0.160.0") / "download-1.zip"));

  // Progress runs 5, 8, then percents within 10 to 49 for the first archive, a 50, percents within
  // 50 to 89 for the second, a 90, and then a single final 100.
  const auto seen = progress();
  ASSERT_GE(seen.size(), 7u);
  EXPECT_EQ(seen[0], 5);
  EXPECT_EQ(seen[1], 8);
  const auto fifty = std::find(seen.begin(), seen.end(), 50) - seen.begin();
  const auto ninety = std::find(seen.begin(), seen.end(), 90) - seen.begin();
  ASSERT_LT(static_cast<std::size_t>(ninety), seen.size());
  expect_download_progress(seen, 2, static_cast<std::size_t>(fifty), 10, 49);
  expect_download_progress(seen, static_cast<std::size_t>(fifty) + 1,
                           static_cast<std::size_t>(ninety), 50, 89);
  EXPECT_EQ(seen[static_cast<std::size_t>(ninety) + 1], 100);
  // Exactly one message, the 100, follows the 90.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(ninety) + 2);

  const json seen_requests = requests();
  // The manifest comes first, then the two archives in pin order.
  ASSERT_EQ(seen_requests.size(), 3u);
  EXPECT_EQ(seen_requests[1]["path"], std::string(kEngineer.fallback_paths[0]));
  EXPECT_EQ(seen_requests[2]["path"], std::string(kEngineer.fallback_paths[1]));
}

TEST_F(EngineerInstall, UnpinnedOrWrongFallbackArchivesAreRefused) {
  const std::string zip = make_zip(engineer_entries());
  host(std::string(kEngineer.fallback_paths[0]), zip);
  host(std::string(kEngineer.fallback_paths[1]), zip);
  set_manifest(json::object());

  // An empty pin pair, and a second pin that is only whitespace, both count as unpinned. The
  // fallback is refused with the "not available" sentence before any archive is requested.
  for (const auto& pins : {std::array<std::string, 2>{"", ""},
                           std::array<std::string, 2>{sha256_hex(zip), " \n"}}) {
    pins_ = pins;
    const auto installed = install_engineer(request());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), kNotHereMessage);
    EXPECT_EQ(requests().size(), 1u) << "only the manifest is fetched";
    ASSERT_EQ(service().post("/__engine/reset").first, 200);
    host(std::string(kEngineer.fallback_paths[0]), zip);
    host(std::string(kEngineer.fallback_paths[1]), zip);
    set_manifest(json::object());
  }

  // The first pin differs from the archive's digest, so the download fails its check and neither
  // the archive nor the adapter remains.
  pins_ = {std::string(64, '0'), sha256_hex(zip)};
  const auto installed = install_engineer(request());
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), kCheckOutMessage);
  EXPECT_FALSE(fs::exists(engine("0.160.0") / "download-0.zip"));
  EXPECT_FALSE(fs::exists(engine("0.160.0") / kAdapter));
}

// A manifest with no entry for this computer, and no pinned release archives to fall back on: the
// answer says so at once, downloads nothing and leaves nothing behind.
TEST_F(EngineerInstall, WithoutAnEntryForThisComputerLocalBuildsAreNotAvailable) {
  const std::string zip = make_zip(engineer_entries());
  host(std::string(kEngineer.fallback_paths[0]), zip);
  host(std::string(kEngineer.fallback_paths[1]), zip);
  // Three manifests with no usable entry for this computer: an entry only under another platform
  // key, an empty platform map inside "data", and an entry whose url is empty. pins_ is still
  // empty, so no fallback applies either.
  for (const json& manifest :
       {json{{"version", "2.0.0"},
             {"platforms", {{"windows-x64", {{"url", service().base_url() + "/files/w.zip"},
                                             {"sha256", sha256_hex(zip)}}}}}},
        json{{"data", {{"version", "2.0.0"}, {"platforms", json::object()}}}},
        json{{"version", "2.0.0"}, {"platforms", {{kEngineer.manifest_key, {{"url", ""}}}}}}}) {
    SCOPED_TRACE(manifest.dump());
    set_manifest(manifest);
    const auto installed = install_engineer(request());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), kNotHereMessage);
    EXPECT_EQ(requests().size(), 1u) << "only the manifest is fetched";
    expect_nothing_left(app_.path(), engine("2.0.0"));
    ASSERT_EQ(service().post("/__engine/reset").first, 200);
    host(std::string(kEngineer.fallback_paths[0]), zip);
    host(std::string(kEngineer.fallback_paths[1]), zip);
  }
}

// The advertised digest is that of different bytes, so the downloaded archive cannot match.
TEST_F(EngineerInstall, AWrongDigestDeletesTheArchive) {
  const std::string zip = make_zip(engineer_entries());
  host("/files/engine.zip", zip);
  set_manifest({{"version", "1.0.0"},
                {"platforms",
                 {{kEngineer.manifest_key,
                   {{"url", service().base_url() + "/files/engine.zip"},
                    {"sha256", sha256_hex(zip + "x")}}}}}});
  const auto installed = install_engineer(request());
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), kCheckOutMessage);
  EXPECT_FALSE(fs::exists(engine("1.0.0") / "download.zip"));
  EXPECT_FALSE(fs::exists(engine("1.0.0") / kAdapter));
}

TEST_F(EngineerInstall, DownloadProgressNeedsAContentLength) {
  const std::string zip = make_zip(engineer_entries());
  struct Case {
    const char* framing;
    bool progress;
  };
  // Chunked transfer and a close-delimited body carry no Content-Length, and then only 5, 8 and
  // 100 are posted. The "plus" framing is the one of the three where download percents appear.
  for (const Case& c : {Case{"chunked", false}, Case{"close", false}, Case{"plus", true}}) {
    SCOPED_TRACE(c.framing);
    // A fresh app folder per case; otherwise the version installed by the previous case would be
    // found and the install would end at 5, 100 without downloading.
    TempDir app;
    InstallRequest fresh = request();
    fresh.app_dir = app.path();
    offer_archive(zip, "1.0.0", {{"framing", c.framing}});
    const auto installed = install_engineer(fresh);
    ASSERT_TRUE(installed) << installed.error();
    const auto seen = progress();
    if (c.progress) {
      EXPECT_GT(seen.size(), 3u);
    } else {
      EXPECT_EQ(seen, (std::vector<int>{5, 8, 100}));
    }
  }
}

TEST_F(EngineerInstall, UnsafeEntriesAreSkippedAndTheRestIsUnpacked) {
  // Entries that climb out with "..", contain ".." anywhere in the name (even "two..dots"), use an
  // absolute path, or are symlinks are all skipped. The valid ones are still unpacked.
  const std::string zip = make_zip({
      {.name = "../escaped", .data = "no"},
      {.name = "nested/../../escaped-too", .data = "no"},
      {.name = "two..dots", .data = "no"},
      {.name = "/tmp/tovisk-absolute-entry", .data = "no"},
      {.name = "link", .data = "/etc/passwd", .kind = ZipEntry::Symlink},
      {.name = "pkg/", .kind = ZipEntry::Folder},
      {.name = "pkg/bin/codex-acp", .data = "#!/bin/sh\n"},
      {.name = "pkg/codex", .data = "agent"},
  });
  offer_archive(zip);
  const auto installed = install_engineer(request());
  ASSERT_TRUE(installed) << installed.error();
  const fs::path folder = engine("1.0.0");
  EXPECT_FALSE(fs::exists(app_.path() / "engine" / "escaped"));
  EXPECT_FALSE(fs::exists(app_.path() / "escaped-too"));
  EXPECT_FALSE(fs::exists(folder / "two..dots"));
  EXPECT_FALSE(fs::exists("/tmp/tovisk-absolute-entry"));
  // The absolute entry is not remapped under the version folder either.
  EXPECT_FALSE(fs::exists(folder / "tmp"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "link")));
  // The adapter only sat in a subfolder: it is copied to the top, with its execute bit.
  EXPECT_TRUE(is_executable_file(folder / kAdapter));
  EXPECT_TRUE(fs::exists(folder / "pkg/bin/codex-acp"));
  EXPECT_EQ(tovisk::testing::read_file(folder / kAgent), "agent");
}

TEST_F(EngineerInstall, BrokenArchivesDoNotCheckOut) {
  // Stored uncompressed so the 4000 'A' bytes appear literally in the archive, where one can be
  // found and changed.
  const std::string good = make_zip({{.name = "codex-acp", .data = std::string(4000, 'A')},
                                     {.name = "codex", .data = "agent"}},
                                    /*store=*/true);
  std::string corrupt = good;
  const auto payload = corrupt.find(std::string(4000, 'A'));
  ASSERT_NE(payload, std::string::npos);
  // Changing one byte of stored data makes that entry fail its checksum while the archive's
  // structure stays intact.
  corrupt[payload + 2000] = 'B';

  struct Case {
    const char* what;
    std::string bytes;
  };
  // Text that is no ZIP, the first half of a good archive, a checksum-broken entry and an empty
  // body all end in the same "didn't check out" sentence.
  for (const Case& c : {Case{"not a zip", "just some text, not an archive"},
                        Case{"truncated", good.substr(0, good.size() / 2)},
                        Case{"corrupt entry", corrupt}, Case{"empty", ""}}) {
    SCOPED_TRACE(c.what);
    TempDir app;
    InstallRequest fresh = request();
    fresh.app_dir = app.path();
    offer_archive(c.bytes);
    const auto installed = install_engineer(fresh);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), kCheckOutMessage);
    (void)progress();
  }
}

// An archive lacking the adapter still reports 100 before failing, and leaves nothing that counts
// as installed.
TEST_F(EngineerInstall, AnArchiveWithoutTheAdapterIsNotUsable) {
  offer_archive(make_zip({{.name = "codex", .data = "agent only"}}));
  const auto installed = install_engineer(request());
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), kNoProgramMessage);
  EXPECT_EQ(progress().back(), 100);
  EXPECT_EQ(installed_version(app_.path()), std::nullopt);
}

// On the fallback path the same failure stops at 90: the last message is the 90 posted after the
// second archive, and no 100 follows.
TEST_F(EngineerInstall, FallbackWithoutTheAdapterEndsWithoutFullProgress) {
  const std::string zip = make_zip({{.name = "codex", .data = "agent only"}});
  host(std::string(kEngineer.fallback_paths[0]), zip);
  host(std::string(kEngineer.fallback_paths[1]), zip);
  pins_ = {sha256_hex(zip), sha256_hex(zip)};
  set_manifest(json::object());
  const auto installed = install_engineer(request());
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), kNoProgramMessage);
  EXPECT_EQ(progress().back(), 90);
}

TEST_F(EngineerInstall, UnreadableManifestsAreRefused) {
  // Bodies that are not JSON, truncated JSON or non-text bytes, and versions that are not a single
  // plain folder name ("..", a path with slashes, one with a backslash, "."), are all refused.
  // Only the initial 5 is posted and the engine folder is never created.
  for (const std::string& body : {std::string("not json"), std::string("{\"version\":"),
                                 std::string("\xff\xfe"), std::string(R"({"version":".."})"),
                                 std::string(R"({"version":"../../outside"})"),
                                 std::string(R"({"data":{"version":"a\\b"}})"),
                                 std::string(R"({"version":"."})")}) {
    SCOPED_TRACE(body);
    set_manifest_text(body);
    const auto installed = install_engineer(request());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), kCheckMessage);
    EXPECT_EQ(progress(), (std::vector<int>{5}));
  }
  EXPECT_FALSE(fs::exists(app_.path() / "engine"));
}

TEST_F(EngineerInstall, EachFailedExchangeHasItsSentence) {
  struct Case {
    int status;
    const char* message;
  };
  // 403 and 429 ask the user to wait, 404 and 410 say the package is missing, and the other
  // statuses get the generic sentence. Each status is tried on the manifest and then on the
  // archive download.
  const std::vector<Case> cases = {{403, kLaterMessage},   {429, kLaterMessage},
                                   {404, kMissingMessage}, {410, kMissingMessage},
                                   {400, kStatusMessage},  {500, kStatusMessage},
                                   {503, kStatusMessage}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    set_manifest_text(R"({"error":"no"})", c.status);
    auto installed = install_engineer(request());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), c.message);

    // This time the manifest succeeds and only the archive answers with the failing status; no
    // partial download is left behind.
    offer_archive(make_zip(engineer_entries()), "1.0.0", {{"status", c.status}});
    installed = install_engineer(request());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), c.message);
    EXPECT_FALSE(fs::exists(engine("1.0.0") / "download.zip"));
  }

  // Nobody listening.
  InstallRequest nobody = request();
  // Nothing is expected to listen on port 1 of loopback, so the connection itself fails.
  nobody.manifest_url = "http://127.0.0.1:1/_api/runner/engine?token=t";
  const auto installed = install_engineer(nobody);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), kConnectionMessage);
}

TEST_F(EngineerInstall, RedirectsAreFollowed) {
  const std::string zip = make_zip(engineer_entries());
  host("/files/real.zip", zip);
  // A 302 with a relative Location header. The digest in the manifest is the real archive's, so
  // the install only succeeds if the redirect is followed.
  host("/files/moved.zip", "", {{"status", 302}, {"headers", {{"Location", "/files/real.zip"}}}});
  set_manifest({{"version", "3.0.0"},
                {"platforms",
                 {{kEngineer.manifest_key,
                   {{"url", service().base_url() + "/files/moved.zip"},
                    {"sha256", sha256_hex(zip)}}}}}});
  const auto installed = install_engineer(request());
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(is_executable_file(engine("3.0.0") / kAdapter));
}

TEST_F(EngineerInstall, AConnectionDroppedMidBodyIsAConnectionFailure) {
  const std::string zip = make_zip(engineer_entries());
  // The service stops sending halfway through the archive.
  offer_archive(zip, "1.0.0", {{"drop_after", zip.size() / 2}});
  const auto installed = install_engineer(request());
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), kConnectionMessage);
  // What arrived went with the staging folder; nothing is taken for an install.
  EXPECT_FALSE(fs::exists(engine("1.0.0")));
  EXPECT_EQ(installed_version(app_.path()), std::nullopt);
}

TEST_F(EngineerInstall, FoldersAndFilesThatCannotBeCreated) {
  // engine/ is a file: the version folder cannot be made.
  std::ofstream(app_.path() / "engine") << "in the way";
  offer_archive(make_zip(engineer_entries()));
  auto installed = install_engineer(request());
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), kSaveMessage);
  fs::remove(app_.path() / "engine");

  // A file entry where a later entry needs a folder.
  offer_archive(make_zip({{.name = "a", .data = "file"}, {.name = "a/b", .data = "x"}}), "2.0.0");
  installed = install_engineer(request());
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), kSetUpMessage);

  // The adapter's name is taken by a folder, so the copy from the subfolder fails.
  offer_archive(make_zip({{.name = "codex-acp/", .kind = ZipEntry::Folder},
                          {.name = "bin/codex-acp", .data = "x"}}),
                "3.0.0");
  installed = install_engineer(request());
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), kSetUpMessage);
}

// Nothing of a failed install is left where the version lookup looks: no version folder, and the
// staging folder gone. A later install of the same version still works.
void expect_nothing_left(const fs::path& app, const fs::path& version_folder) {
  EXPECT_EQ(installed_version(app), std::nullopt);
  EXPECT_FALSE(fs::exists(version_folder));
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(app / "engine" / ".staging", ec) || ec) << "staging left behind";
}

// Regression: an archive whose adapter entry failed its checksum left a program behind in the
// version folder, and from then on the version counted as installed while every start failed;
// running out of disk space did the same. Installs now unpack beside the version folder and
// move into place only when complete.
TEST_F(EngineerInstall, AFailedInstallLeavesNothingTheLookupFinds) {
  // 4000 bytes of 'A' stored uncompressed, so one byte can be located and changed as in
  // BrokenArchivesDoNotCheckOut.
  const std::string adapter(4000, 'A');
  const std::string good =
      make_zip({{.name = "codex-acp", .data = adapter}, {.name = "codex", .data = "agent"}},
               /*store=*/true);
  std::string corrupt = good;
  corrupt[corrupt.find(adapter) + 2000] = 'B';

  struct Case {
    const char* what;
    std::string archive;
    std::uintmax_t free_space;
    const char* error;
  };
  // The second case reports 512 MiB plus 1000 bytes free. The 4000-byte adapter alone needs more
  // than that 1000-byte margin, so unpacking stops for lack of room while the archive itself is
  // fine.
  const Case cases[] = {
      {"adapter fails its checksum", corrupt, std::uintmax_t{1} << 40, kCheckOutMessage},
      {"disk nearly full", good, (std::uintmax_t{512} << 20) + 1000, kSetUpMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir app;
    InstallRequest fresh = request();
    fresh.app_dir = app.path();
    // Captures the case by reference; `c` lives through the whole loop body, where the install
    // runs.
    fresh.limits.free_space = [&c](const fs::path&) { return std::optional(c.free_space); };
    offer_archive(c.archive);
    const auto installed = install_engineer(fresh);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), c.error);
    expect_nothing_left(app.path(), app.path() / "engine" / "1.0.0");

    // The retry uses the default limits on the same app folder. Its success shows the failure left
    // nothing that blocks a later install of the same version.
    InstallRequest again = request();
    again.app_dir = app.path();
    offer_archive(good);
    const auto retried = install_engineer(again);
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_EQ(tovisk::testing::read_file(*retried / kAdapter), adapter);
    (void)progress();
  }
}

// A version folder left without the adapter (by an older shell) is replaced by a complete
// install; one that another install completed first is kept.
TEST_F(EngineerInstall, TheCompleteInstallIsMovedIntoPlace) {
  // A version folder with leftovers but no adapter does not count as installed, so the complete
  // install replaces it and "old" disappears.
  fs::create_directories(engine("1.0.0") / "old");
  std::ofstream(engine("1.0.0") / "old" / "partial") << "x";
  offer_archive(make_zip(engineer_entries()));
  const auto installed = install_engineer(request());
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, engine("1.0.0"));
  EXPECT_FALSE(fs::exists(engine("1.0.0") / "old"));
  EXPECT_TRUE(is_executable_file(engine("1.0.0") / kAdapter));
  EXPECT_EQ(installed_version(app_.path()), "1.0.0");
  EXPECT_TRUE(fs::is_empty(app_.path() / "engine" / ".staging"));
}

// Regression: a small archive that expanded to a gigabyte was written out in full and left on
// the disk. Unpacking now stops past 1 GiB, past 200 times the archive's size, or before the disk
// would have less than 512 MiB free, and what was written goes.
TEST_F(EngineerInstall, ArchivesThatExpandTooFarAreRefusedAndRemoved) {
  // 16 MiB of zeros compress to a tiny archive, far beyond 200 times its size while still under
  // the 1 GiB total.
  const std::string bomb = make_zip({{.name = "codex-acp", .data = "#!/bin/sh\n"},
                                     {.name = "codex", .data = "agent"},
                                     {.name = "zeros", .data = std::string(16 << 20, '\0')}});
  // Guards the premise that the ratio limit is what trips in the first case.
  ASSERT_LT(bomb.size() * 200, std::size_t{16} << 20);
  const std::string plain = make_zip(engineer_entries());

  struct Case {
    const char* what;
    std::string archive;
    UnpackLimits limits;
    const char* error;
  };
  // Breaching the ratio or the total limit reads as an archive that didn't check out, while
  // running out of room reads as a setup failure. In the second case, the 600 KiB agent alone
  // exceeds the 64 KiB total.
  const Case cases[] = {
      {"more than 200 times its size", bomb, UnpackLimits{}, kCheckOutMessage},
      {"more than the total", plain,
       UnpackLimits{.max_total = 64 * 1024, .max_ratio = 1000, .min_free = 0, .free_space = {}},
       kCheckOutMessage},
      {"too little room left", plain,
       UnpackLimits{.max_total = std::uintmax_t{1} << 30,
                    .max_ratio = 200,
                    .min_free = std::uintmax_t{512} << 20,
                    .free_space = [](const fs::path&) {
                      // 4096 bytes above the 512 MiB minimum, a margin that even the small adapter
                      // script plus the 600 KiB agent cannot fit in.
                      return std::optional<std::uintmax_t>((std::uintmax_t{512} << 20) + 4096);
                    }},
       kSetUpMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir app;
    InstallRequest fresh = request();
    fresh.app_dir = app.path();
    fresh.limits = c.limits;
    offer_archive(c.archive);
    const auto installed = install_engineer(fresh);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), c.error);
    expect_nothing_left(app.path(), app.path() / "engine" / "1.0.0");
    (void)progress();
  }

  // Within the limits the same archive installs.
  offer_archive(plain);
  const auto installed = install_engineer(request());
  ASSERT_TRUE(installed) << installed.error();
}

TEST_F(EngineerInstall, TheWorkerPostsTheResult) {
  offer_archive(make_zip(engineer_entries()), "4.5.6");
  // Unlike install_engineer, the worker takes a request id and posts the final result itself.
  const InstallJob job{.outbox = Outbox(queue_),
                       .app_dir = app_.path(),
                       .token = "secret-token",
                       .progress_id = "install",
                       .request_id = "req-1"};
  run_install_worker(job, service().api_base() + "/runner/engine?token=secret-token");
  // The last message is the result and the one before it is the 100 percent progress message.
  auto seen = messages();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), json::parse(R"({"ok":true,"payload":{"installed":true,"version":"4.5.6"},
                                         "requestId":"req-1","type":"result"})"));
  seen.pop_back();
  EXPECT_EQ(seen.back()["percent"], 100);

  // A failure is logged and posted, and the token stays out of the log.
  TempDir other;
  set_manifest_text("nope");
  const InstallJob failing{.outbox = Outbox(queue_),
                           .app_dir = other.path(),
                           .token = "secret-token",
                           .progress_id = "install",
                           .request_id = "req-2"};
  ::testing::internal::CaptureStderr();
  run_install_worker(failing, service().api_base() + "/runner/engine?token=secret-token");
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The failure is written to stderr as one line with a fixed prefix and the user-facing sentence.
  // The URL's token appears nowhere in that output.
  EXPECT_NE(log.find(std::string("tovisk runner: engineer install: ") + kCheckMessage + "\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("secret-token"), std::string::npos);
  seen = messages();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), json({{"type", "result"},
                               {"requestId", "req-2"},
                               {"ok", false},
                               {"error", kCheckMessage}}));
}

}  // namespace
}  // namespace tovisk::runner::install

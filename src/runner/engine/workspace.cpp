#include "runner/engine/workspace.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "net/http_client.h"
#include "platform/process.h"
#include "runner/engine/build_command.h"
#include "runner/engine/command_policy.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"

namespace tovisk::runner::engine {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kGitStatus = "git status --porcelain";
constexpr std::string_view kGitAdd = "git add -A";
constexpr std::string_view kGitRevParse = "git rev-parse HEAD";
constexpr auto kGitStatusLimit = 8s;
constexpr auto kGitAddLimit = 20s;
constexpr auto kGitCommitLimit = 20s;
constexpr auto kGitRevParseLimit = 8s;
constexpr auto kGitBundleLimit = 120s;
constexpr auto kPreviewLimit = 1800s;

// The upload's own limits: set-up, and the longest stall while sending or waiting for the answer.
// A large project may take long as a whole, so there is no overall limit.
constexpr net::HttpLimits kUploadLimits{.connect = 30s, .read = 60s, .write = 60s, .overall = {}};

std::string git_commit_command() {
  return "git -c user.name=" + std::string(kBuildName) +
         " -c user.email=" + std::string(kBuildEmail) + " commit -m Save-the-step";
}

json not_saved() { return {{"saved", false}, {"sha", nullptr}}; }

// Where git writes the bundle: a folder of the shell's own, outside the project. The project's
// files are the repository's, and git follows a symbolic link when it replaces a file, so a
// `.tovisk-bundle` link committed to a repository had the bundle written over whatever file it
// named (a shell start-up file, say). Here the folder is made fresh (0700, under a name no one can
// guess, never through a link) and only git writes into it; it goes with the object.
class BundleFolder {
 public:
  static std::optional<BundleFolder> create() {
    const std::filesystem::path base = temporary_base();
    for (int attempt = 0; attempt < 8; ++attempt) {
      const auto name = random_name();
      if (!name) return std::nullopt;
      std::filesystem::path folder = base / *name;
      if (::mkdir(folder.c_str(), S_IRWXU) == 0) return BundleFolder(std::move(folder));
      if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
  }

  BundleFolder(BundleFolder&& other) noexcept : folder_(std::exchange(other.folder_, {})) {}
  BundleFolder& operator=(BundleFolder&&) = delete;
  ~BundleFolder() {
    if (folder_.empty()) return;
    // remove_all takes links away without following them.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  const std::filesystem::path& path() const { return folder_; }
  std::filesystem::path bundle() const { return folder_ / kBundleFileName; }

  // The bundle command for this folder, its path quoted for /bin/sh.
  std::string command() const {
    std::string quoted = "'";
    for (const char c : bundle().string()) {
      if (c == '\'') {
        quoted += "'\\''";
      } else {
        quoted += c;
      }
    }
    quoted += '\'';
    return "git bundle create " + quoted + " --all";
  }

 private:
  explicit BundleFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // $TMPDIR when it names a folder by its full path, else /tmp (a relative one would put the
  // bundle back in the project, where it runs). The bundle command gets this one folder, writable,
  // in its jail.
  static std::filesystem::path temporary_base() {
    const char* folder = std::getenv("TMPDIR");
    return folder != nullptr && *folder == '/' ? std::filesystem::path(folder)
                                               : std::filesystem::path("/tmp");
  }

  // Hexadecimal digits only, so no run of them can spell a word the command policy refuses.
  static std::optional<std::string> random_name() {
    unsigned char bytes[12];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
      return std::nullopt;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name = "tovisk-bundle-";
    for (const unsigned char b : bytes) {
      name += kHex[b >> 4];
      name += kHex[b & 15];
    }
    return name;
  }

  std::filesystem::path folder_;
};

// The git bundle of every ref of the repository in `cwd`, read into memory; the file is gone
// when this returns.
std::expected<std::string, std::string> pack_project(RunnerState& state,
                                                     const std::filesystem::path& cwd) {
  const auto folder = BundleFolder::create();
  if (!folder) return std::unexpected(std::string(kCouldntPack));
  const auto packed =
      run_build_command(state, cwd, folder->command(), kGitBundleLimit, {folder->path()});
  if (!packed) return std::unexpected(packed.error());
  if (packed->exit_code != 0) return std::unexpected(std::string(kCouldntPack));
  auto bytes = files::read_all(folder->bundle(), files::Accept::RegularFile);
  if (!bytes) return std::unexpected(std::string(kCouldntPack));
  return bytes;
}

// The program's file on this process's PATH: the first executable regular file of that name.
std::optional<std::filesystem::path> find_on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path == nullptr ? std::string_view() : std::string_view(path);
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (folder.empty() || folder.front() != '/') continue;
    std::filesystem::path candidate = std::filesystem::path(folder) / program;
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

// Starts the program with --version in this process's own environment, its output discarded,
// and waits for it. True when it could be started, whatever it then answered. It runs jailed in
// the project folder like every command: a program on the PATH is not the shell's to trust.
bool starts(const char* program, const std::filesystem::path& project,
            const std::filesystem::path& cwd) {
  const auto file = find_on_path(program);
  if (!file) return false;
  auto child = platform::spawn({.program = *file,
                                .args = {"--version"},
                                .cwd = {},
                                .environment = std::nullopt,
                                .in = platform::Stdio::Null,
                                .out = platform::Stdio::Null,
                                .err = platform::Stdio::Null,
                                .own_group = true,
                                .jail = platform::ProjectJail{.project = project,
                                                              .working_folder = cwd}});
  if (!child) return false;
  (void)platform::wait_for_exit(child->pid);
  return true;
}

// A free port on the loopback interface: bound, read back and released at once.
std::optional<std::uint16_t> reserve_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  const platform::UniqueFd socket(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 1) != 0) {
    return std::nullopt;
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  const std::uint16_t port = ntohs(address.sin_port);
  if (port == 0) return std::nullopt;
  return port;
}

}  // namespace

bool is_commit_id(std::string_view text) {
  const std::string_view id = text::trim(text);
  return id.size() >= 7 && std::ranges::all_of(id, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

WorkspaceResult Workspace::preflight(const std::filesystem::path& cwd) const {
  const std::filesystem::path project = state_.project_for(cwd);
  json missing = json::array();
  for (const auto& [program, shown] : {std::pair{"node", "Node.js"}, std::pair{"git", "Git"}}) {
    if (!starts(program, project, cwd)) {
      missing.push_back("Install " + std::string(shown) + ", then try the build again.");
    }
  }
  const bool pnpm = starts("pnpm", project, cwd);
  const bool npm = starts("npm", project, cwd);
  if (!pnpm && !npm) missing.push_back("Install pnpm or npm, then try the build again.");
  return json{{"missing", std::move(missing)}};
}

WorkspaceResult Workspace::git_save(const std::filesystem::path& cwd) const {
  const auto status = run_build_command(state_, cwd, kGitStatus, kGitStatusLimit);
  if (!status) return std::unexpected(status.error());
  if (status->exit_code != 0 || text::trim(status->standard_output).empty()) return not_saved();

  const std::string commit = git_commit_command();
  const std::pair<std::string_view, std::chrono::seconds> steps[] = {{kGitAdd, kGitAddLimit},
                                                                     {commit, kGitCommitLimit}};
  for (const auto& [command, limit] : steps) {
    const auto step = run_build_command(state_, cwd, command, limit);
    if (!step) return std::unexpected(step.error());
    if (step->exit_code != 0) return not_saved();
  }

  const auto head = run_build_command(state_, cwd, kGitRevParse, kGitRevParseLimit);
  if (!head) return std::unexpected(head.error());
  if (head->exit_code != 0 || !is_commit_id(head->standard_output)) return not_saved();
  return json{{"saved", true}, {"sha", std::string(text::trim(head->standard_output))}};
}

WorkspaceResult Workspace::git_head(const std::filesystem::path& cwd) const {
  const auto head = run_build_command(state_, cwd, kGitRevParse, kGitRevParseLimit);
  if (!head || head->exit_code != 0 || !is_commit_id(head->standard_output)) {
    return json{{"sha", nullptr}};
  }
  return json{{"sha", std::string(text::trim(head->standard_output))}};
}

WorkspaceResult Workspace::start_process(const std::filesystem::path& cwd,
                                         std::string_view command) const {
  if (const auto verdict = check_command(command); !verdict) {
    return std::unexpected(std::string(verdict.error()));
  }
  const auto port = reserve_loopback_port();
  if (!port) return std::unexpected(std::string(kCouldntStartPreview));

  std::string preview = std::string(command) + " --port " + std::to_string(*port);
  try {
    std::thread([&state = state_, cwd, preview = std::move(preview)] {
      (void)run_build_command(state, cwd, preview, kPreviewLimit);
    }).detach();
  } catch (const std::system_error&) {
    return std::unexpected(std::string(kCouldntStartPreview));
  }
  return json{{"port", *port}};
}

WorkspaceResult Workspace::upload_artifacts(const std::filesystem::path& cwd,
                                            std::string_view upload_url) const {
  if (upload_url.size() < 8 || !upload_url.starts_with("https://")) {
    return std::unexpected(std::string(kDownloadStaysHere));
  }
  auto bytes = pack_project(state_, cwd);
  if (!bytes) return std::unexpected(bytes.error());

  net::HttpRequest request;
  request.method = "PUT";
  request.url = std::string(upload_url);
  request.headers = {{"content-type", "application/octet-stream"}};
  request.body = std::move(*bytes);
  request.limits = kUploadLimits;
  // Only the status matters; the answer's body is read and dropped.
  const auto response = net::http_stream(request, net::HttpHandlers{});
  if (!response) {
    // The address may carry credentials of its own: it stays out of the log.
    log_line("runner", "upload failed: " + std::string(net::describe(response.error().kind)));
    return std::unexpected(std::string(kCouldntUpload));
  }
  if (response->status >= 400) {
    log_line("runner", "upload refused: status " + std::to_string(response->status));
    return std::unexpected(std::string(kCouldntUpload));
  }
  return json{{"uploaded", true}};
}

void add_workspace_operations(RunnerState& state, RunnerOperations& operations) {
  const Workspace workspace(state);
  operations.git_save = [workspace](const std::filesystem::path& cwd) {
    return workspace.git_save(cwd);
  };
  operations.git_head = [workspace](const std::filesystem::path& cwd) {
    return workspace.git_head(cwd);
  };
  operations.preflight = [workspace](const std::filesystem::path& cwd) {
    return workspace.preflight(cwd);
  };
  operations.start_process = [workspace](const std::filesystem::path& cwd,
                                         std::string_view command) {
    return workspace.start_process(cwd, command);
  };
  operations.upload_artifacts = [workspace](const std::filesystem::path& cwd,
                                            std::string_view upload_url) {
    return workspace.upload_artifacts(cwd, upload_url);
  };
}

}  // namespace tovisk::runner::engine

#include "platform/linux/jail.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/os.h"

namespace tovisk::platform::jail {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> absolute_from_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value != '/') return std::nullopt;
  return fs::path(value).lexically_normal();
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// `inner` is `outer` or lies beneath it (by their text; both are absolute and normal).
bool within(const fs::path& inner, const fs::path& outer) {
  auto [outer_end, inner_at] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  if (outer_end == outer.end()) return true;
  // "/a/b/" against "/a/b": a trailing empty element of `outer` still counts as a match.
  return std::next(outer_end) == outer.end() && outer_end->empty();
}

// The home folders whose contents a command must not see: the one the environment names and the
// account's own (they differ when HOME is set for a program).
std::vector<fs::path> home_folders() {
  // The account's home does not change while the program runs; it is looked up once, with the
  // reentrant call, since commands start on several threads at once.
  static const std::optional<fs::path> account_home = []() -> std::optional<fs::path> {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
      return std::nullopt;
    }
    return fs::path(found->pw_dir).lexically_normal();
  }();
  std::vector<fs::path> homes;
  if (auto home = absolute_from_environment("HOME")) homes.push_back(*home);
  if (account_home) homes.push_back(*account_home);
  std::erase_if(homes, [](const fs::path& home) { return home == "/" || home.empty(); });
  return homes;
}

// The absolute folders of a PATH value, normal.
std::vector<fs::path> path_folders(std::string_view path) {
  std::vector<fs::path> folders;
  while (!path.empty()) {
    const auto colon = path.find(':');
    const std::string_view entry = path.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') folders.push_back(fs::path(entry).lexically_normal());
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return folders;
}

std::vector<fs::path> own_path_folders() {
  const char* path = std::getenv("PATH");
  return path_folders(path == nullptr ? std::string_view() : std::string_view(path));
}

// Folders that hold the user's secrets and other programs' state: hidden behind empty ones.
std::vector<fs::path> hidden_folders() {
  std::vector<fs::path> hidden = home_folders();
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
    if (auto folder = absolute_from_environment(name)) hidden.push_back(*folder);
  }
  if (auto data = app_data_dir()) hidden.push_back(data->lexically_normal());
  if (auto cache = app_cache_dir()) hidden.push_back(cache->lexically_normal());
  std::erase_if(hidden, [](const fs::path& folder) { return folder == "/" || !is_folder(folder); });
  return hidden;
}

// Shortest first, so a folder is set up before the folders inside it.
void sort_outer_first(std::vector<fs::path>& folders) {
  std::ranges::sort(folders, [](const fs::path& a, const fs::path& b) {
    const auto la = a.native().size();
    const auto lb = b.native().size();
    return la != lb ? la < lb : a < b;
  });
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
}

// The caches whose folders are made when missing, so the first install already keeps its
// downloads: npm's and the common one every other tool shares.
constexpr const char* kMadeCaches[] = {".cache", ".npm"};

// Download caches only: folders whose programs land on the PATH (~/.cargo/bin, ~/go/bin,
// ~/.local/bin, pnpm's home) stay out of reach, or a build could plant a program the user runs
// later.
constexpr const char* kHomeCaches[] = {
    ".cache",          ".npm",        ".yarn",      ".pnpm-store",    ".local/share/pnpm/store",
    ".bun/install/cache", ".cargo/registry", ".cargo/git", "go/pkg/mod", ".m2/repository",
    ".gradle/caches"};

void add(std::vector<std::string>& args, std::initializer_list<std::string> more) {
  args.insert(args.end(), more);
}

}  // namespace

std::optional<fs::path> program() {
  for (const char* candidate : {"/usr/bin/bwrap", "/bin/bwrap"}) {
    if (::access(candidate, X_OK) == 0) return fs::path(candidate);
  }
  return std::nullopt;
}

std::expected<UniqueFd, int> open_folder(const fs::path& folder) {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, folder.c_str(), &how, sizeof how);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  if (errno != ENOSYS) return std::unexpected(errno);
  // A kernel older than openat2: walk the path one folder at a time, following no link.
  if (!folder.is_absolute()) return std::unexpected(EINVAL);
  UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at) return std::unexpected(errno);
  for (const auto& part : folder.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::unexpected(EINVAL);
    const int next = ::openat(at.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return std::unexpected(errno == ENOTDIR ? ELOOP : errno);
    at.reset(next);
  }
  return at;
}

std::expected<UniqueFd, int> open_within(const UniqueFd& project, const fs::path& project_path,
                                         const fs::path& folder) {
  const fs::path base = project_path.lexically_normal();
  const fs::path inner = folder.lexically_normal();
  if (!within(inner, base)) return std::unexpected(EXDEV);
  fs::path relative = inner.lexically_relative(base);
  if (relative.empty()) relative = ".";
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, project.get(), relative.c_str(), &how, sizeof how);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  if (errno != ENOSYS) return std::unexpected(errno);
  return open_folder(inner);
}

std::vector<fs::path> write_places(const ProjectJail& jail) {
  std::vector<fs::path> places{jail.project};
  places.insert(places.end(), jail.writable.begin(), jail.writable.end());
  places.insert(places.end(), {"/tmp", "/var/tmp", "/dev/shm", "/dev/null", "/dev/zero",
                               "/dev/full", "/dev/tty", "/dev/ptmx", "/dev/pts"});
  for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
    if (auto folder = absolute_from_environment(name)) places.push_back(*folder);
  }
  const auto caches = download_caches();
  places.insert(places.end(), caches.begin(), caches.end());
  return places;
}

std::vector<std::string> arguments(const ProjectJail& jail, const EnvironmentList& environment,
                                   int project_fd) {
  std::vector<std::string> args = {
      // The jail ends with the program that started it (its init, and so every process inside,
      // dies with the jail program), and a kill of the jail program ends everything in it.
      "--die-with-parent",
      // No terminal to push input into, and no privileges even where the shell has them.
      "--new-session", "--cap-drop", "ALL",
      "--unshare-pid", "--unshare-ipc", "--unshare-uts", "--unshare-cgroup-try",
      "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
      // Private temporary folders; /run holds the buses, the display's and the user's runtime
      // folder. Name resolution may live there, so that one comes back.
      "--tmpfs", "/tmp", "--tmpfs", "/var/tmp", "--tmpfs", "/run",
      "--ro-bind-try", "/run/systemd/resolve", "/run/systemd/resolve"};

  std::vector<fs::path> hidden = hidden_folders();
  sort_outer_first(hidden);
  std::vector<fs::path> emptied;
  for (const auto& folder : hidden) {
    if (std::ranges::any_of(emptied, [&](const fs::path& outer) { return within(folder, outer); })) {
      continue;
    }
    if (within(folder, "/tmp") || within(folder, "/var/tmp") || within(folder, "/run")) continue;
    emptied.push_back(folder);
    add(args, {"--tmpfs", folder.string()});
  }
  // Whether the jail shows the folder empty, or not at all.
  const auto is_hidden = [&](const fs::path& folder) {
    return within(folder, "/tmp") || within(folder, "/var/tmp") || within(folder, "/run") ||
           std::ranges::any_of(emptied, [&](const fs::path& outer) { return within(folder, outer); });
  };

  // The temporary folders the command is told about exist, empty and writable, wherever they are.
  const fs::path project = jail.project.lexically_normal();
  for (const auto& [key, value] : environment) {
    if ((key != "TMPDIR" && key != "TEMP" && key != "TMP") || value.empty() || value.front() != '/') {
      continue;
    }
    const fs::path folder = fs::path(value).lexically_normal();
    if (folder == "/" || within(project, folder) || within(folder, project)) continue;
    if (is_hidden(folder)) {
      add(args, {"--dir", folder.string()});  // inside an empty folder of the jail's own
    } else if (is_folder(folder)) {
      add(args, {"--tmpfs", folder.string()});
    }
  }

  // Programs installed in the home folder (a Node.js of a version manager, pnpm's home, ~/.local
  // /bin) stay runnable, read-only. A "bin" folder's installation beside it (npm's bin links
  // point into ../lib) comes with it, unless that would be the home folder or ~/.local itself.
  std::string path_value;
  for (const auto& [key, value] : environment) {
    if (key == "PATH") path_value = value;
  }
  std::vector<fs::path> programs;
  for (const auto& folder : path_folders(path_value)) {
    if (!is_hidden(folder) || !is_folder(folder)) continue;
    fs::path shown = folder;
    if (folder.filename() == "bin") {
      const fs::path parent = folder.parent_path();
      const bool too_wide = std::ranges::any_of(home_folders(), [&](const fs::path& home) {
        return parent == home || parent == home / ".local";
      });
      if (!too_wide && std::ranges::none_of(emptied, [&](const fs::path& f) { return f == parent; })) {
        shown = parent;
      }
    }
    programs.push_back(shown);
  }
  sort_outer_first(programs);
  for (const auto& folder : programs) add(args, {"--ro-bind", folder.string(), folder.string()});

  for (const auto& cache : download_caches()) add(args, {"--bind", cache.string(), cache.string()});
  // A cache folder may hold the shell's own (the web engine's cache); it stays hidden.
  if (auto own_cache = app_cache_dir(); own_cache && is_folder(*own_cache)) {
    add(args, {"--tmpfs", own_cache->lexically_normal().string()});
  }

  for (const auto& folder : jail.readable) add(args, {"--ro-bind", folder.string(), folder.string()});
  for (const auto& folder : jail.writable) add(args, {"--bind", folder.string(), folder.string()});
  const fs::path working =
      jail.working_folder.empty() ? project : jail.working_folder.lexically_normal();
  // The jail program names the folder it starts in as PWD; the command's environment is exactly
  // what it was given, so env takes that away again.
  add(args, {"--bind-fd", std::to_string(project_fd), project.string(), "--chdir", working.string(),
             "--", "/usr/bin/env", "-u", "PWD", "--"});
  return args;
}

}  // namespace tovisk::platform::jail

namespace tovisk::platform {

std::vector<std::filesystem::path> download_caches() {
  namespace fs = std::filesystem;
  std::vector<fs::path> caches;
  if (auto cache = jail::absolute_from_environment("XDG_CACHE_HOME")) caches.push_back(*cache);
  if (const auto home = jail::absolute_from_environment("HOME"); home && *home != "/") {
    for (const char* made : jail::kMadeCaches) {
      std::error_code ignored;
      if (!fs::exists(*home / made, ignored)) {
        fs::create_directory(*home / made, ignored);
      }
    }
    for (const char* cache : jail::kHomeCaches) caches.push_back(*home / cache);
  }
  const auto on_path = jail::own_path_folders();
  std::erase_if(caches, [&](const fs::path& cache) {
    if (!jail::is_folder(cache)) return true;
    return std::ranges::any_of(on_path, [&](const fs::path& p) { return jail::within(p, cache); });
  });
  jail::sort_outer_first(caches);
  return caches;
}

}  // namespace tovisk::platform

#include "runner/client/picked_folders.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <utility>

#include "util/files.h"
#include "util/log.h"
#include "util/private_file.h"
#include "util/text.h"

namespace tovisk::runner {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// An entry of the file as a path to compare with: absolute, without dot segments or a trailing
// separator. Anything else is not a folder the shell could have written, and is dropped.
std::optional<fs::path> entry_path(const json& item) {
  if (!item.is_string()) return std::nullopt;
  fs::path path = fs::path(item.get<std::string>()).lexically_normal();
  if (!path.is_absolute()) return std::nullopt;
  if (!path.has_filename() && path != path.root_path()) path = path.parent_path();
  return path;
}

std::vector<fs::path> read_list(const fs::path& file) {
  std::vector<fs::path> folders;
  if (file.empty()) return folders;
  const auto text = files::read_all(file);
  if (!text) return folders;
  const json list = json::parse(*text, nullptr, false);
  if (!list.is_array()) return folders;
  for (const json& item : list) {
    const auto path = entry_path(item);
    if (!path || std::ranges::find(folders, *path) != folders.end()) continue;
    folders.push_back(*path);
    if (folders.size() == kPickedFoldersKept) break;
  }
  return folders;
}

std::string list_text(const std::vector<fs::path>& folders) {
  json list = json::array();
  for (const fs::path& folder : folders) list.push_back(folder.string());
  return list.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// Whether `path` is `base` or lies below it, component by component, so "/p/ab" is not inside
// "/p/a".
bool is_within(const fs::path& path, const fs::path& base) {
  auto part = path.begin();
  for (const fs::path& wanted : base) {
    if (part == path.end() || *part != wanted) return false;
    ++part;
  }
  return true;
}

// The folder as the file system resolves it now, when it is an existing folder named by an
// absolute path. A relative path is refused rather than read against the shell's own working
// folder, which the service cannot know.
std::optional<fs::path> resolved_folder(const fs::path& folder) {
  // The file system would read a name only up to a NUL, and so judge a folder other than the one
  // named.
  if (!folder.is_absolute() || folder.native().find('\0') != std::string::npos) {
    return std::nullopt;
  }
  std::error_code ec;
  fs::path resolved = fs::canonical(folder, ec);
  if (ec || !fs::is_directory(resolved, ec)) return std::nullopt;
  return resolved;
}

}  // namespace

PickedFolders::PickedFolders(fs::path file) : file_(std::move(file)), folders_(read_list(file_)) {
  // A write cut short by a crash leaves its temporary copy beside the file; nothing else would
  // ever remove it.
  if (!file_.empty()) files::remove_stale_copies(file_);
}

bool PickedFolders::remember(const fs::path& folder) {
  // Folders reach the runner as JSON text, which only ever names UTF-8 paths.
  if (!text::is_valid_utf8(folder.native())) return false;
  const auto resolved = resolved_folder(folder);
  if (!resolved || !text::is_valid_utf8(resolved->native())) return false;

  std::lock_guard lock(mutex_);
  std::erase(folders_, *resolved);
  folders_.insert(folders_.begin(), *resolved);
  if (folders_.size() > kPickedFoldersKept) folders_.resize(kPickedFoldersKept);
  // Saved under the lock, so two picks in a row cannot leave the older list on disk.
  if (!file_.empty() && !files::replace_privately(file_, list_text(folders_))) {
    log_line("runner", "picked folders not saved");
  }
  return true;
}

std::optional<fs::path> PickedFolders::confine(const fs::path& folder) const {
  // Both sides are compared as the file system resolves them: the picked folders were resolved
  // when picked, and the folder asked for is resolved now, through every link and "..". A
  // resolved path runs through real folders only, so a picked folder that has since gone, or
  // been replaced by a link to somewhere else, lies on no resolved path and confines nothing.
  auto resolved = resolved_folder(folder);
  if (!resolved) return std::nullopt;
  std::lock_guard lock(mutex_);
  for (const fs::path& picked : folders_) {
    if (is_within(*resolved, picked)) return resolved;
  }
  return std::nullopt;
}

std::optional<fs::path> PickedFolders::project_of(const fs::path& folder) const {
  std::lock_guard lock(mutex_);
  std::optional<fs::path> innermost;
  for (const fs::path& picked : folders_) {
    if (is_within(folder, picked) &&
        (!innermost || picked.native().size() > innermost->native().size())) {
      innermost = picked;
    }
  }
  return innermost;
}

std::vector<fs::path> PickedFolders::folders() const {
  std::lock_guard lock(mutex_);
  return folders_;
}

}  // namespace tovisk::runner

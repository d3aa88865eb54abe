// The folders the user picked for local builds with the desktop's folder chooser. They are the
// only folders the service may have the runner work in: an operation naming any other folder on
// this computer is answered as for a folder that does not exist.
//
// The list lives in the file `picked-folders.json` in the application data folder, a JSON array
// of absolute canonical paths, newest first, owner-only and replaced whole, so picks survive a
// restart. A missing or broken file is an empty list.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace tovisk::runner {

inline constexpr std::string_view kPickedFoldersFile = "picked-folders.json";
// Older picks beyond this many are forgotten.
inline constexpr std::size_t kPickedFoldersKept = 64;

// Safe to use from any thread: picks arrive on the main thread, checks come from the runner
// thread.
class PickedFolders {
 public:
  // Loads the list kept in `file`. An empty path keeps the list in memory only.
  explicit PickedFolders(std::filesystem::path file);
  PickedFolders(const PickedFolders&) = delete;
  PickedFolders& operator=(const PickedFolders&) = delete;

  // Remembers a folder the user chose, as its canonical path, and saves the list. False when
  // `folder` is not an existing folder named by an absolute UTF-8 path; a failed save keeps the
  // pick for this run and is only logged.
  bool remember(const std::filesystem::path& folder);

  // `folder` with links and dot segments resolved, when that is a picked folder or lies inside
  // one; nothing otherwise (a relative path, a missing folder, a link or ".." that leads out).
  std::optional<std::filesystem::path> confine(const std::filesystem::path& folder) const;

  // The picked folder the resolved `folder` lies in (the innermost, when picked folders nest);
  // nothing when it lies in none.
  std::optional<std::filesystem::path> project_of(const std::filesystem::path& folder) const;

  // The picked folders, newest first.
  std::vector<std::filesystem::path> folders() const;

 private:
  const std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> folders_;  // canonical when picked, newest first
};

}  // namespace tovisk::runner

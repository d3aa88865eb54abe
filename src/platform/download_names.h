// Where a page's download is saved: the user's Downloads folder, under a name that is safe as one
// file name and taken by no file there yet.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tovisk::platform {

// The suffix a download carries while it is being written.
inline constexpr std::string_view kPartialSuffix = ".part";

// `suggested` (the server's or the page's name for the file) as one plain file name: no folders,
// no control characters, not "." or "..", not hidden, at most 200 bytes (the extension kept);
// "download" when nothing is left.
std::string safe_file_name(std::string_view suggested);

// `name` when no file is called so (nor its partial copy), else "<stem> (1)<ext>", "(2)" and so
// on; the extension of an archive such as ".tar.gz" stays whole. Nothing when every try is taken.
std::optional<std::string> unique_file_name(std::string_view name,
                                            const std::function<bool(const std::string&)>& taken);

// The Downloads folder: the desktop's own (`xdg_download`, the XDG user folder) unless it is
// unset or the home folder itself, which is what the desktop reports when the folder was
// removed; then "Downloads" in `home`. Downloads never land loose in the home folder.
std::filesystem::path downloads_folder(const std::optional<std::filesystem::path>& xdg_download,
                                       const std::filesystem::path& home);

}  // namespace tovisk::platform

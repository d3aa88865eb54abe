/*
 * Turns a name a page suggests for a download into a file name, finds a free variant of it, and
 * picks the downloads folder. unique_file_name never touches the file system; it asks the caller's
 * `taken` callback about each candidate. Both use extension_start, so archive suffixes such as
 * ".tar.gz" stay whole when a name is shortened or numbered.
 */
#include "platform/download_names.h"

#include <array>

namespace tovisk::platform {
namespace {

constexpr std::size_t kMaxName = 200;
constexpr int kMaxTries = 10000;

// Where the extension starts: the last dot, or the one before ".gz" and its kind when the name is
// an archive; npos for a name without one (a leading dot is not an extension).
std::size_t extension_start(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kArchives = {".tar.gz", ".tar.bz2", ".tar.xz",
                                                                ".tar.zst", ".tar.lz"};
  for (const std::string_view archive : kArchives) {
    if (name.size() > archive.size() && name.ends_with(archive)) {
      return name.size() - archive.size();
    }
  }
  const std::size_t dot = name.rfind('.');
  // e.g. ".bashrc" gives npos; "a.b.pdf" gives 3.
  return dot == 0 || dot == std::string_view::npos ? std::string_view::npos : dot;
}

// Cuts a name to `limit` bytes without splitting a UTF-8 sequence.
std::string cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Reached only when text is longer than limit, so text[end] exists; stepping back over
  // continuation bytes (10xxxxxx) stops at the start of the sequence that would be split.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

}  // namespace

std::string safe_file_name(std::string_view suggested) {
  if (const std::size_t slash = suggested.find_last_of("/\\"); slash != std::string_view::npos) {
    suggested.remove_prefix(slash + 1);
  }
  std::string name;
  for (const char c : suggested) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass through, so UTF-8 names keep their characters.
    name += byte < 0x20 || byte == 0x7F ? '_' : c;
  }
  // Spaces and dots at either end: hidden files, "..", names the file manager shows oddly.
  const std::size_t first = name.find_first_not_of(" .");
  if (first == std::string::npos) return "download";
  name.erase(0, first);
  name.erase(name.find_last_not_of(" .") + 1);
  if (name.size() > kMaxName) {
    // e.g. a 250-byte name ending ".pdf" keeps the 4-byte extension and cuts the rest to 196
    // bytes, 200 in all; an extension over 20 bytes is not kept.
    const std::size_t ext = extension_start(name);
    const std::string extension =
        ext != std::string::npos && name.size() - ext <= 20 ? name.substr(ext) : "";
    name = cut(name.substr(0, name.size() - extension.size()), kMaxName - extension.size()) +
           extension;
  }
  return name;
}

std::optional<std::string> unique_file_name(std::string_view name,
                                            const std::function<bool(const std::string&)>& taken) {
  // Free means neither the name nor its partial-download name is taken.
  const auto free = [&taken](const std::string& candidate) {
    return !taken(candidate) && !taken(candidate + std::string(kPartialSuffix));
  };
  if (free(std::string(name))) return std::string(name);
  const std::size_t ext = extension_start(name);
  const std::string_view stem = name.substr(0, ext);
  const std::string_view extension = ext == std::string_view::npos ? "" : name.substr(ext);
  for (int i = 1; i <= kMaxTries; ++i) {
    // e.g. "a.tar.gz" gives "a (1).tar.gz"; a name without extension gets " (1)" at its end, since
    // substr(0, npos) keeps it whole.
    std::string candidate = std::string(stem) + " (" + std::to_string(i) + ")";
    candidate += extension;
    if (free(candidate)) return candidate;
  }
  return std::nullopt;
}

std::filesystem::path downloads_folder(const std::optional<std::filesystem::path>& xdg_download,
                                       const std::filesystem::path& home) {
  const auto same_folder = [](const std::filesystem::path& a, const std::filesystem::path& b) {
    std::string x = a.lexically_normal().string();
    // Trailing "/" is stripped after normalizing (except for "/" itself), so "/home/u/" equals
    // "/home/u".
    std::string y = b.lexically_normal().string();
    while (x.size() > 1 && x.back() == '/') x.pop_back();
    while (y.size() > 1 && y.back() == '/') y.pop_back();
    return x == y;
  };
  if (xdg_download && xdg_download->is_absolute() && !same_folder(*xdg_download, home) &&
      !same_folder(*xdg_download, "/")) {
    return *xdg_download;
  }
  return home / "Downloads";
}

}  // namespace tovisk::platform

// Paths: the desktop's base folders by name, and path arithmetic on the shell's side so that
// every page gets the same answers. Paths are POSIX paths on Linux: "/" separates, a path is
// absolute when it begins with "/". Nothing here touches a file.
#include <algorithm>
#include <array>
#include <filesystem>
#include <ranges>
#include <string>
#include <vector>

#include "shell/framework_table.h"

namespace tovisk::shell {
namespace {

using enum ArgType;
using enum Presence;
using Result = FunctionResult;

// The framework's base folders, by the names pages use.
constexpr std::array<std::string_view, 23> kBaseDirectories = {
    "audio",   "cache",     "config",     "data",         "localData", "document",
    "download", "picture",  "public",     "video",        "resource",  "temp",
    "appConfig", "appData", "appLocalData", "appCache",   "appLog",    "desktop",
    "executable", "font",   "home",       "runtime",      "template"};

std::vector<std::string_view> parts_of(std::string_view path) {
  std::vector<std::string_view> parts;
  for (const auto part : std::views::split(path, '/')) {
    parts.emplace_back(part.begin(), part.end());
  }
  return parts;
}

// "." and empty parts go, ".." takes the part before it away (at the root it stays there; in a
// relative path with nothing before it, it stays).
std::string normalize_path(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = path.front() == '/';
  const bool trailing = path.back() == '/';
  std::vector<std::string_view> kept;
  for (const auto part : parts_of(path)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(part);
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  if (out.empty()) return ".";
  if (trailing && out != "/") out += '/';
  return out;
}

bool is_absolute_path(std::string_view path) { return path.starts_with('/'); }

// The path's parts as the path's own reading has them: empty parts and "." inside it dropped.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  for (const auto part : parts_of(path)) {
    if (!part.empty() && part != ".") out.push_back(part);
  }
  return out;
}

// The last part when it names something ("/" and ".." name nothing).
std::optional<std::string_view> file_name(std::string_view path) {
  const auto parts = components(path);
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  return parts.back();
}

constexpr std::array<ArgShape, 2> kResolveDirectoryArgs = {
    {{"directory", String}, {"path", String, OptionalNullable}}};
constexpr std::array<ArgShape, 1> kPathsArgs = {{{"paths", StringArray}}};
constexpr std::array<ArgShape, 1> kPathArgs = {{{"path", String}}};
constexpr std::array<ArgShape, 2> kBasenameArgs = {{{"path", String}, {"ext", String, OptionalNullable}}};

Result resolve_directory(const Reach& r) {
  const std::string& name = r.text("directory");
  if (std::ranges::find(kBaseDirectories, name) == kBaseDirectories.end()) {
    return fail("unknown base directory: " + name);
  }
  const auto base = r.services.base_dir ? r.services.base_dir(name) : std::nullopt;
  if (!base) {
    return fail("this desktop has no " + name + " folder");
  }
  std::string out = base->string();
  if (const auto* path = r.optional("path"); path != nullptr && !path->get_ref<const std::string&>().empty()) {
    const std::string& inside = path->get_ref<const std::string&>();
    // The path stays inside the base folder: no absolute path, no step up.
    if (is_absolute_path(inside) || std::ranges::count(parts_of(inside), std::string_view("..")) > 0) {
      return fail("the path must stay inside the base directory");
    }
    out = normalize_path(out + "/" + inside);
  }
  return out;
}

Result resolve(const Reach& r) {
  std::error_code ec;
  std::string path = std::filesystem::current_path(ec).string();
  if (ec) path = "/";
  for (const auto& part : r.call.args.at("paths")) {
    const std::string& p = part.get_ref<const std::string&>();
    if (p.empty()) continue;
    path = is_absolute_path(p) ? p : path + "/" + p;
  }
  std::string out = normalize_path(path);
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

Result join(const Reach& r) {
  std::string path;
  for (const auto& part : r.call.args.at("paths")) {
    const std::string& p = part.get_ref<const std::string&>();
    if (p.empty()) continue;
    if (!path.empty()) path += '/';
    path += p;
  }
  return normalize_path(path);
}

Result dirname(const Reach& r) {
  const std::string& path = r.text("path");
  auto parts = components(path);
  if (parts.empty()) {
    return fail("Couldn't get the parent directory");
  }
  parts.pop_back();
  std::string out = is_absolute_path(path) ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

Result extname(const Reach& r) {
  const auto name = file_name(r.text("path"));
  // A leading dot begins a hidden file's name, not an extension.
  const auto dot = name ? name->rfind('.') : std::string_view::npos;
  if (!name || dot == std::string_view::npos || dot == 0) {
    return fail("Couldn't get the extension of the file");
  }
  return std::string(name->substr(dot + 1));
}

Result basename(const Reach& r) {
  const auto name = file_name(r.text("path"));
  if (!name) {
    return fail("Couldn't get the basename");
  }
  std::string_view out = *name;
  if (const auto* ext = r.optional("ext")) {
    const std::string& suffix = ext->get_ref<const std::string&>();
    if (out.ends_with(suffix) && out.size() > suffix.size()) out.remove_suffix(suffix.size());
  }
  return std::string(out);
}

constexpr std::array<FrameworkFunction, 8> kPathFunctions = {{
    {{"path:resolve_directory", kResolveDirectoryArgs}, resolve_directory},
    {{"path:resolve", kPathsArgs}, resolve},
    {{"path:normalize", kPathArgs},
     [](const Reach& r) -> Result { return normalize_path(r.text("path")); }},
    {{"path:join", kPathsArgs}, join},
    {{"path:dirname", kPathArgs}, dirname},
    {{"path:extname", kPathArgs}, extname},
    {{"path:basename", kBasenameArgs}, basename},
    {{"path:is_absolute", kPathArgs},
     [](const Reach& r) -> Result { return is_absolute_path(r.text("path")); }},
}};

}  // namespace

std::span<const FrameworkFunction> path_functions() { return kPathFunctions; }

}  // namespace tovisk::shell

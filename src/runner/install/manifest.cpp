/*
 * Turns the manifest body into an EngineerManifest. The text is checked as UTF-8, parsed as JSON
 * without exceptions, and read from the `data` object or else from the top level. The version
 * falls back to the default and must pass is_plain_version_name. Only this platform's url and
 * digest are taken, and missing or non-string values become empty strings.
 */
#include "runner/install/manifest.h"

#include <nlohmann/json.hpp>

#include "util/text.h"

namespace tovisk::runner::install {
namespace {

using nlohmann::json;

// Returns null for a non-object as well as for a missing name, so lookups can be chained through
// values of any JSON type.
const json* member(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::string string_member(const json& object, std::string_view name) {
  const json* value = member(object, name);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

bool is_plain_version_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  return name != "sessions" && name != kStagingFolder;
}

std::expected<EngineerManifest, InstallError> read_manifest(std::string_view body,
                                                            std::string_view platform_key) {
  if (!text::is_valid_utf8(body)) return std::unexpected(InstallError::ManifestUnreadable);
  // With exceptions turned off, malformed JSON yields a discarded value instead of throwing.
  const json document = json::parse(body, nullptr, false);
  if (document.is_discarded()) return std::unexpected(InstallError::ManifestUnreadable);

  const json* data = member(document, "data");
  const json& fields = data && data->is_object() ? *data : document;

  EngineerManifest manifest;
  manifest.version = string_member(fields, "version");
  if (manifest.version.empty()) manifest.version = kDefaultVersion;
  if (!is_plain_version_name(manifest.version)) {
    return std::unexpected(InstallError::ManifestUnreadable);
  }
  if (const json* platforms = member(fields, "platforms")) {
    if (const json* entry = member(*platforms, platform_key)) {
      manifest.url = string_member(*entry, "url");
      manifest.sha256 = string_member(*entry, "sha256");
    }
  }
  return manifest;
}

}  // namespace tovisk::runner::install

#include "update/manifest.h"

#include <nlohmann/json.hpp>

#include "update/semver.h"

namespace tovisk::update {
namespace {

std::optional<std::string> string_field(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The object holding `url` and `signature`: the first platform entry present, else the manifest.
const nlohmann::json& package_source(const nlohmann::json& manifest,
                                     std::span<const std::string_view> platform_keys) {
  const auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object()) return manifest;
  for (const std::string_view key : platform_keys) {
    const auto entry = platforms->find(std::string(key));
    if (entry != platforms->end() && entry->is_object()) return *entry;
  }
  return manifest;
}

}  // namespace

std::expected<std::optional<Release>, std::string> read_manifest(
    int status, std::string_view body, std::string_view running_version,
    std::span<const std::string_view> platform_keys) {
  if (status == 204) return std::nullopt;
  if (status < 200 || status > 299) {
    return std::unexpected("manifest answered with status " + std::to_string(status));
  }
  const auto manifest = nlohmann::json::parse(body, nullptr, false);
  if (manifest.is_discarded()) return std::unexpected("manifest is not JSON");
  if (!manifest.is_object()) return std::unexpected("manifest is not an object");

  Release release;
  auto version = string_field(manifest, "version");
  if (!version) version = string_field(manifest, "name");
  if (!version) return std::unexpected("manifest has no version");
  if (!parse_semver(*version)) return std::unexpected("manifest version is not a semantic version");
  release.version = std::move(*version);
  release.current_version = std::string(running_version);
  release.notes = string_field(manifest, "notes");
  release.pub_date = string_field(manifest, "pub_date");

  const nlohmann::json& source = package_source(manifest, platform_keys);
  auto url = string_field(source, "url");
  if (!url || url->empty()) return std::unexpected("manifest has no url");
  auto signature = string_field(source, "signature");
  if (!signature || signature->empty()) return std::unexpected("manifest has no signature");
  release.url = std::move(*url);
  release.signature = std::move(*signature);

  if (!is_newer(release.version, running_version)) return std::nullopt;
  return release;
}

}  // namespace tovisk::update

/*
 * Turns a manifest answer into a Release and ties a verified trusted comment to that release.
 * read_manifest sorts the status, parses the JSON without exceptions, takes the version from
 * `version` or else `name`, and takes `url` and `signature` from the object package_source picks.
 * Only then does it ask is_newer, so a malformed manifest fails even when it would offer nothing
 * new. check_signed_release runs after the signature is verified: read_trusted_comment splits the
 * comment into its four fields, and package_file_name reduces the release URL to its decoded last
 * path segment so the two names can be compared.
 */
#include "update/manifest.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "net/url.h"
#include "update/semver.h"

namespace tovisk::update {
namespace {

// Gives nothing both for an absent key and for a value of another JSON type, so a numeric version
// or a null url counts as missing.
std::optional<std::string> string_field(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The object holding `url` and `signature`: the first platform entry present, else the manifest.
const nlohmann::json& package_source(const nlohmann::json& manifest,
                                     std::span<const std::string_view> platform_keys) {
  const auto platforms = manifest.find("platforms");
  // Without an object-valued `platforms`, the top-level fields serve every platform.
  if (platforms == manifest.end() || !platforms->is_object()) return manifest;
  // Keys are tried in the caller's order and the first one naming an object wins; with keys
  // {portable, plain} and both present, the portable entry is used. An entry that is a string or
  // an array is passed over rather than failing.
  for (const std::string_view key : platform_keys) {
    const auto entry = platforms->find(std::string(key));
    if (entry != platforms->end() && entry->is_object()) return *entry;
  }
  return manifest;
}

// Gives 0-15 for one hex digit of either case and -1 for any other character, which
// percent_decoded treats as a bad escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded; nothing when one is cut short or not hexadecimal.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // An escape needs two characters after '%'. For "a%4" (size 3, i=1), i+2 is 3, which is past
    // the last index, so the text is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // "%2F" gives 2*16+15 = 47, a '/'; it stays inside the name because the path was split before
    // decoding.
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

}  // namespace

std::expected<std::optional<Release>, std::string> read_manifest(
    int status, std::string_view body, std::string_view running_version,
    std::span<const std::string_view> platform_keys) {
  // 204 is tested before the 2xx range so that a no-content answer means no update rather than a
  // parse failure of an empty body.
  if (status == 204) return std::nullopt;
  if (status < 200 || status > 299) {
    return std::unexpected("manifest answered with status " + std::to_string(status));
  }
  // The non-throwing parse (no callback, exceptions off) returns a discarded value for bad JSON,
  // which is tested next.
  const auto manifest = nlohmann::json::parse(body, nullptr, false);
  if (manifest.is_discarded()) return std::unexpected("manifest is not JSON");
  if (!manifest.is_object()) return std::unexpected("manifest is not an object");

  Release release;
  auto version = string_field(manifest, "version");
  if (!version) version = string_field(manifest, "name");
  if (!version) return std::unexpected("manifest has no version");
  // The version must parse here because is_newer treats text that does not parse as not newer,
  // which would otherwise pass off a broken manifest as no update.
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

  // This is also false when the running version does not parse, so such a build is never offered a
  // release.
  if (!is_newer(release.version, running_version)) return std::nullopt;
  return release;
}

std::optional<SignedRelease> read_trusted_comment(std::string_view comment) {
  std::vector<std::string_view> fields;
  while (true) {
    // Splits on each single space. A double space makes an empty field, and a leading or trailing
    // space changes the fields, so such text fails the check below.
    const std::size_t space = comment.find(' ');
    fields.push_back(comment.substr(0, space));
    if (space == std::string_view::npos) break;
    comment.remove_prefix(space + 1);
  }
  constexpr std::string_view kTimestamp = "timestamp:";
  // Needs exactly four fields: the fixed first word, a non-empty version and archive name, and
  // "timestamp:" followed by one or more digits and nothing else. "timestamp:42" passes;
  // "timestamp:" and "timestamp:4a" do not.
  if (fields.size() != 4 || fields[0] != "tovisk" || fields[1].empty() || fields[2].empty() ||
      !fields[3].starts_with(kTimestamp) || fields[3].size() == kTimestamp.size() ||
      !std::ranges::all_of(fields[3].substr(kTimestamp.size()),
                           [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return SignedRelease{std::string(fields[1]), std::string(fields[2])};
}

std::optional<std::string> package_file_name(std::string_view url) {
  const auto parsed = net::parse_url(url);
  if (!parsed) return std::nullopt;
  const std::string_view path = parsed->path;
  // A path with no slash is its own last segment.
  const std::size_t slash = path.rfind('/');
  const std::string_view segment = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto name = percent_decoded(segment);
  // An empty decoded name fails, as for a path that ends in '/'.
  if (!name || name->empty()) return std::nullopt;
  return name;
}

std::expected<void, std::string> check_signed_release(std::string_view trusted_comment,
                                                      const Release& release) {
  const auto signed_release = read_trusted_comment(trusted_comment);
  if (!signed_release) return std::unexpected("trusted comment names no tovisk release");
  // A reason may carry the comment (the release key's word) and the offered version (read as a
  // semantic version by now), never the manifest's address, which anyone could have written.
  if (signed_release->version != release.version) {
    return std::unexpected("signed for version " + signed_release->version + ", not " +
                           release.version);
  }
  // The optional equals the string only when it holds that same name, so a URL that names no file
  // never matches.
  if (package_file_name(release.url) != signed_release->archive_name) {
    return std::unexpected("signed for " + signed_release->archive_name +
                           ", not the file the manifest names");
  }
  return {};
}

}  // namespace tovisk::update

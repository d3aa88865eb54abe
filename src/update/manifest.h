// The update manifest served at the service origin's "/desktop/latest.json".
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovisk::update {

// A release the manifest offers, with the version of the running application beside it.
struct Release {
  std::string version;
  std::string current_version;
  std::string url;
  std::string signature;  // base64 of the minisign signature file
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
};

// Reads one manifest answer. Status 204 is "no update" (nothing); another status outside 200-299,
// a body that is not a JSON object, a version that is not semantic-version text, or a missing
// `url` or `signature` is a failed check (a short reason). The `platforms` entry of the first key
// in `platform_keys` that has one supplies `url` and `signature`; the top-level fields are used
// otherwise. A release no newer than `running_version` is "no update" too.
std::expected<std::optional<Release>, std::string> read_manifest(
    int status, std::string_view body, std::string_view running_version,
    std::span<const std::string_view> platform_keys);

// What a release's trusted comment names, as scripts/release.sh signs it:
// "tovisk <version> <archive name> timestamp:<seconds>".
struct SignedRelease {
  std::string version;
  std::string archive_name;
};

// Reads a trusted comment of that form; nothing for any other text.
std::optional<SignedRelease> read_trusted_comment(std::string_view comment);

// The name of the file a download address names: the last segment of its path, escapes decoded;
// nothing when the address names no file.
std::optional<std::string> package_file_name(std::string_view url);

// Whether a verified trusted comment vouches for the release offered: the signature covers the
// comment but not the manifest, so an older archive signed with the same key could otherwise be
// offered under a newer version or another name. The error is a short reason.
std::expected<void, std::string> check_signed_release(std::string_view trusted_comment,
                                                      const Release& release);

}  // namespace tovisk::update

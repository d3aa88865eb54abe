// Semantic-version text and its order, for deciding whether a release is newer than this one.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovisk::update {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;  // the dot-separated identifiers after "-"
};

// Reads "MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]" with an optional leading "v", as release tags
// are often written. Numbers carry no leading zeros; build metadata is read and ignored.
std::optional<SemVer> parse_semver(std::string_view text);

// Semantic-version precedence: numbers first, then a version without pre-release identifiers
// above one with them, then the identifiers one by one (numeric below alphanumeric).
std::strong_ordering compare(const SemVer& a, const SemVer& b);

// True when `candidate` parses and is greater than `running`, which must parse too.
bool is_newer(std::string_view candidate, std::string_view running);

}  // namespace tovisk::update

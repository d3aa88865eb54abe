// Checking a minisign signature with libsodium: the prehashed ("ED") and legacy ("Ed") forms,
// and the global signature over the trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tovisk::update {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

// Reads a public key written either as the key line of a minisign public key file
// (base64 of "Ed", the key id and the key) or as the base64 encoding of the whole file, which is
// how the update public key is stored in the build settings. The error is a short reason.
std::expected<MinisignKey, std::string> parse_public_key(std::string_view text);

// Checks `data` against a signature given as the base64 encoding of a minisign signature file.
// Success also requires the signature to come from `key` and the trusted comment to be intact; it
// gives that comment's text (after "trusted comment: "), which the key vouches for as much as for
// the data.
std::expected<std::string, std::string> verify_signature(std::string_view data,
                                                         std::string_view signature_base64,
                                                         const MinisignKey& key);

}  // namespace tovisk::update

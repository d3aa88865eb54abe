/*
 * Reads minisign public keys and verifies signatures with libsodium's base64 and signing routines.
 * Both entry points make sure libsodium was initialised once. They then base64-decode a whole
 * file, split it into lines and decode the key or signature lines inside it. verify_signature
 * checks the signature line against the data, hashing the data first for the prehashed form. It
 * then checks the global signature over that signature plus the trusted comment, and returns the
 * comment only after both checks pass.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace tovisk::update {
namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";

bool sodium_ready() {
  // The function-local static runs sodium_init once, thread-safely, and keeps its outcome; a
  // negative result makes every later call report libsodium unavailable.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Decoding gives at most three bytes per four characters, and the extra 3 is headroom for a
  // short tail. Six characters get 6/4*3+3 = 6 bytes, which is room for the four they decode to.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Whitespace is skipped, and `end` must reach the end of the text, so trailing garbage after
  // valid base64 fails instead of being ignored.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &length,
                        &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The lines of a text, without their line ends; a final empty line is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Dropping a trailing CR makes CRLF files read like LF files.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::expected<MinisignKey, std::string> key_from_line(std::string_view line) {
  const auto bytes = base64_decode(line);
  // A key line decodes to 42 bytes: the two-byte "Ed" tag, the 8-byte key id at offset 2 and the
  // 32-byte key at offset 10.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return std::unexpected("malformed public key");
  }
  MinisignKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.public_key.begin());
  return key;
}

}  // namespace

std::expected<MinisignKey, std::string> parse_public_key(std::string_view text) {
  if (!sodium_ready()) return std::unexpected("libsodium unavailable");
  // The key-line form is tried first. Failing that, the text is read as the base64 of a whole key
  // file, whose first line is the untrusted comment and whose second is the key line.
  if (auto direct = key_from_line(text)) return direct;
  const auto file = base64_decode(text);
  if (!file) return std::unexpected("malformed public key");
  const std::string_view file_text(reinterpret_cast<const char*>(file->data()), file->size());
  const auto lines = lines_of(file_text);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return std::unexpected("malformed public key");
  }
  return key_from_line(lines[1]);
}

std::expected<std::string, std::string> verify_signature(std::string_view data,
                                                         std::string_view signature_base64,
                                                         const MinisignKey& key) {
  if (!sodium_ready()) return std::unexpected("libsodium unavailable");
  const auto file = base64_decode(signature_base64);
  if (!file) return std::unexpected("malformed signature");
  const std::string_view file_text(reinterpret_cast<const char*>(file->data()), file->size());
  const auto lines = lines_of(file_text);
  // A signature file needs four lines in this order: untrusted comment, signature, trusted
  // comment, global signature. Any further lines are ignored.
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return std::unexpected("malformed signature");
  }
  const auto sig = base64_decode(lines[1]);
  const auto global = base64_decode(lines[3]);
  // The signature line holds a 2-byte algorithm tag, an 8-byte key id and the signature, which is
  // 74 bytes with 64-byte signatures.
  if (!sig || sig->size() != 2 + 8 + crypto_sign_BYTES || !global ||
      global->size() != crypto_sign_BYTES) {
    return std::unexpected("malformed signature");
  }
  // "ED" marks a signature over a hash of the data, and "Ed" one over the data itself.
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !legacy) return std::unexpected("unknown signature algorithm");
  // The key id is compared before any signature check so that a signature from another key gets
  // its own reason.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2)) {
    return std::unexpected("signature is by another key");
  }
  const std::uint8_t* signature = sig->data() + 10;

  // The prehashed form signs a digest of crypto_generichash_BYTES_MAX bytes. The legacy form signs
  // the raw bytes and leaves the digest unused.
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  const auto* message = reinterpret_cast<const std::uint8_t*>(data.data());
  std::size_t message_length = data.size();
  if (prehashed) {
    crypto_generichash(digest.data(), digest.size(), message, message_length, nullptr, 0);
    message = digest.data();
    message_length = digest.size();
  }
  if (crypto_sign_verify_detached(signature, message, message_length, key.public_key.data()) != 0) {
    return std::unexpected("signature does not match the package");
  }

  // The global signature covers the signature and the trusted comment's text, so an altered
  // comment (it carries the file name and time stamp) is refused too.
  const std::string_view comment = lines[2].substr(kTrustedPrefix.size());
  // The global signature's message is the signature bytes followed by the comment text as written
  // after the prefix.
  std::vector<std::uint8_t> signed_comment(signature, signature + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(),
                                  key.public_key.data()) != 0) {
    return std::unexpected("trusted comment does not match its signature");
  }
  // The comment is returned only after both checks, for check_signed_release to match against the
  // manifest.
  return std::string(comment);
}

}  // namespace tovisk::update

/*
 * Computes a file's SHA-256 with OpenSSL's EVP interface, reading it in 1 MiB blocks and rendering
 * the result as lower-case hex, and compares such hex with an expected digest. The file and the
 * digest context are held by unique_ptrs with the deleters below, so every early return closes the
 * file and frees the context.
 */
#include "runner/install/digest.h"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "util/text.h"

namespace tovisk::runner::install {
namespace {

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

constexpr std::size_t kReadSize = 1 << 20;

}  // namespace

std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& file) {
  std::unique_ptr<std::FILE, FileCloser> in(std::fopen(file.c_str(), "rbe"));
  if (!in) return std::unexpected("cannot open");
  std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected("digest unavailable");
  }
  std::vector<unsigned char> buffer(kReadSize);
  for (;;) {
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), in.get());
    if (n > 0 && EVP_DigestUpdate(context.get(), buffer.data(), n) != 1) {
      return std::unexpected("digest failed");
    }
    // A read shorter than the buffer ends the loop, and ferror tells a failed read from end of
    // file; a file of exactly 2 MiB takes a third read that returns 0.
    if (n < buffer.size()) {
      if (std::ferror(in.get())) return std::unexpected("read failed");
      break;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
    return std::unexpected("digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // Each byte gives two digits, high nibble first: 0xa7 becomes "a7".
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0f]);
  }
  return hex;
}

bool digest_matches(std::string_view computed_hex, std::string_view expected) {
  return text::iequals_ascii(computed_hex, text::trim(expected));
}

}  // namespace tovisk::runner::install

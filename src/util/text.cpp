/*
 * Implements the UTF-8 helpers around one private decoder that reads a single code point from the
 * front of a view and refuses malformed sequences. Validation, trimming, word splitting, lossy
 * repair and counting code points all walk the text through that decoder. Where a walk must go
 * past invalid bytes, it steps over them one byte at a time. The views that are returned point
 * into the caller's text, so that text must outlive them.
 */
#include "util/text.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace tovisk::text {
namespace {

// The code point and the number of bytes it took, from 1 to 4.
struct Decoded {
  char32_t cp;
  std::size_t len;
};

// Decodes one code point at the front, or nothing when the sequence is malformed.
std::optional<Decoded> decode(std::string_view s) {
  if (s.empty()) {
    return std::nullopt;
  }
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    return Decoded{b0, 1};
  }
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The lead byte gives the length and its payload bits; for example 0xE3 gives len 3, cp 0x3 and
  // min 0x800.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (s.size() < len) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) {
      return std::nullopt;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // min turns away overlong forms: C0 80 decodes to 0, which is below 0x80, so it is malformed.
  // Surrogates and values past U+10FFFF fail here too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return std::nullopt;
  }
  return Decoded{cp, len};
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length of the white-space code point that ends `s`, or 0.
std::size_t trailing_space_len(std::string_view s) {
  // Tries suffixes of 1 to 4 bytes, and the first one that decodes as exactly one whole code point
  // is the last character. For "a" followed by E3 80 80 (U+3000), suffixes 1 and 2 begin with
  // continuation bytes and fail, and 3 decodes, so 3 is returned. An invalid last byte matches no
  // length and gives 0.
  for (std::size_t len = 1; len <= 4 && len <= s.size(); ++len) {
    const auto d = decode(s.substr(s.size() - len));
    if (d && d->len == len) {
      return is_white_space(d->cp) ? len : 0;
    }
  }
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto d = decode(bytes);
    if (!d) {
      return false;
    }
    bytes.remove_prefix(d->len);
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    const auto d = decode(s);
    if (!d || !is_white_space(d->cp)) {
      break;
    }
    s.remove_prefix(d->len);
  }
  while (!s.empty()) {
    const std::size_t len = trailing_space_len(s);
    if (len == 0) {
      break;
    }
    s.remove_suffix(len);
  }
  return s;
}

std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < s.size()) {
    const auto d = decode(s.substr(at));
    // An undecodable byte advances by one and is not white space, so it stays inside the current
    // word.
    const std::size_t len = d ? d->len : 1;
    if (d && is_white_space(d->cp)) {
      if (at > start) words.push_back(s.substr(start, at - start));
      start = at + len;
    }
    at += len;
  }
  if (at > start) words.push_back(s.substr(start, at - start));
  return words;
}

std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') {
    s.remove_suffix(1);
  }
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  // The size test comes first so that texts of different lengths never build two lowered copies.
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    if (const auto d = decode(bytes)) {
      out.append(bytes.substr(0, d->len));
      bytes.remove_prefix(d->len);
    } else {
      // U+FFFD goes in once per rejected byte: a truncated E2 82 fails at E2 and then at the lone
      // 82, so it gives two replacements, while C3 28 gives one replacement and then "(".
      out.append("\xEF\xBF\xBD");
      bytes.remove_prefix(1);
    }
  }
  return out;
}

std::string_view first_chars(std::string_view s, std::size_t count) {
  std::size_t at = 0;
  while (count > 0 && at < s.size()) {
    const auto d = decode(s.substr(at));
    // An invalid byte counts as one code point, so a count of n never takes more than 4n bytes.
    at += d ? d->len : 1;
    --count;
  }
  return s.substr(0, at);
}

}  // namespace tovisk::text

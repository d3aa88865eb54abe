// Text helpers shared by every module. Text is UTF-8 throughout.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovisk::text {

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Removes Unicode white space (the White_Space property) from both ends. Invalid UTF-8 at an end
// is not white space and stays.
std::string_view trim(std::string_view s);

// The words of the text: maximal runs of code points that are not Unicode white space. Bytes that
// are not valid UTF-8 are not white space and belong to the word around them.
std::vector<std::string_view> split_words(std::string_view s);

// Removes every trailing '/'.
std::string_view trim_trailing_slashes(std::string_view s);

// ASCII-only case folding; other bytes are left alone.
std::string ascii_lower(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The first `count` code points of valid UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t count);

}  // namespace tovisk::text

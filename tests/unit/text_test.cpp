#include <gtest/gtest.h>

#include "util/text.h"

using namespace tovisk::text;

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\t\r\n x \n", "x"},
      {"\u00a0\u3000x\u2003", "x"},  // no-break space, ideographic space, em space
      {"\u200bx", "\u200bx"},        // zero-width space is not white space
      {"   ", ""},
      {"", ""},
      {"\xff ", "\xff"},  // an invalid byte at an end stays
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(Text, Utf8ValidityRejectsOverlongsSurrogatesAndTruncation) {
  EXPECT_TRUE(is_valid_utf8("plain ascii"));
  EXPECT_TRUE(is_valid_utf8("caf\xc3\xa9 \xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong "/"
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xe2\x82"));          // cut short
  EXPECT_EQ(lossy_utf8("a\xffz"), "a\xef\xbf\xbdz");
}

TEST(Text, FirstCharsCountsCodePoints) {
  EXPECT_EQ(first_chars("h\xc3\xa9llo", 2), "h\xc3\xa9");
  EXPECT_EQ(first_chars("abc", 10), "abc");
}

TEST(Text, SplitWordsBreaksOnEveryUnicodeWhiteSpace) {
  const struct {
    std::string in;
    std::vector<std::string_view> words;
  } cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"npm run  dev", {"npm", "run", "dev"}},
      {"a\u00a0b\u3000c\u2003d\u0085e", {"a", "b", "c", "d", "e"}},
      {"a\u200bb", {"a\u200bb"}},  // zero-width space joins
      {"\xff x\xfe", {"\xff", "x\xfe"}},  // invalid bytes stay inside words
  };
  for (const auto& c : cases) EXPECT_EQ(split_words(c.in), c.words) << c.in;
}

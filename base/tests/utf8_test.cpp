#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(TrimWhiteSpace, UnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_white_space(" \t\u00A0a b\u205F\u3000\r\n"), "a b");
  EXPECT_EQ(trim_white_space("\u2000\u200A"), "");
  EXPECT_EQ(trim_white_space("\u200Bx"), "\u200Bx");  // zero-width space is not White_Space
  EXPECT_EQ(trim_white_space(""), "");
}

TEST(Utf8, ValidityCountsAndLossyText) {
  const struct {
    std::string in;
    bool valid;
    std::size_t chars;
    std::string lossy;
  } cases[] = {
      {"", true, 0, ""},
      {"홍길동", true, 3, "홍길동"},
      {"a\xff"
       "b",
       false, 3, "a\uFFFDb"},
      {"\xc0\xaf", false, 2, "\uFFFD\uFFFD"},            // overlong
      {"\xed\xa0\x80", false, 3, "\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"\xe2\x80", false, 2, "\uFFFD\uFFFD"},            // truncated
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(char_count(c.in), c.chars) << c.in;
    EXPECT_EQ(lossy_utf8(c.in), c.lossy) << c.in;
  }
  EXPECT_EQ(first_chars("홍길동의 PC", 2), "홍길");
  EXPECT_EQ(first_chars("ab", 5), "ab");
}

TEST(Utf8, ControlCharacters) {
  const struct {
    std::string in;
    bool control;
  } cases[] = {
      {"plain 한글 text", false}, {"tab\there", true}, {"\x7f", true},
      {"\xc2\x80", true},         {"\xc2\x9f", true},  {"\xc2\xa0", false},  // U+00A0
      {"bad \xff byte", false},   {"line\n", true},    {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(has_control(c.in), c.control) << c.in;
  EXPECT_TRUE(is_control(U'\x1F'));
  EXPECT_FALSE(is_control(U' '));
}

}  // namespace
}  // namespace velmora

#include "protocol/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velmora::protocol {
namespace {

TEST(FormatMac, LowerCaseColonPairs) {
  EXPECT_EQ(format_mac({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}), "00:1a:2b:3c:4d:5e");
  EXPECT_EQ(format_mac({0xFE, 0xFF, 0x00, 0x01, 0x0A, 0xA0}), "fe:ff:00:01:0a:a0");
}

TEST(ParseMac, AcceptsSeparatorsCaseAndSurroundingSpace) {
  const MacAddress want = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  for (const char* in : {"00:1A:2B:3C:4D:5E", "00-1a-2b-3c-4d-5e", "001a2b3c4d5e", "001A2b3C4d5E",
                         "  00:1a:2b:3c:4d:5e\n", "\t001A2B3C4D5E \r\n", "001a2b3c4d5e-----",
                         "0:01a2b:3c4:d:5e:", "\u00A000:1a:2b:3c:4d:5e\u3000"}) {
    EXPECT_EQ(parse_mac(in), std::optional<MacAddress>(want)) << in;
  }
  EXPECT_EQ(format_mac(*parse_mac("02:00:00:00:00:00")), "02:00:00:00:00:00");
}

TEST(ParseMac, Refuses) {
  for (const char* in : {
           "00:1a:2b-3c:4d:5e",    // mixed separators
           "001a:2b3c:4d5e",       // two separators
           "00 1a 2b 3c 4d 5e",    // spaces are not separators
           "001a2b3c4d",           // ten digits
           "001a2b3c4d5e6f",       // fourteen digits
           "00:00:00:00:00:00",    // all zero
           "FFFFFFFFFFFF",         // broadcast
           "01:00:5E:00:00:01",    // multicast (group bit)
           "00:1a:2b:3c:4d:5g",    // not hex
           "00:1a:2b:3c:4d:5e:",   // six separators
           "00:1a:2b\n:3c:4d:5e",  // white space inside
           "",                     //
       }) {
    EXPECT_EQ(parse_mac(in), std::nullopt) << in;
  }
}

TEST(IsPrivateIpv4, Rfc1918RangesOnly) {
  const struct {
    Ipv4Octets addr;
    bool want;
  } cases[] = {
      {{10, 0, 0, 1}, true},    {{172, 16, 0, 1}, true},       {{172, 31, 255, 255}, true},
      {{192, 168, 1, 1}, true}, {{10, 255, 255, 255}, true},   {{172, 15, 0, 1}, false},
      {{172, 32, 0, 1}, false}, {{192, 169, 0, 1}, false},     {{100, 64, 0, 1}, false},
      {{127, 0, 0, 1}, false},  {{169, 254, 1, 1}, false},     {{11, 0, 0, 1}, false},
      {{0, 0, 0, 0}, false},    {{255, 255, 255, 255}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_private_ipv4(c.addr), c.want) << int(c.addr[0]) << "." << int(c.addr[1]) << "."
                                               << int(c.addr[2]) << "." << int(c.addr[3]);
  }
}

TEST(CleanLabel, RemovesControlsTrimsAndCuts) {
  const std::string letters70(70, 'x');
  const std::string space_at_64 = std::string(63, 'a') + " " + "bbbb";
  // U+1F600 is four bytes in UTF-8 and counts as one character.
  std::string emoji;
  for (int i = 0; i < 70; ++i)
    emoji += "\U0001F600";
  std::string emoji64;
  for (int i = 0; i < 64; ++i)
    emoji64 += "\U0001F600";

  const struct {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"  two words\a ", "two words"},
      {" \t\x01\x7f \u0085\u00A0\u3000 ", std::nullopt},
      {"", std::nullopt},
      {letters70, std::string(64, 'x')},
      {space_at_64, std::string(63, 'a')},
      {emoji, emoji64},
      {"a\x1b[31mb", "a[31mb"},
      {"\u0080\u009fname\u009f", "name"},  // C1 controls
      {"\u2003 Kim \u2028", "Kim"},
      {"bad\xff"
       "byte",
       "bad\uFFFDbyte"},
      {"\xe2\x80", "\uFFFD\uFFFD"},            // truncated sequence
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"\xc0\xaf", "\uFFFD\uFFFD"},            // overlong slash
      {"홍길동의 PC", "홍길동의 PC"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(clean_label(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace velmora::protocol

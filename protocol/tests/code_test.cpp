#include "protocol/code.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velmora::protocol {
namespace {

TEST(FormatCode, GroupsTenBytesAndCopiesOtherLengths) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"1234567890", "123 456 7890"},
      {"abcdefghij", "abc def ghij"},
      {"123456789", "123456789"},
      {"12345678901", "12345678901"},
      {"", ""},
      {"123 456 7890", "123 456 7890"},
      {"12\u00E94567\u00E9", "12\u00E94567\u00E9"},  // a cut would split a character
      {"1234\u00E9\u00E9\u00E9", "123 4\u00E9 \u00E9\u00E9"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_code(c.in), c.out) << c.in;
}

TEST(ParseCode, AcceptsGroupedForms) {
  for (const char* in : {"1234567890", "123 456 7890", "123-456-7890", "123\u00A0456\u00A07890",
                         " 1234567890 ", "-12 3 4-5\u00A06 78 90--"}) {
    EXPECT_EQ(parse_code(in), std::optional<std::string>("1234567890")) << in;
  }
}

TEST(ParseCode, RefusesEverythingElse) {
  for (const char* in : {
           "123 456 789",                                                   // nine digits
           "12345678901",                                                   // eleven digits
           "123456789a",                                                    // letter last
           "12345\t67890",                                                  // tab is not removed
           "12345\n67890",                                                  // nor is a line feed
           "\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16\uFF17\uFF18\uFF19\uFF10",  // full-width digits
           "",                                                              //
           "\u00A0",                                                        //
           "123\xC2"
           "456 7890",      // a lone lead byte of a no-break space
           "123_456_7890",  //
       }) {
    EXPECT_EQ(parse_code(in), std::nullopt) << in;
  }
}

TEST(ParseCode, CanonicalCodeRoundTrips) {
  const auto code = parse_code("0000000001");
  ASSERT_TRUE(code);
  EXPECT_EQ(parse_code(format_code(*code)), code);
}

}  // namespace
}  // namespace velmora::protocol

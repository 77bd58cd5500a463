#include "base/ascii.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(Ascii, LowerChangesOnlyLatinCapitals) {
  EXPECT_EQ(ascii_lower("WS://Host-1.EXAMPLE"), "ws://host-1.example");
  EXPECT_EQ(ascii_lower("\xC3\x84@[`{"), "\xC3\x84@[`{");
}

TEST(Ascii, TrimTakesTheSixSpaceCharacters) {
  EXPECT_EQ(trim_ascii_space(" \t\r\n\v\fa b\f\v\n\r\t "), "a b");
  EXPECT_EQ(trim_ascii_space(" \t "), "");
  EXPECT_EQ(trim_ascii_space("\xC2\xA0x"), "\xC2\xA0x");
}

}  // namespace
}  // namespace velmora

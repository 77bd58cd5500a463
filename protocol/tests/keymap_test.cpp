/*
 * Checks the key map against a second copy of the table, kept here as text. parse_rows turns that
 * text into names and scan codes; the first test looks up each row through dom_code_to_scancode
 * and then walks key_map() to find entries that the text lacks. The other tests use the map
 * directly, to show that no two keys share both code and extended flag and that a name must match
 * in full. A change to the map therefore needs the same change in the text and, if the number of
 * keys changes, in the expected count.
 */
#include "protocol/keymap.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

namespace velmora::protocol {
namespace {

// The key table as published for viewers, row for row: name, scan code in hex, extended.
constexpr std::string_view kTableRows = R"(
| "KeyQ" | 10 | no |
| "KeyW" | 11 | no |
| "KeyE" | 12 | no |
| "KeyR" | 13 | no |
| "KeyT" | 14 | no |
| "KeyY" | 15 | no |
| "KeyU" | 16 | no |
| "KeyI" | 17 | no |
| "KeyO" | 18 | no |
| "KeyP" | 19 | no |
| "KeyA" | 1E | no |
| "KeyS" | 1F | no |
| "KeyD" | 20 | no |
| "KeyF" | 21 | no |
| "KeyG" | 22 | no |
| "KeyH" | 23 | no |
| "KeyJ" | 24 | no |
| "KeyK" | 25 | no |
| "KeyL" | 26 | no |
| "KeyZ" | 2C | no |
| "KeyX" | 2D | no |
| "KeyC" | 2E | no |
| "KeyV" | 2F | no |
| "KeyB" | 30 | no |
| "KeyN" | 31 | no |
| "KeyM" | 32 | no |
| "Digit1" | 02 | no |
| "Digit2" | 03 | no |
| "Digit3" | 04 | no |
| "Digit4" | 05 | no |
| "Digit5" | 06 | no |
| "Digit6" | 07 | no |
| "Digit7" | 08 | no |
| "Digit8" | 09 | no |
| "Digit9" | 0A | no |
| "Digit0" | 0B | no |
| "Backquote" | 29 | no |
| "Minus" | 0C | no |
| "Equal" | 0D | no |
| "BracketLeft" | 1A | no |
| "BracketRight" | 1B | no |
| "Backslash" | 2B | no |
| "Semicolon" | 27 | no |
| "Quote" | 28 | no |
| "Comma" | 33 | no |
| "Period" | 34 | no |
| "Slash" | 35 | no |
| "F1" | 3B | no |
| "F2" | 3C | no |
| "F3" | 3D | no |
| "F4" | 3E | no |
| "F5" | 3F | no |
| "F6" | 40 | no |
| "F7" | 41 | no |
| "F8" | 42 | no |
| "F9" | 43 | no |
| "F10" | 44 | no |
| "F11" | 57 | no |
| "F12" | 58 | no |
| "Escape" | 01 | no |
| "Tab" | 0F | no |
| "CapsLock" | 3A | no |
| "Backspace" | 0E | no |
| "Enter" | 1C | no |
| "Space" | 39 | no |
| "ShiftLeft" | 2A | no |
| "ShiftRight" | 36 | no |
| "ControlLeft" | 1D | no |
| "ControlRight" | 1D | yes |
| "AltLeft" | 38 | no |
| "AltRight" | 38 | yes |
| "MetaLeft" | 5B | yes |
| "MetaRight" | 5C | yes |
| "ContextMenu" | 5D | yes |
| "PrintScreen" | 37 | yes |
| "ScrollLock" | 46 | no |
| "Insert" | 52 | yes |
| "Delete" | 53 | yes |
| "Home" | 47 | yes |
| "End" | 4F | yes |
| "PageUp" | 49 | yes |
| "PageDown" | 51 | yes |
| "ArrowUp" | 48 | yes |
| "ArrowLeft" | 4B | yes |
| "ArrowDown" | 50 | yes |
| "ArrowRight" | 4D | yes |
| "NumLock" | 45 | no |
| "NumpadDivide" | 35 | yes |
| "NumpadMultiply" | 37 | no |
| "NumpadSubtract" | 4A | no |
| "NumpadAdd" | 4E | no |
| "NumpadEnter" | 1C | yes |
| "NumpadDecimal" | 53 | no |
| "Numpad0" | 52 | no |
| "Numpad1" | 4F | no |
| "Numpad2" | 50 | no |
| "Numpad3" | 51 | no |
| "Numpad4" | 4B | no |
| "Numpad5" | 4C | no |
| "Numpad6" | 4D | no |
| "Numpad7" | 47 | no |
| "Numpad8" | 48 | no |
| "Numpad9" | 49 | no |
)";

// Owns its name, because the line and the cell it is cut from are gone once the row is parsed.
struct TableRow {
  std::string name;
  ScanCode scan;
};

// Reads the rows in order and reports a malformed one with EXPECT, since the ASSERT macros can
// only be used in a function returning void. The caller's row count shows whether lines were lost.
std::vector<TableRow> parse_rows() {
  std::vector<TableRow> rows;
  std::istringstream in{std::string(kTableRows)};
  std::string line;
  while (std::getline(in, line)) {
    // The raw string opens with a line break, so the first line read is empty.
    if (line.empty()) continue;
    std::istringstream cells(line);
    std::string bar, name, code, extended;
    // Cells are split at whitespace, so the bars must stand apart from the text and no cell may
    // contain a space. For `| "ControlRight" | 1D | yes |` this gives the quoted name, 1D and yes;
    // the bars are read only to get past them.
    cells >> bar >> name >> bar >> code >> bar >> extended >> bar;
    EXPECT_TRUE(name.size() > 2 && name.front() == '"' && name.back() == '"') << line;
    EXPECT_TRUE(extended == "yes" || extended == "no") << line;
    // Takes the quotes off and reads the code as hex, so 1D becomes 29. stoul throws if the cell
    // does not start with a hex digit, which fails the test. The cast is needed because braces
    // refuse a narrowing conversion.
    rows.push_back(
        {name.substr(1, name.size() - 2),
         {static_cast<std::uint16_t>(std::stoul(code, nullptr, 16)), extended == "yes"}});
  }
  return rows;
}

TEST(KeyMap, EveryRowOfTheTableMapsAndNothingElse) {
  const auto rows = parse_rows();
  // Guards the comparison itself: with rows lost in parsing, the loop below would check less and
  // still pass.
  ASSERT_EQ(rows.size(), 103u);
  std::set<std::string> names;
  for (const auto& row : rows) {
    EXPECT_TRUE(names.insert(row.name).second) << "duplicate " << row.name;
    EXPECT_EQ(dom_code_to_scancode(row.name), std::optional<ScanCode>(row.scan)) << row.name;
  }
  // Each row has been found by now, so equal sizes and no name from outside the text mean that
  // both hold the same keys.
  ASSERT_EQ(key_map().size(), rows.size());
  for (const KeyMapping& m : key_map()) {
    EXPECT_TRUE(names.contains(std::string(m.name))) << "extra " << m.name;
    // The limits are those of the table: F1 has 2 characters and NumpadMultiply 14, the codes run
    // from 01 for Escape to 5D for ContextMenu. A key outside them needs new limits here.
    EXPECT_GE(m.name.size(), 2u);
    EXPECT_LE(m.name.size(), 14u);
    EXPECT_GE(m.scan.code, 0x01);
    EXPECT_LE(m.scan.code, 0x5D);
  }
}

// The code alone is not unique: ControlLeft and ControlRight are both 1D and differ only in the
// flag. Code and flag together must be, or two keys could not be told apart by their scan codes.
TEST(KeyMap, ScanCodesSharedOnlyAcrossTheExtendedFlag) {
  std::set<std::pair<std::uint16_t, bool>> seen;
  for (const KeyMapping& m : key_map()) {
    EXPECT_TRUE(seen.insert({m.scan.code, m.scan.extended}).second) << m.name;
  }
}

// Case, surrounding spaces, shortened names and added characters all make a lookup fail. Pairs
// such as Enter and NumpadEnter, both 1C, must keep their own flag, and keys outside the table,
// such as Pause or F13, give no value.
TEST(KeyMap, ExactNamesOnly) {
  const struct {
    std::string_view name;
    std::optional<ScanCode> want;
  } cases[] = {
      {"KeyA", ScanCode{0x1E, false}},
      {"keya", std::nullopt},
      {"KEYA", std::nullopt},
      {" KeyA", std::nullopt},
      {"KeyA ", std::nullopt},
      {"Key", std::nullopt},
      {"NumpadEnter", ScanCode{0x1C, true}},
      {"Enter", ScanCode{0x1C, false}},
      {"ArrowLeft", ScanCode{0x4B, true}},
      {"Numpad4", ScanCode{0x4B, false}},
      {"PrintScreen", ScanCode{0x37, true}},
      {"NumLock", ScanCode{0x45, false}},
      {"MetaLeft", ScanCode{0x5B, true}},
      {"MetaRight", ScanCode{0x5C, true}},
      {"ContextMenu", ScanCode{0x5D, true}},
      {"Pause", std::nullopt},
      {"F13", std::nullopt},
      {"IntlBackslash", std::nullopt},
      {"NumpadEqual", std::nullopt},
      {"", std::nullopt},
      {"A", std::nullopt},
      {"NumpadMultiplyX", std::nullopt},
      {std::string_view("KeyA\0", 5), std::nullopt},
  };
  // The last case passes its length of 5 explicitly, because a view made from the literal alone
  // would stop at the zero byte and equal KeyA.
  for (const auto& c : cases)
    EXPECT_EQ(dom_code_to_scancode(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace velmora::protocol

/*
 * Checks the reading of the page's state and the menu derived from it, without creating a widget.
 * The reading tests compare whole records, or the wording of refusals. The table tests flatten the
 * menu tree in two ways: render gives ordered lines for comparing everything, and flags gives a
 * map for looking up just the items a rule concerns. The last test covers which window labels
 * count as viewers.
 */
#include "host-app/menubar/menu_model.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "host-app/menubar/menu_state.hpp"

namespace velmora::host::menubar {
namespace {

// Spelled out rather than built from the command's constant, so a change of the wording fails
// here.
const std::string kRefusal = "invalid args `state` for command `viewer_menu_sync`: ";

TEST(MenuStateReading, ObjectAndArrayForms) {
  // Every field differs from its value in an empty state, so one that the reader drops shows in
  // the comparison.
  MenuState all;
  all.connected = true;
  all.input_tools = true;
  all.specials = {{"ctrl-alt-del", "Ctrl+Alt+Del"}, {"win", "Windows 키"}};
  all.view_only = true;
  all.muted = true;
  all.recording = true;
  all.record_enabled = true;
  all.quality = "high";
  all.input_mode = "text";
  all.follow = true;

  // A special with an empty id and label is valid and kept, not skipped.
  MenuState head;
  head.connected = true;
  head.specials = {{"", ""}};

  struct Case {
    const char* json;
    MenuState want;
  };
  // In the array form the values go by position, in the order of the record's fields, and a short
  // array leaves the rest at their defaults: [true,false,[["",""]]] sets only the first three.
  // Specials may mix both forms in one list. Field names are case-sensitive, so "Connected" counts
  // as unknown and its text value does no harm.
  const std::vector<Case> cases = {
      {"{}", {}},
      {"[]", {}},
      {R"({"connected":true,"inputTools":true,"specials":[{"id":"ctrl-alt-del",
           "label":"Ctrl+Alt+Del"},["win","Windows 키"]],"viewOnly":true,"muted":true,
           "recording":true,"recordEnabled":true,"quality":"high","inputMode":"text",
           "follow":true})",
       all},
      {R"([true,true,[["ctrl-alt-del","Ctrl+Alt+Del"],{"label":"Windows 키","id":"win"}],
           true,true,true,true,"high","text",true])",
       all},
      // Keys the record does not know are ignored, whatever they hold; so are a special's.
      {R"({"connected":true,"extra":null,"Connected":"x","specials":[{"id":"","label":"","x":1}]})",
       head},
      {R"([true,false,[["",""]]])", head},
  };
  for (const auto& c : cases) {
    auto got = read_menu_state(c.json);
    ASSERT_TRUE(got) << c.json << ": " << got.error().full();
    EXPECT_EQ(*got, c.want) << c.json;
  }
}

TEST(MenuStateReading, RefusalsNameTheArgumentTheCommandAndTheReason) {
  struct Case {
    const char* json;
    const char* reason;  // part of the reader's message
  };
  // A key may be left out, but null in its place is refused, as is a number for a flag. A special
  // must have both of its fields, as named keys or as exactly two elements. Repeated keys and an
  // eleventh array element are refused too. The last two inputs are no valid JSON at all; their
  // reason is left empty, so the parser's wording is not pinned.
  const std::vector<Case> cases = {
      {"null", "invalid type: null, expected struct MenuState"},
      {R"("state")", "invalid type: string \"state\", expected struct MenuState"},
      {R"({"connected":null})", "invalid type: null, expected a boolean"},
      {R"({"follow":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"quality":null})", "invalid type: null, expected a string"},
      {R"({"inputMode":false})", "invalid type: boolean `false`, expected a string"},
      {R"({"specials":null})", "invalid type: null, expected a sequence"},
      {R"({"specials":{}})", "invalid type: map, expected a sequence"},
      {R"({"specials":[{"id":"a"}]})", "missing field `label`"},
      {R"({"specials":[{"label":"a"}]})", "missing field `id`"},
      {R"({"specials":[{"id":"a","label":null}]})", "invalid type: null, expected a string"},
      {R"({"specials":[["a"]]})", "invalid length 1, expected struct Special with 2 elements"},
      {R"({"specials":[["a","b","c"]]})", "invalid length 3, expected 2 elements in sequence"},
      {R"({"specials":["a"]})", "invalid type: string \"a\", expected struct Special"},
      {R"({"connected":true,"connected":true})", "duplicate field `connected`"},
      {"[false,false,[],false,false,false,false,\"\",\"\",false,false]",
       "invalid length 11, expected 10 elements in sequence"},
      {"[null]", "invalid type: null, expected a boolean"},
      {R"({"connected":tru})", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = read_menu_state(c.json);
    ASSERT_FALSE(got) << c.json;
    const std::string text = got.error().full();
    EXPECT_TRUE(text.starts_with(kRefusal)) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << c.json << " -> " << text;
    // An empty reason is found in any text, so for those cases this line is what shows that
    // something follows the prefix.
    EXPECT_GT(text.size(), kRefusal.size()) << c.json;
  }
}

// The menu as lines: indentation by depth, kind, id, text, enabled and (for checks) the mark.
void render(const std::vector<MenuItem>& items, int depth, std::vector<std::string>& out) {
  for (const auto& i : items) {
    // Indexed by the enum's number, so the names must keep the order in which ItemKind declares
    // its values.
    static const char* kinds[] = {"submenu", "plain", "check", "separator"};
    std::string line(2 * static_cast<std::size_t>(depth), ' ');
    line += kinds[static_cast<int>(i.kind)];
    // Empty ids and texts are left out, which is why submenu lines show no id and the separator is
    // a bare word.
    if (!i.id.empty()) line += " " + i.id;
    if (!i.text.empty()) line += " \"" + i.text + "\"";
    if (i.kind != ItemKind::Separator) line += i.enabled ? " on" : " off";
    if (i.kind == ItemKind::Check) line += i.checked ? " checked" : " unchecked";
    out.push_back(line);
    // Children follow right after their parent, two spaces deeper per level, so the list keeps
    // both order and nesting.
    render(i.items, depth + 1, out);
  }
}

std::vector<std::string> render(const MenuState& s) {
  std::vector<std::string> out;
  render(menu_table(s), 0, out);
  return out;
}

TEST(MenuTable, EmptyStateGivesTheWholeTableMostlyDisabled) {
  // Without a connection the entries left on are fullscreen, the tools and settings menus and the
  // two submenus of settings. The special keys submenu is there but has no children. The raw
  // strings need the ~ delimiter because some texts end in a parenthesis followed by a quote,
  // which would close a plain raw string. The last line is an ordinary literal, since byte escapes
  // are not read in raw ones.
  const std::vector<std::string> want = {
      R"~(submenu "특수 키" off)~",
      R"~(submenu "도구" on)~",
      R"~(  check vm:view-only "보기 전용" off unchecked)~",
      R"~(  check vm:mute "소리 끄기" off unchecked)~",
      R"~(  plain vm:record "녹화 시작" off)~",
      R"~(  plain vm:screenshot "스크린샷" off)~",
      R"~(  plain vm:files "파일" off)~",
      R"~(  plain vm:fullscreen "전체 화면" on)~",
      R"~(  separator)~",
      R"~(  plain vm:reconnect "다시 연결" off)~",
      R"~(  plain vm:disconnect "연결 끊기" off)~",
      R"~(submenu "설정" on)~",
      R"~(  submenu "화질" on)~",
      R"~(    check vm:quality:low "낮음 (빠름)" off unchecked)~",
      R"~(    check vm:quality:medium "보통" off unchecked)~",
      R"~(    check vm:quality:high "높음 (선명)" off unchecked)~",
      R"~(  submenu "키보드 입력" on)~",
      R"~(    check vm:input:physical "키 그대로" off unchecked)~",
      R"~(    check vm:input:text "글자로 (한글 등)" off unchecked)~",
      R"~(  check vm:follow "원격 커서 따라 모니터 바꾸기" off unchecked)~",
      R"~(submenu "기타 기능" off)~",
      "  plain vm:barcode \"바코드 입력\xE2\x80\xA6\" off",
  };
  EXPECT_EQ(render(MenuState{}), want);
}

TEST(MenuTable, EverythingOn) {
  // Filled by position, so adding or moving a field of MenuState means changing this line as well.
  MenuState s{true, true,     {{"a\"b\\", "A"}, {"a\"b\\", "again"}, {"", "empty"}},
              true, true,     true,
              true, "medium", "physical",
              true};
  // Both specials with the same id appear, in the order given, and the empty id leaves just
  // "vm:special:". The ids are not escaped at this stage; that happens when the script is written.
  // With recording set the record entry offers to stop, and exactly one quality and one input mode
  // carry the mark.
  const std::vector<std::string> want = {
      R"~(submenu "특수 키" on)~",
      R"~(  plain vm:special:a"b\ "A" on)~",
      R"~(  plain vm:special:a"b\ "again" on)~",
      R"~(  plain vm:special: "empty" on)~",
      R"~(submenu "도구" on)~",
      R"~(  check vm:view-only "보기 전용" on checked)~",
      R"~(  check vm:mute "소리 끄기" on checked)~",
      R"~(  plain vm:record "녹화 중지" on)~",
      R"~(  plain vm:screenshot "스크린샷" on)~",
      R"~(  plain vm:files "파일" on)~",
      R"~(  plain vm:fullscreen "전체 화면" on)~",
      R"~(  separator)~",
      R"~(  plain vm:reconnect "다시 연결" on)~",
      R"~(  plain vm:disconnect "연결 끊기" on)~",
      R"~(submenu "설정" on)~",
      R"~(  submenu "화질" on)~",
      R"~(    check vm:quality:low "낮음 (빠름)" on unchecked)~",
      R"~(    check vm:quality:medium "보통" on checked)~",
      R"~(    check vm:quality:high "높음 (선명)" on unchecked)~",
      R"~(  submenu "키보드 입력" on)~",
      R"~(    check vm:input:physical "키 그대로" on checked)~",
      R"~(    check vm:input:text "글자로 (한글 등)" on unchecked)~",
      R"~(  check vm:follow "원격 커서 따라 모니터 바꾸기" on checked)~",
      R"~(submenu "기타 기능" on)~",
      "  plain vm:barcode \"바코드 입력\xE2\x80\xA6\" on",
  };
  EXPECT_EQ(render(s), want);
}

// Flags of single items, by id (submenus by text): "on", "off", plus the mark of check items.
std::map<std::string, std::string> flags(const std::vector<MenuItem>& items,
                                         std::map<std::string, std::string> out = {}) {
  for (const auto& i : items) {
    std::string f = i.enabled ? "on" : "off";
    if (i.kind == ItemKind::Check) f += i.checked ? " checked" : " unchecked";
    // The number of direct children is added, separators included: the tools menu reads "on 9".
    if (i.kind == ItemKind::Submenu) f += " " + std::to_string(i.items.size());
    // A later item with the same key replaces the earlier one, so specials with equal ids cannot
    // be told apart here.
    out[i.id.empty() ? i.text : i.id] = f;
    // The map is handed down and taken back, so the entries of all levels end up in one.
    out = flags(i.items, std::move(out));
  }
  return out;
}

TEST(MenuTable, EnabledAndCheckedRules) {
  struct Case {
    const char* state;
    std::map<std::string, std::string> want;
  };
  // Each case lists only the items its rule is about. A connection alone turns on mute but not
  // view-only or barcode, which also need input tools. Input tools alone leave the special keys
  // submenu at "off 2" although both entries inside are on. Recording needs the connection and its
  // own permission. Marks stay when the entry is off, and a value such as "HIGH" or "high " with a
  // trailing space marks nothing.
  const std::vector<Case> cases = {
      {R"({"connected":true})",
       {{"특수 키", "off 0"},
        {"vm:view-only", "off unchecked"},
        {"기타 기능", "off 1"},
        {"vm:barcode", "off"},
        {"vm:mute", "on unchecked"},
        {"vm:screenshot", "on"},
        {"vm:files", "on"},
        {"vm:reconnect", "on"},
        {"vm:disconnect", "on"},
        {"vm:record", "off"},
        {"vm:quality:low", "on unchecked"},
        {"vm:input:text", "on unchecked"},
        {"vm:follow", "on unchecked"}}},
      {R"({"connected":true,"inputTools":true})",
       {{"특수 키", "off 0"},
        {"vm:view-only", "on unchecked"},
        {"기타 기능", "on 1"},
        {"vm:barcode", "on"}}},
      {R"({"inputTools":true,"specials":[["k1","F1"],["k2","F2"]]})",
       {{"특수 키", "off 2"},
        {"vm:special:k1", "on"},
        {"vm:special:k2", "on"},
        {"vm:view-only", "off unchecked"},
        {"기타 기능", "off 1"}}},
      {R"({"connected":true,"inputTools":true,"specials":[["k1","F1"]]})",
       {{"특수 키", "on 1"}, {"vm:special:k1", "on"}}},
      {R"({"recording":true,"connected":true})", {{"vm:record", "off"}}},
      {R"({"recordEnabled":true})", {{"vm:record", "off"}}},
      {R"({"recordEnabled":true,"connected":true})", {{"vm:record", "on"}}},
      {R"({"viewOnly":true,"muted":true,"follow":true})",
       {{"vm:view-only", "off checked"},
        {"vm:mute", "off checked"},
        {"vm:follow", "off checked"},
        {"vm:fullscreen", "on"},
        {"vm:reconnect", "off"},
        {"화질", "on 3"},
        {"키보드 입력", "on 2"},
        {"도구", "on 9"},
        {"설정", "on 3"}}},
      {R"({"connected":true,"quality":"low","inputMode":"text"})",
       {{"vm:quality:low", "on checked"},
        {"vm:quality:medium", "on unchecked"},
        {"vm:quality:high", "on unchecked"},
        {"vm:input:physical", "on unchecked"},
        {"vm:input:text", "on checked"}}},
      {R"({"connected":true,"quality":"HIGH","inputMode":"Physical"})",
       {{"vm:quality:low", "on unchecked"},
        {"vm:quality:medium", "on unchecked"},
        {"vm:quality:high", "on unchecked"},
        {"vm:input:physical", "on unchecked"},
        {"vm:input:text", "on unchecked"}}},
      {R"({"quality":"high ","inputMode":" text"})",
       {{"vm:quality:high", "off unchecked"}, {"vm:input:text", "off unchecked"}}},
  };
  for (const auto& c : cases) {
    auto state = read_menu_state(c.state);
    ASSERT_TRUE(state) << c.state;
    auto got = flags(menu_table(*state));
    // Looking up a key that is not there gives an empty string, so a missing item fails as a plain
    // mismatch.
    for (const auto& [key, want] : c.want)
      EXPECT_EQ(got[key], want) << c.state << " " << key;
  }
}

TEST(MenuTable, ViewerLabels) {
  // Only the beginning counts: what follows the dash is not looked at, so even a bare "viewer-"
  // passes.
  for (const char* yes : {"viewer-0", "viewer-17", "viewer-"})
    EXPECT_TRUE(is_viewer_label(yes));
  // Another case, an underscore for the dash or anything put in front makes it a different window.
  for (const char* no : {"main", "notice", "", "viewer", "Viewer-1", "xviewer-1", "viewer_1"})
    EXPECT_FALSE(is_viewer_label(no)) << no;
}

}  // namespace
}  // namespace velmora::host::menubar

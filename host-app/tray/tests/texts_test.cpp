#include "host-app/tray/texts.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <limits>

namespace velmora::host::tray {
namespace {

using state::ArrivedFile;
using state::SessionView;

// A status by its text ("connecting", "pending", "connected"); a text that names none fails the
// test.
state::SessionStatus status_of(std::string_view text) {
  const auto& names = protocol::json::EnumSchema<state::SessionStatus>::names;
  const auto it = std::find(names.begin(), names.end(), text);
  if (it == names.end()) ADD_FAILURE() << "no session status \"" << text << "\"";
  return static_cast<state::SessionStatus>(it == names.end() ? 0 : it - names.begin());
}

SessionView session(std::string id, std::string status, std::optional<std::string> user = {},
                    std::optional<std::string> viewer = {}) {
  SessionView s;
  s.id = std::move(id);
  s.source = "203.0.113.7";
  s.status = status_of(status);
  s.user = std::move(user);
  s.viewer_name = std::move(viewer);
  return s;
}

TEST(TrayTexts, Tooltip) {
  struct Case {
    std::optional<std::string> code;
    std::vector<std::string> statuses;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, {}, "Velmora · 내 코드 받는 중 · 연결 0"},
      {"123 456 7890", {"connected"}, "Velmora · 내 코드 123 456 7890 · 연결 1"},
      // Only connected sessions count, not those still pending or connecting.
      {"123 456 7890",
       {"connected", "pending", "connecting", "connected"},
       "Velmora · 내 코드 123 456 7890 · 연결 2"},
      {"123 456 7890", {"pending", "connecting"}, "Velmora · 내 코드 123 456 7890 · 연결 0"},
  };
  for (const auto& c : cases) {
    state::UiStatus status;
    if (c.code) status.code = state::PinnedCode{"1234567890", *c.code, false, std::nullopt};
    int i = 0;
    for (const auto& st : c.statuses)
      status.sessions.push_back(session(std::to_string(i++), st));
    EXPECT_EQ(tray_tooltip_text(status), c.want);
  }
}

TEST(TrayTexts, DisplayName) {
  struct Case {
    std::optional<std::string> user, viewer;
    std::string want;
  };
  const Case cases[] = {
      {"kim", "Office PC", "kim · Office PC (203.0.113.7)"},
      {std::nullopt, "Office PC", "Office PC (203.0.113.7)"},
      {"kim", std::nullopt, "kim (203.0.113.7)"},
      {std::nullopt, std::nullopt, "웹 브라우저 (203.0.113.7)"},
      // Present but empty still counts as present.
      {"", std::nullopt, " (203.0.113.7)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(session_display_name(session("a", "connected", c.user, c.viewer)), c.want);
}

TEST(TrayTexts, SessionsByStatusKeepListOrder) {
  std::vector<SessionView> all{session("c", "connected"), session("p1", "pending"),
                               session("x", "connecting"), session("a", "connected"),
                               session("p2", "pending")};
  auto connected = connected_sessions(all);
  ASSERT_EQ(connected.size(), 2u);
  EXPECT_EQ(connected[0], &all[0]) << "references into the list itself";
  EXPECT_EQ(connected[1], &all[3]);
  auto pending = pending_sessions(all);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].id, "p1");
  EXPECT_EQ(pending[1].id, "p2");
}

TEST(TrayTexts, ArrivalNotice) {
  struct Case {
    std::vector<ArrivedFile> files;
    std::optional<std::string> body;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"a.txt", "/home/u/받은 파일"}}, "a.txt 파일을 받았습니다. 저장 위치: /home/u/받은 파일"},
      {{{"a", "/d"}, {"b", "/d"}, {"c", "/d"}}, "3개 파일을 받았습니다. 저장 위치: /d"},
      {{{"a", "/d"}, {"b", "/e"}}, "2개 파일을 받았습니다. 저장 위치: /d 외"},
      // Folders compare byte for byte: a trailing slash is another folder.
      {{{"a", "/d"}, {"b", "/d/"}}, "2개 파일을 받았습니다. 저장 위치: /d 외"},
      {{{"", ""}}, " 파일을 받았습니다. 저장 위치: "},
  };
  for (const auto& c : cases) {
    auto got = arrival_notice_text(c.files);
    ASSERT_EQ(got.has_value(), c.body.has_value());
    if (!got) continue;
    EXPECT_EQ(got->first, "Velmora: 파일 도착");
    EXPECT_EQ(got->second, *c.body);
  }
}

TEST(TrayTexts, NoticeSize) {
  struct Case {
    std::size_t n;
    bool collapsed, guard;
    Size want;
  };
  const Case cases[] = {
      {1, false, false, {320, 120}},
      {2, false, false, {320, 226}},
      {3, false, false, {320, 284}},
      {1, false, true, {320, 212}},
      {2, false, true, {320, 318}},
      {1, true, false, {64, 30}},
      {5, true, true, {64, 30}},
      {std::numeric_limits<std::size_t>::max(),
       false,
       true,
       {320, std::numeric_limits<std::int32_t>::max()}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(notice_size(c.n, c.collapsed, c.guard), c.want)
        << c.n << " " << c.collapsed << " " << c.guard;
  EXPECT_EQ(notice_size(1, false, false), kNoticeCreated);
}

TEST(TrayTexts, PlaceBottomRight) {
  struct Case {
    Rect area;
    Size outer;
    Point want;
  };
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  const Case cases[] = {
      {{0, 0, 1920, 1040}, {322, 152}, {1598, 888}},
      // A second monitor left of and above the first.
      {{-1280, -200, 1280, 984}, {322, 152}, {-322, 632}},
      // Exactly the work area's size: its origin.
      {{10, 20, 320, 120}, {320, 120}, {10, 20}},
      // Wider and taller than a small work area: the origin wins on each axis on its own.
      {{0, 0, 300, 600}, {322, 152}, {0, 448}},
      {{0, 50, 800, 100}, {322, 152}, {478, 50}},
      // No 32-bit overflow at the ends of the range.
      {{kMax - 10, 0, kMax, 10}, {0, 0}, {kMax, 10}},
      {{kMin, kMin, 10, 10}, {kMax, kMax}, {kMin, kMin}},
  };
  for (const auto& c : cases) {
    auto got = place_bottom_right(c.area, c.outer);
    EXPECT_EQ(got, c.want) << c.area.x << "," << c.area.y << " -> " << got.x << "," << got.y;
  }
}

TEST(TrayTexts, Menu) {
  auto menu = tray_menu(version_text("0.2.4"));
  std::vector<std::tuple<std::string, std::string, bool, bool>> got;
  for (const auto& m : menu)
    got.emplace_back(m.id, m.text, m.enabled, m.separator);
  std::vector<std::tuple<std::string, std::string, bool, bool>> want{
      {"version", "Velmora 0.2.4", false, false},
      {"", "", false, true},
      {"open", "열기", true, false},
      {"show-notice", "접속 현황 보기", true, false},
      {"quit", "종료", true, false},
  };
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace velmora::host::tray

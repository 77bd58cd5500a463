#include "agent/desktop/fin_guard.hpp"

#include <gtest/gtest.h>
#include <unicode/unistr.h>

#include <thread>

#include "agent/desktop/src/text_property.hpp"
#include "agent/desktop/tests/x_fixture.hpp"
#include "platform/testing/display_relay.hpp"

namespace velmora::desktop {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::eventually;
using testing::ScopedDisplay;
using testing::Xvfb;
using velmora::testing::DisplayRelay;
using enum FinCategory;

std::string encode(const std::string& utf8, const char* charset) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(utf8);
  std::string out(static_cast<std::size_t>(u.length()) * 4 + 8, '\0');
  auto n = u.extract(0, u.length(), out.data(), static_cast<std::uint32_t>(out.size()), charset);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// COMPOUND_TEXT with the Korean set designated to the right half, as Xlib writes it.
std::string compound_korean(const std::string& utf8) {
  std::string out;
  bool in_korean = false;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(utf8);
  for (int i = 0; i < u.length(); ++i) {
    char16_t ch = u.charAt(i);
    if (ch < 0x80) {
      out.push_back(static_cast<char>(ch));
      continue;
    }
    if (!in_korean) out += "\x1B$)C";
    in_korean = true;
    std::string one;
    icu::UnicodeString(ch).toUTF8String(one);
    out += encode(one, "EUC-KR");
  }
  return out;
}

// "bank" ... "finance", "none", or "error".
std::string show(const FinScan& r) {
  if (!r) return "error";
  return *r ? std::string(fin_category_name(**r)) : "none";
}

TEST(ClassifyTitle, Table) {
  struct Case {
    const char* title;
    std::optional<FinCategory> want;
  } cases[] = {
      {"KB국민은행 - Google Chrome", Bank},
      {"국민은행 채용 - Chrome", std::nullopt},
      {"삼성증권 리서치 센터 보고서 모음 페이지", std::nullopt},
      {"신한카드 로그인", Card},
      {"로그인 | 신한카드", Card},
      {"공동인증서 관리", Finance},
      {"Internet Banking", Bank},
      {"INTERNET\u00A0BANKING", Bank},  // no-break space is white space too
      {"키움증권 영웅문", Securities},  // strong word first
      {"하나은행 - Whale", Bank},
      {"하나은행 ·:|- - 네이버 웨일", Bank},  // separators trimmed after the suffix
      {"우리은행 뉴스", std::nullopt},
      {"abcd우리은행", std::nullopt},  // four characters before the name, no context word
      {"abc우리은행", Bank},
      {"우리은행 고객센터 안내 페이지 모음집들", std::nullopt},  // 17 characters
      {"우리은행 고객센터 안내 페이지 모음집", Bank},            // 16 characters
      {"현대카드 이용내역 조회", Card},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"Mozilla Firefox", std::nullopt},
      {"Kakao뱅크", std::nullopt},
      {"카카오뱅크 - Mozilla Firefox", Bank},
  };
  for (const Case& c : cases)
    EXPECT_EQ(classify_title(c.title), c.want) << c.title;
}

TEST(NormalizeTitle, DropsWhiteSpaceAndLowerCasesFully) {
  EXPECT_EQ(normalize_title("KB 국민은행 - Google Chrome"), "kb국민은행-googlechrome");
  EXPECT_EQ(normalize_title("A\tB\nC\u2003D\u3000E"), "abcde");
  EXPECT_EQ(normalize_title("\u0130X"), "i\u0307x");  // full mapping: two scalar values
  EXPECT_EQ(normalize_title("ÄÖ ΣΑ"), "äöσα");
  EXPECT_EQ(normalize_title("a\xFF"
                            "b"),
            "a\uFFFDb");
}

TEST(CompoundText, DecodesKoreanLatinAndUtf8Segments) {
  EXPECT_EQ(x11::compound_text_to_utf8(compound_korean("신한카드 로그인")), "신한카드 로그인");
  EXPECT_EQ(x11::compound_text_to_utf8("caf\xE9"), "café");  // right half is Latin-1 at start
  EXPECT_EQ(x11::compound_text_to_utf8("\x1B$(C" + std::string("\x30\x21") + "\x1B(Bz"),
            "가z");  // the Korean set in the left half
  EXPECT_EQ(x11::compound_text_to_utf8("x\x1B%G\xEB\x98\xA0\x1B%@y"), "x똠y");
  EXPECT_EQ(x11::compound_text_to_utf8("a\x1B$)C\xB0"), "a\uFFFD");  // cut in the middle
}

TEST(FinGuardCache, ScansAtMostOnceIn700Ms) {
  auto clock = std::make_shared<ManualClock>();
  int scans = 0;
  FinScan next = std::optional(Bank);
  FinGuard guard([&] { return ++scans, next; }, clock);
  EXPECT_EQ(show(guard.financial_window_open()), "bank");
  clock->advance(100ms);
  next = std::nullopt;
  EXPECT_EQ(show(guard.financial_window_open()), "bank");
  EXPECT_EQ(scans, 1);
  clock->advance(600ms);  // 700 ms after the first scan
  EXPECT_EQ(show(guard.financial_window_open()), "none");
  EXPECT_EQ(scans, 2);
  // A failure is cached like an answer, and it is never "no financial window".
  next = fail("window scan: the X connection was lost");
  clock->advance(700ms);
  ASSERT_FALSE(guard.financial_window_open().has_value());
  clock->advance(300ms);
  ASSERT_FALSE(guard.financial_window_open().has_value());
  EXPECT_EQ(scans, 3);
}

// The test's windows with their titles, on a display of its own.
class WindowScanTest : public ::testing::Test {
 protected:
  xcb_window_t titled(const std::string& utf8_title, bool compound = false, int x = 0) {
    xcb_window_t w = x_.window(x, 0, 300, 200);
    if (compound)
      x_.set_property(w, "WM_NAME", "COMPOUND_TEXT", compound_korean(utf8_title));
    else
      x_.set_property(w, "_NET_WM_NAME", "UTF8_STRING", utf8_title);
    x_.sync();
    return w;
  }

  FinScan scan() { return scanner_.scan_windows(); }

  // Waits until the scan gives `want`.
  bool scans_to(std::optional<FinCategory> want) {
    return eventually([&] {
      last_ = show(scan());
      return last_ == (want ? std::string(fin_category_name(*want)) : "none");
    });
  }

  std::string last_;
  Xvfb server_;
  Client x_{server_.display()};
  WindowScanner scanner_{server_.display()};
};

TEST_F(WindowScanTest, FollowsStackingAndIconifyingUnderAWindowManager) {
  testing::WindowManager wm(server_);
  ASSERT_TRUE(wm.ready());

  xcb_window_t never = titled("하나은행 인터넷뱅킹");  // never mapped
  (void)never;
  xcb_window_t excluded = titled("국민은행 채용 - Chrome");
  x_.map(excluded);
  xcb_window_t card = titled("신한카드 로그인", /*compound=*/true);
  x_.map(card);
  x_.sync();
  ASSERT_TRUE(scans_to(Card)) << last_;
  xcb_window_t bank = titled("KB국민은행 - Google Chrome");
  x_.map(bank);
  x_.sync();
  ASSERT_TRUE(scans_to(Bank));

  auto id = [](xcb_window_t w) { return std::to_string(w); };
  ASSERT_EQ(testing::run({"wmctrl", "-i", "-a", id(card)}, server_.env()).status, 0);
  EXPECT_TRUE(scans_to(Card));

  // Iconify through the window manager as a client asks for it.
  auto iconify = [&](xcb_window_t w) {
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = w;
    ev.type = x_.atom("WM_CHANGE_STATE");
    ev.data.data32[0] = 3;  // IconicState
    xcb_send_event(x_.c(), 0, x_.root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev));
    x_.sync();
  };
  iconify(card);
  EXPECT_TRUE(scans_to(Bank));
  iconify(bank);
  EXPECT_TRUE(scans_to(std::nullopt));

  ASSERT_EQ(testing::run({"wmctrl", "-i", "-a", id(bank)}, server_.env()).status, 0);
  EXPECT_TRUE(scans_to(Bank));
  xcb_destroy_window(x_.c(), bank);
  x_.sync();
  EXPECT_TRUE(scans_to(std::nullopt));
}

TEST_F(WindowScanTest, WalksTheTreeWithoutAWindowManager) {
  xcb_window_t popup = x_.window(0, 0, 50, 50, /*override_redirect=*/true);
  x_.set_property(popup, "_NET_WM_NAME", "UTF8_STRING", "KB국민은행 인터넷뱅킹");
  x_.map(popup);
  xcb_window_t hidden = titled("삼성카드 결제");
  (void)hidden;
  EXPECT_TRUE(scans_to(std::nullopt));

  xcb_window_t securities = titled("키움증권 로그인", /*compound=*/true);
  x_.map(securities);
  xcb_window_t plain = titled("Terminal");
  x_.map(plain);
  x_.sync();
  EXPECT_TRUE(scans_to(Securities));

  xcb_window_t bank = titled("우리은행");
  x_.map(bank);
  x_.sync();
  EXPECT_TRUE(scans_to(Bank));
  const std::uint32_t below = XCB_STACK_MODE_BELOW;
  xcb_configure_window(x_.c(), bank, XCB_CONFIG_WINDOW_STACK_MODE, &below);
  x_.sync();
  EXPECT_TRUE(scans_to(Securities));
  xcb_unmap_window(x_.c(), securities);
  x_.sync();
  EXPECT_TRUE(scans_to(Bank));
}

TEST_F(WindowScanTest, ManyWindowsComingAndGoingNeverFailTheScan) {
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    Client other(server_.display());
    while (!stop) {
      std::vector<xcb_window_t> ws;
      for (int i = 0; i < 20; ++i) {
        ws.push_back(other.window(i, i, 10, 10));
        other.set_property(ws.back(), "_NET_WM_NAME", "UTF8_STRING", "창 " + std::to_string(i));
        other.map(ws.back());
      }
      other.sync();
      for (xcb_window_t w : ws)
        xcb_destroy_window(other.c(), w);
      other.sync();
    }
  });
  for (int i = 0; i < 50; ++i) {
    FinScan r = scan();
    ASSERT_TRUE(r.has_value()) << r.error().full();
    EXPECT_EQ(*r, std::nullopt);
  }
  stop = true;
  churn.join();
}

TEST_F(WindowScanTest, ALostConnectionFailsTheScan) {
  // The scanner reaches the display through the test's relay, which holds the display's name
  // after the connection is lost (a freed display number would soon be another test's).
  DisplayRelay relay(server_.display());
  WindowScanner scanner(relay.display());
  xcb_window_t bank = titled("신한은행 로그인");
  x_.map(bank);
  x_.sync();
  ASSERT_TRUE(eventually([&] { return show(scanner.scan_windows()) == "bank"; }));
  auto guard = std::make_shared<FinGuard>([&] { return scanner.scan_windows(); });
  ASSERT_EQ(show(guard->financial_window_open()), "bank");
  relay.cut();
  FinScan r = scanner.scan_windows();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().full().find("window scan"), std::string::npos) << r.error().full();
  // Still no display: the reconnect fails too.
  EXPECT_FALSE(scanner.scan_windows().has_value());
}

// A machine without an X display has no desktop to watch: no guard at all, so that sessions are
// not covered for ever. A display that is named but cannot be reached is a failing scan.
TEST(X11FinGuard, IsMadeOnlyForANamedDisplay) {
  Xvfb server;
  struct Case {
    const char* name;
    std::string display;
    std::optional<std::string> env;
    const char* want;  // "no guard", or what its first scan gives
  };
  const Case cases[] = {
      {"no DISPLAY", "", std::nullopt, "no guard"},
      {"an empty DISPLAY", "", "", "no guard"},
      {"the environment's display", "", server.display(), "none"},
      {"a display given", server.display(), std::nullopt, "none"},
      {"a display that is not there", "", ":65533", "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedDisplay env(c.env);
    auto guard = new_x11_fin_guard(c.display);
    EXPECT_EQ(guard ? show(guard->financial_window_open()) : "no guard", c.want);
  }
  // The environment is read once, when the guard is made.
  std::shared_ptr<FinGuard> guard;
  {
    ScopedDisplay env(server.display());
    guard = new_x11_fin_guard();
  }
  ScopedDisplay unset(std::nullopt);
  ASSERT_TRUE(guard);
  EXPECT_EQ(show(guard->financial_window_open()), "none");
}

}  // namespace
}  // namespace velmora::desktop

/*
 * Decides from a window title whether it belongs to a bank, a broker, a card company or another
 * finance service, and caches the result of a window scan. classify_title first brings the title
 * into one form with normalize_title, then lets exclusion words veto it, accepts strong phrases at
 * once and asks for more evidence beside an institution's name. The word tables are matched as
 * plain substrings, so their entries must be in the normalized form: lower case and without white
 * space. FinGuard runs its scan function again only when the last result has reached kMaxAge.
 */
#include "agent/desktop/fin_guard.hpp"

#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <array>
#include <cstdlib>
#include <utility>

#include "base/utf8.hpp"
#include "platform/log.hpp"

namespace velmora::desktop {
namespace {

using enum FinCategory;

constexpr std::string_view kTarget = "agent::fin_guard";

// Checked before everything else: one of these anywhere in the title outweighs even a phrase from
// kStrong.
constexpr std::array<std::string_view, 15> kExclusions{"검색",    "search", "뉴스", "news", "기사",
                                                       "블로그",  "blog",   "카페", "위키", "wiki",
                                                       "youtube", "유튜브", "채용", "주가", "시세"};

// Enough without a context word. When a title holds several, the first row decides the category.
constexpr std::pair<std::string_view, FinCategory> kStrong[] = {
    {"인터넷뱅킹", Bank},        {"기업뱅킹", Bank},         {"개인뱅킹", Bank},
    {"스마트뱅킹", Bank},        {"internetbanking", Bank},  {"영웅문", Securities},
    {"efriendplus", Securities}, {"홈트레이딩", Securities}, {"공동인증서", Finance},
    {"금융인증서", Finance},     {"금융결제원", Finance},    {"오픈뱅킹", Finance},
    {"계좌통합관리", Finance},   {"어카운트인포", Finance},
};

// A name alone is weak evidence, so classify_title also wants a word from kContext or a short
// title that starts with the name or nearly so. Rows are tried in order and the first that passes
// decides.
constexpr std::pair<std::string_view, FinCategory> kInstitutions[] = {
    {"국민은행", Bank},
    {"kb스타뱅킹", Bank},
    {"신한은행", Bank},
    {"우리은행", Bank},
    {"하나은행", Bank},
    {"농협은행", Bank},
    {"nh농협", Bank},
    {"농협인터넷", Bank},
    {"기업은행", Bank},
    {"sc제일은행", Bank},
    {"씨티은행", Bank},
    {"카카오뱅크", Bank},
    {"케이뱅크", Bank},
    {"토스뱅크", Bank},
    {"부산은행", Bank},
    {"경남은행", Bank},
    {"대구은행", Bank},
    {"im뱅크", Bank},
    {"광주은행", Bank},
    {"전북은행", Bank},
    {"제주은행", Bank},
    {"산업은행", Bank},
    {"수협은행", Bank},
    {"새마을금고", Bank},
    {"신협온뱅크", Bank},
    {"신용협동조합", Bank},
    {"우체국예금", Bank},
    {"우체국뱅킹", Bank},
    {"저축은행", Bank},
    {"키움증권", Securities},
    {"미래에셋증권", Securities},
    {"삼성증권", Securities},
    {"nh투자증권", Securities},
    {"한국투자증권", Securities},
    {"kb증권", Securities},
    {"신한투자증권", Securities},
    {"하나증권", Securities},
    {"대신증권", Securities},
    {"토스증권", Securities},
    {"메리츠증권", Securities},
    {"유안타증권", Securities},
    {"교보증권", Securities},
    {"한화투자증권", Securities},
    {"db금융투자", Securities},
    {"카카오페이증권", Securities},
    {"국민카드", Card},
    {"신한카드", Card},
    {"삼성카드", Card},
    {"현대카드", Card},
    {"롯데카드", Card},
    {"우리카드", Card},
    {"하나카드", Card},
    {"bc카드", Card},
    {"비씨카드", Card},
    {"농협카드", Card},
};
// Must be changed together with the table when a row is added or removed.
static_assert(std::size(kInstitutions) == 55);

constexpr std::array<std::string_view, 19> kContext{
    "뱅킹", "로그인", "login",  "이체",       "송금",    "조회", "계좌",
    "출금", "인증",   "보안",   "대출신청",   "주문",    "잔고", "트레이딩",
    "hts",  "결제",   "카드론", "현금서비스", "이용내역"};

// Written without spaces because the title has lost them: "X - Google Chrome" arrives as
// "x-googlechrome". At most one suffix is cut.
constexpr std::array<std::string_view, 10> kBrowserSuffixes{
    "-googlechrome",   "-chrome",  "-microsoftedge", "-whale", "-네이버웨일",
    "-mozillafirefox", "-firefox", "-safari",        "-opera", "-internetexplorer"};

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

// Drops a trailing "-", ":", "·" or "|" while there is one.
void trim_separators(std::string& u) {
  for (;;) {
    if (!u.empty() && (u.back() == '-' || u.back() == ':' || u.back() == '|')) {
      u.pop_back();
    } else if (u.ends_with("\xC2\xB7")) {
      u.resize(u.size() - 2);
    } else {
      return;
    }
  }
}

}  // namespace

std::string_view fin_category_name(FinCategory c) noexcept {
  switch (c) {
    case Bank:
      return "bank";
    case Securities:
      return "securities";
    case Card:
      return "card";
    case Finance:
      return "finance";
  }
  return "finance";
}

// "Internet Banking" becomes "internetbanking", which is how kStrong spells it. ASCII is lowered
// directly, and only other characters go through ICU.
std::string normalize_title(std::string_view title) {
  std::string out;
  out.reserve(title.size());
  for (std::size_t i = 0; i < title.size();) {
    const Utf8Scalar s = decode_utf8(title, i);
    i += s.size;
    const char32_t c = s.value;
    if (is_white_space(c)) continue;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
      continue;
    }
    // Full lower-case mapping of the one character (it may become several).
    UChar src[2];
    std::int32_t src_len = 0;
    U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
    UChar lower[8];
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t n = u_strToLower(lower, 8, src, src_len, "", &status);
    // A character that cannot be lowered is kept as it is, so the title never loses it.
    if (U_FAILURE(status) || n > 8) {
      append_utf8(out, c);
      continue;
    }
    for (std::int32_t k = 0; k < n;) {
      UChar32 l = 0;
      U16_NEXT(lower, k, n, l);
      append_utf8(out, static_cast<char32_t>(l));
    }
  }
  return out;
}

std::optional<FinCategory> classify_title(std::string_view title) {
  const std::string t = normalize_title(title);
  if (t.empty()) return std::nullopt;
  for (std::string_view w : kExclusions)
    if (contains(t, w)) return std::nullopt;
  for (const auto& [w, cat] : kStrong)
    if (contains(t, w)) return cat;

  // Works on a copy without the browser's name, which would otherwise use up the 16 characters
  // allowed below.
  std::string u = t;
  for (std::string_view sfx : kBrowserSuffixes) {
    if (u.ends_with(sfx)) {
      u.resize(u.size() - sfx.size());
      break;
    }
  }
  trim_separators(u);

  bool has_context = false;
  for (std::string_view w : kContext)
    has_context = has_context || contains(u, w);
  // Counts characters and not bytes, since a Hangul syllable takes three bytes in UTF-8.
  const std::size_t u_chars = char_count(u);
  for (const auto& [name, cat] : kInstitutions) {
    std::size_t at = u.find(name);
    if (at == std::string::npos) continue;
    if (has_context) return cat;
    // "KB국민은행 - Chrome" is cut to "kb국민은행": two characters before the name and six in all, so it
    // is a Bank without a context word. A long title that merely mentions the name does not pass.
    if (char_count(std::string_view(u).substr(0, at)) <= 3 && u_chars <= 16) return cat;
  }
  return std::nullopt;
}

FinGuard::FinGuard(ScanFn scan, std::shared_ptr<Clock> clock)
    : scan_(std::move(scan)), clock_(std::move(clock)) {}

FinScan FinGuard::financial_window_open() {
  // Held during the scan too, so callers that arrive together wait for one scan and share its
  // result.
  std::lock_guard lock(m_);
  if (!last_ || clock_->now() - *last_ >= kMaxAge) {
    result_ = scan_();
    // Taken after the scan, so the time the scan needs does not count as age.
    last_ = clock_->now();
  }
  return result_;
}

// A display passed in goes before DISPLAY. With neither, the result is null, which callers must
// handle as no guard.
std::shared_ptr<FinGuard> new_x11_fin_guard(std::string display) {
  if (display.empty()) {
    const char* env = std::getenv("DISPLAY");
    if (!env || !*env) {
      log::info(kTarget, "no X display; the financial window guard is off");
      return nullptr;
    }
    display = env;
  }
  auto scanner = std::make_shared<WindowScanner>(std::move(display));
  // The lambda shares ownership, so the scanner lives as long as the guard's scan function.
  return std::make_shared<FinGuard>([scanner] { return scanner->scan_windows(); });
}

}  // namespace velmora::desktop

/*
 * Collects the ends of the log files a user listed and turns them into cleaned lines grouped in
 * parts. validate_log_files and check_log_path vet a list beforehand. collect_logs then expands
 * each pattern into existing files with expand_log_pattern, newest first, reads them through
 * read_log_tail within a shared byte budget, and lets add_file_parts split the text into lines.
 * Text of unknown encoding goes through decode_log_bytes, which tries the strictest readings
 * first. Byte budgets count bytes read from disk, not decoded text.
 */
#include "agent/telemetry/logcollect.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <system_error>

#include <unicode/unistr.h>

#include "agent/device/text.hpp"
#include "agent/telemetry/redact.hpp"
#include "base/utf8.hpp"
#include "platform/log.hpp"

namespace velmora::telemetry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

constexpr std::size_t kMaxSources = 5;
constexpr std::uint64_t kTotalBudget = 10485760;
constexpr std::uint64_t kFileBudget = 2097152;
constexpr std::size_t kFilesPerSource = 31;
constexpr std::size_t kMaxLineChars = 4000;
constexpr std::size_t kPartBytes = 262144;
constexpr std::size_t kMaxPatternChars = 1024;
constexpr std::size_t kMaxLabelChars = 40;
constexpr std::array<std::string_view, 4> kDatePlaceholders = {"{yyyy}", "{yy}", "{MM}", "{dd}"};

std::u32string scalars(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    auto d = decode_utf8(s, i);
    out += d.value;
    i += d.size;
  }
  return out;
}

// The search goes on after the inserted text, so a replacement is not scanned again. from must not
// be empty, or the search would keep finding matches.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
}

// The pattern's folder (with its separator) and its file-name pattern.
std::pair<std::string_view, std::string_view> split_pattern(std::string_view p) {
  auto slash = p.find_last_of('/');
  if (slash == std::string_view::npos) return {{}, p};
  return {p.substr(0, slash + 1), p.substr(slash + 1)};
}

bool dated(std::string_view name_pattern) {
  return std::any_of(kDatePlaceholders.begin(), kDatePlaceholders.end(),
                     [&](auto ph) { return name_pattern.find(ph) != std::string_view::npos; });
}

// Expects bytes without the byte order mark. A surrogate without its partner, and an odd byte at
// the end, each become U+FFFD, so the result is valid UTF-8 for any input.
std::string utf16_to_utf8(std::string_view bytes, bool big_endian) {
  std::string out;
  auto unit = [&](std::size_t i) -> char16_t {
    auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<char16_t>(big_endian ? (a << 8) | b : (b << 8) | a);
  };
  const std::size_t n = bytes.size() / 2;
  for (std::size_t i = 0; i < n; ++i) {
    char16_t u = unit(i * 2);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      char16_t low = unit((i + 1) * 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // For the pair D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        append_utf8(out, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? U'\uFFFD' : char32_t{u});
  }
  if (bytes.size() % 2 != 0) append_utf8(out, U'\uFFFD');
  return out;
}

// The length of a valid UTF-8 text once a sequence cut at its very end is left off, or nothing
// when the text has another fault.
std::optional<std::size_t> valid_but_cut(std::string_view s) {
  // A cut sequence has at most three bytes, so the last three positions are tried as its lead
  // byte. With "ab" and then E2 82, cut 1 sees 82, which is no lead; cut 2 sees E2, which needs 3
  // bytes and has 2, so the length returned is 2.
  for (std::size_t cut = 1; cut <= 3 && cut <= s.size(); ++cut) {
    const std::size_t start = s.size() - cut;
    auto lead = static_cast<unsigned char>(s[start]);
    std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (need > cut && valid_utf8(s.substr(0, start))) return start;
  }
  return std::nullopt;
}

// WHATWG EUC-KR's byte structure: ASCII, or a lead 0x81..0xFE and a trail 0x41..0xFE. (ICU's
// converter maps the lone bytes 0x80 and 0xFF, which the standard calls errors.)
bool euc_kr_structure(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) continue;
    if (b < 0x81 || b > 0xFE || i + 1 == bytes.size()) return false;
    auto t = static_cast<unsigned char>(bytes[++i]);
    if (t < 0x41 || t > 0xFE) return false;
  }
  return true;
}

std::optional<std::string> decode_euc_kr(std::string_view bytes) {
  if (!euc_kr_structure(bytes)) return std::nullopt;
  device::Converter conv = device::open_euc_kr();
  if (!conv) return std::nullopt;
  UErrorCode err = U_ZERO_ERROR;
  // With the stop callback an unmappable sequence makes the conversion fail, where ICU would
  // otherwise put in a substitute character. ICU calls do nothing once err holds a failure, so the
  // one test after the conversion covers both calls.
  ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
  // One or two input bytes make one UTF-16 unit, so one unit per byte plus the terminator is
  // enough.
  std::u16string wide(bytes.size() + 1, u'\0');
  auto n = ucnv_toUChars(conv.get(), reinterpret_cast<UChar*>(wide.data()),
                         static_cast<int32_t>(wide.size()), bytes.data(),
                         static_cast<int32_t>(bytes.size()), &err);
  if (U_FAILURE(err)) return std::nullopt;
  std::string out;
  icu::UnicodeString(reinterpret_cast<const UChar*>(wide.data()), n).toUTF8String(out);
  return out;
}

year_month_day local_today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  return year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
         day{static_cast<unsigned>(tm.tm_mday)};
}

// Local 00:00 of `date`: the earlier instant when it occurs twice, none when it is skipped.
std::optional<system_clock::time_point> local_midnight(year_month_day date) {
  std::optional<std::time_t> best;
  // mktime takes tm_isdst as a hint and shifts the time when the hint does not fit the date. Both
  // values are tried, and the conversion back drops a result that is no longer 00:00 on that day.
  for (int dst : {0, 1}) {
    std::tm tm{};
    tm.tm_year = static_cast<int>(date.year()) - 1900;
    tm.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
    tm.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
    tm.tm_isdst = dst;
    std::time_t t = std::mktime(&tm);
    if (t == -1) continue;
    std::tm back{};
    ::localtime_r(&t, &back);
    if (back.tm_hour != 0 || back.tm_min != 0 || back.tm_sec != 0 ||
        back.tm_mday != static_cast<int>(static_cast<unsigned>(date.day())))
      continue;
    if (!best || t < *best) best = t;
  }
  // With no midnight, collect_logs passes an empty cutoff on and expand_log_pattern applies no age
  // limit.
  if (!best) return std::nullopt;
  return system_clock::from_time_t(*best);
}

// Control characters other than tab are removed but still count towards kMaxLineChars. "…" is
// added when at least one more character follows the limit, so a line of exactly 4000 characters
// stays whole.
std::string clean_line(std::string_view piece) {
  std::string line;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < piece.size();) {
    auto d = decode_utf8(piece, i);
    if (chars == kMaxLineChars) {
      line += "…";
      break;
    }
    ++chars;
    if (d.value == '\t' || !is_control(d.value)) line.append(piece, i, d.size);
    i += d.size;
  }
  return redact_codes(line);
}

// Blank lines are skipped and not counted, but the file counts in c.files even when it yields no
// lines. Every part carries the label and file name again, so each can be used without the others.
void add_file_parts(LogCollection& c, const std::string& label, const fs::path& path,
                    const LogTail& tail) {
  ++c.files;
  const std::string file = lossy_utf8(path.filename().string());
  LogPart part{label, file, {}};
  std::size_t size = 0;
  std::string_view text = tail.text;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view piece = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (piece.ends_with('\r')) piece.remove_suffix(1);
    if (trim_white_space(piece).empty()) continue;
    std::string line = clean_line(piece);
    // The 8 is a fixed allowance for each line on top of its text.
    size += line.size() + 8;
    part.lines.push_back(std::move(line));
    ++c.lines;
    // The size is tested after a line is added, so a part can pass kPartBytes by up to one line,
    // and no line is split between parts.
    if (size >= kPartBytes) {
      c.parts.push_back(std::move(part));
      // part was moved from just above, so it is built anew before the next line goes in.
      part = LogPart{label, file, {}};
      size = 0;
    }
  }
  if (!part.lines.empty()) c.parts.push_back(std::move(part));
}

}  // namespace

// Returns the reason for refusal, or nothing when the path is usable. The tests run from general
// to specific, and the first failure is the one reported.
std::optional<std::string> check_log_path(std::string_view p) {
  const std::string_view trimmed = trim_white_space(p);
  if (trimmed.empty()) return "log file path is empty";
  if (trimmed.size() != p.size()) return "log file path has spaces at its start or end";
  if (has_control(p) || p.find('"') != std::string_view::npos)
    return "log file path has a character that cannot be used";
  if (char_count(p) > kMaxPatternChars)
    return fmt::format("log file path is longer than {} characters", kMaxPatternChars);
  if (p.size() < 2 || p[0] != '/') return "log file path must be a full path";
  auto [folder, name] = split_pattern(p);
  if (folder.find_first_of("*?{}") != std::string_view::npos)
    return "only the file name may hold * or a date";
  if (name.empty() || name == "." || name == "..") return "log file path must end with a file name";
  if (name.find('?') != std::string_view::npos) return "use * instead of ?";
  // The known placeholders are taken out first, so any brace left over belongs to a misspelt or
  // unclosed one, such as "{yyy}" or "{DD}".
  std::string rest(name);
  for (auto ph : kDatePlaceholders)
    replace_all(rest, ph, "");
  if (rest.find_first_of("{}") != std::string::npos)
    return "dates are written {yyyy}, {yy}, {MM} and {dd}";
  // What is left must hold something besides '*' and '.'. "{yyyy}*.log" leaves "*.log" and passes,
  // while "{yyyy}.*" leaves ".*" and is refused, as is a name made of dates alone, which leaves
  // nothing.
  if (rest.find_first_not_of("*.") == std::string::npos)
    return "the file name needs more than * (for example *.log)";
  return std::nullopt;
}

// Stops at the first fault and returns its text; an empty list is valid.
std::optional<std::string> validate_log_files(const std::vector<protocol::LogFile>& list) {
  if (list.size() > kMaxSources) return fmt::format("at most {} log files", kMaxSources);
  std::vector<std::string> labels;
  for (const auto& f : list) {
    const std::string_view label = trim_white_space(f.label);
    if (label.empty()) return "log file label is empty";
    if (char_count(label) > kMaxLabelChars || has_control(label))
      return "log file label is too long or has a character that cannot be used";
    // Labels are compared trimmed and in lower case, so "App" and " app " count as the same.
    auto l = device::full_lower(label);
    if (std::find(labels.begin(), labels.end(), l) != labels.end())
      return "two log files have the same label";
    if (auto broken = check_log_path(f.pattern)) return broken;
    labels.push_back(std::move(l));
  }
  return std::nullopt;
}

bool same_log_files(const std::vector<protocol::LogFile>& a,
                    const std::vector<protocol::LogFile>& b, std::size_t count) {
  // std::equal takes the length from the first range alone, so both lists must be known to hold
  // count entries before it runs.
  if (a.size() < count || b.size() < count) return false;
  return std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(count), b.begin());
}

std::string render_date_pattern(std::string_view name_pattern, year_month_day date) {
  std::string s(name_pattern);
  const int y = static_cast<int>(date.year());
  replace_all(s, "{yyyy}", fmt::format("{:04}", y));
  // The added 100 keeps the remainder from being negative for years before 0; 2025 gives 25 either
  // way.
  replace_all(s, "{yy}", fmt::format("{:02}", ((y % 100) + 100) % 100));
  replace_all(s, "{MM}", fmt::format("{:02}", static_cast<unsigned>(date.month())));
  replace_all(s, "{dd}", fmt::format("{:02}", static_cast<unsigned>(date.day())));
  return s;
}

// Compares without regard to case, by code point, where '*' stands for any run of characters, even
// none. On a mismatch it goes back to the latest '*' and lets that take one character more. For
// "a*b.log" and "a1b2b.log", '*' first takes "1", fails at '2' against '.', then grows to "1b2"
// and the rest matches.
bool match_file_name(std::string_view pattern, std::string_view name) {
  const std::u32string p = scalars(device::full_lower(pattern)),
                       n = scalars(device::full_lower(name));
  std::size_t pi = 0, ni = 0;
  std::optional<std::size_t> star;
  std::size_t star_n = 0;
  while (ni < n.size()) {
    if (pi < p.size() && p[pi] == U'*') {
      star = pi++;
      star_n = ni;
    } else if (pi < p.size() && p[pi] == n[ni]) {
      ++pi;
      ++ni;
    } else if (star) {
      pi = *star + 1;
      ni = ++star_n;
    } else {
      return false;
    }
  }
  // The name is used up, so the rest of the pattern may consist of nothing but '*'.
  while (pi < p.size() && p[pi] == U'*')
    ++pi;
  return pi == p.size();
}

// Returns at most kFilesPerSource existing files, newest first by modification time. A dated
// pattern gives one name for each of the last days days, today included; an undated one stays a
// single name.
std::vector<fs::path> expand_log_pattern(std::string_view pattern, year_month_day today,
                                         std::uint32_t days,
                                         std::optional<system_clock::time_point> cutoff) {
  auto [folder_text, name_pattern] = split_pattern(pattern);
  const fs::path folder(folder_text);
  const bool is_dated = dated(name_pattern);
  std::vector<std::string> names;
  if (is_dated) {
    // The qualified std::chrono::days is needed because the parameter days hides the type.
    for (std::uint32_t d = 0; d < days; ++d)
      names.push_back(render_date_pattern(name_pattern, sys_days(today) - std::chrono::days(d)));
  } else {
    names.emplace_back(name_pattern);
  }
  std::vector<std::string> listing;
  // The folder is listed once and only when a name holds '*'; plain names are looked up directly.
  if (std::any_of(names.begin(), names.end(),
                  [](const auto& n) { return n.find('*') != std::string::npos; })) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      auto entry = it->path().filename().string();
      if (valid_utf8(entry)) listing.push_back(std::move(entry));
    }
  }
  struct Candidate {
    fs::path path;
    system_clock::time_point mtime;
  };
  std::vector<Candidate> found;
  // Links are followed; only regular files count.
  auto take = [&](const fs::path& p, bool age_limited) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const system_clock::time_point mtime{duration_cast<system_clock::duration>(
        seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec))};
    if (age_limited && cutoff && mtime < *cutoff) return;
    found.push_back({p, mtime});
  };
  for (const auto& n : names) {
    if (n.find('*') == std::string::npos) {
      take(folder / n, false);
      continue;
    }
    for (const auto& entry : listing)
      if (match_file_name(n, entry)) take(folder / entry, !is_dated);
  }
  std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    if (a.mtime != b.mtime) return a.mtime > b.mtime;
    return a.path > b.path;
  });
  std::vector<fs::path> out;
  // The same file can turn up twice: "{MM}*.log" renders to the same name for each day of a month.
  // The first copy is kept, and duplicates do not use up the limit.
  for (const auto& c : found)
    if (std::find(out.begin(), out.end(), c.path) == out.end() && out.size() < kFilesPerSource)
      out.push_back(c.path);
  return out;
}

// The order matters. A byte order mark decides at once; valid UTF-8 comes next, then UTF-8 cut at
// its end, as when a file is read while a character is being written. EUC-KR is tried after these,
// since its looser structure also fits much UTF-8 text. If nothing fits, the bytes are decoded
// with losses.
std::string decode_log_bytes(std::string_view b) {
  if (b.starts_with("\xEF\xBB\xBF")) return lossy_utf8(b.substr(3));
  if (b.starts_with("\xFF\xFE")) return utf16_to_utf8(b.substr(2), false);
  if (b.starts_with("\xFE\xFF")) return utf16_to_utf8(b.substr(2), true);
  if (valid_utf8(b)) return std::string(b);
  if (auto cut = valid_but_cut(b)) return std::string(b.substr(0, *cut));
  if (auto korean = decode_euc_kr(b)) return *korean;
  return lossy_utf8(b);
}

// Reads at most about limit bytes from the end of a regular file and decodes them. When the start
// was cut off, the text up to the first line end is dropped, so the result begins with a whole
// line, or is empty if no line end was read.
Result<LogTail> read_log_tail(const fs::path& path, std::uint64_t limit) {
  auto os_fail = [&](std::string_view what) {
    return fail("{} {}: {}", what, path.string(), std::system_category().message(errno));
  };
  // Without O_NONBLOCK a FIFO put in a file's place would hold the open for ever.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return os_fail("open");
  // Closes the descriptor on every way out from here on.
  std::unique_ptr<int, void (*)(int*)> owner(&fd, [](int* f) { ::close(*f); });
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_fail("stat");
  if (!S_ISREG(st.st_mode)) return fail("read {}: not a regular file", path.string());
  const auto length = static_cast<std::uint64_t>(st.st_size);

  char mark[3] = {};
  // The mark is read from the start of the file even when only the end is wanted, because the end
  // alone does not tell that the text is UTF-16.
  auto got = ::pread(fd, mark, 3, 0);
  if (got < 0) return os_fail("read");
  const std::string_view head(mark, static_cast<std::size_t>(got));
  const bool le = head.starts_with("\xFF\xFE"), be = head.starts_with("\xFE\xFF");
  const bool utf16 = le || be;

  LogTail tail;
  tail.truncated = limit < length;
  std::uint64_t start = tail.truncated ? length - limit : 0;
  // UTF-16 units begin at even offsets. With length 1001 and limit 100 the start 901 becomes 900,
  // so 101 bytes are read, one more than limit.
  if (utf16) start &= ~std::uint64_t{1};
  std::string bytes;
  bytes.resize(length - start);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    auto n = ::pread(fd, bytes.data() + filled, bytes.size() - filled,
                     static_cast<off_t>(start + filled));
    if (n < 0) return os_fail("read");
    // The file became shorter after fstat; what was read so far is used.
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  tail.bytes = filled;

  if (utf16) {
    std::string_view units = bytes;
    // When the start is 0 the mark is still in the buffer and must not be decoded as text.
    if (start == 0) units.remove_prefix(2);
    tail.text = utf16_to_utf8(units, be);
    if (tail.truncated) {
      // Line ends are looked for after decoding, because in UTF-16 a byte 0x0A can be half of
      // another character.
      auto nl = tail.text.find('\n');
      tail.text.erase(0, nl == std::string::npos ? tail.text.size() : nl + 1);
    }
    return tail;
  }
  std::string_view rest = bytes;
  if (tail.truncated) {
    auto nl = rest.find('\n');
    // Cutting the raw bytes works here, since neither UTF-8 nor EUC-KR uses 0x0A inside a longer
    // character.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  tail.text = decode_log_bytes(rest);
  return tail;
}

LogCollection collect_logs(const std::vector<protocol::LogFile>& list, std::uint32_t days) {
  // Keeps days - 1 below from wrapping around at 0.
  days = std::clamp<std::uint32_t>(days, 1, 7);
  const auto today = local_today();
  const auto cutoff = local_midnight(sys_days(today) - std::chrono::days(days - 1));

  LogCollection c;
  const std::size_t n = std::min(list.size(), kMaxSources);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& source = list[i];
    const std::uint64_t remaining = c.bytes > kTotalBudget ? 0 : kTotalBudget - c.bytes;
    const std::uint64_t left = n - i;
    // What is left of the budget is divided among the sources still to come, so bytes one source
    // does not use pass to the later ones. With 5 sources the first gets 10485760 / 5 = 2097152;
    // if it uses nothing, the second gets 10485760 / 4 = 2621440.
    const std::uint64_t share = remaining >= left ? remaining / left : 0;
    std::uint64_t used = 0;
    std::vector<std::pair<fs::path, LogTail>> kept;
    for (const auto& path : expand_log_pattern(source.pattern, today, days, cutoff)) {
      // Also keeps share - used from wrapping around, as a UTF-16 read can go one byte over its
      // limit.
      if (used >= share) {
        c.truncated = true;
        break;
      }
      auto tail = read_log_tail(path, std::min(share - used, kFileBudget));
      // A file that cannot be read is logged and skipped, and costs no budget.
      if (!tail) {
        log::event(log::Level::Warn, "agent::logcollect", {{"source", source.label}},
                   "cannot read a log file to collect: {:#}", tail.error());
        continue;
      }
      c.bytes += tail->bytes;
      used += tail->bytes;
      c.truncated = c.truncated || tail->truncated;
      kept.emplace_back(path, std::move(*tail));
    }
    // Files were read newest first so that the budget favours recent ones; going backwards puts
    // the parts in order of time, oldest first.
    for (auto it = kept.rbegin(); it != kept.rend(); ++it)
      add_file_parts(c, source.label, it->first, it->second);
  }
  return c;
}

}  // namespace velmora::telemetry

/*
 * Builds a diagnostics bundle from a snapshot of the agent's state, facts about the machine and
 * the ends of recent daily log files. build_diagnostics fills the environment part itself and
 * hands the log folder to diag_log_files, which picks files by the date in their names, reads each
 * end with read_log_tail and passes the text through redact_log_file. The home folder found by
 * home_dir goes along to redact_text. redact_memo stands apart from this path and prepares a piece
 * of free text by similar steps.
 */
#include "agent/telemetry/diagnostics.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "agent/device/system.hpp"
#include "agent/telemetry/logcollect.hpp"
#include "agent/telemetry/logs.hpp"
#include "agent/telemetry/redact.hpp"
#include "base/utf8.hpp"
#include "platform/log.hpp"

namespace velmora::telemetry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Three files at the full per-file limit use this up: 3 × 1048576 = 3145728.
constexpr std::uint64_t kBundleBudget = 3145728;
constexpr std::uint64_t kFileBudget = 1048576;
constexpr std::size_t kMemoChars = 1000;
constexpr std::size_t kShortestHome = 4;
constexpr int kWindowDays = 3;

bool digit(char c) {
  return c >= '0' && c <= '9';
}

// The sign is taken off before dividing, because -30 / 60 is 0 and would lose it. An offset of
// -12600 seconds gives -210 minutes, size 210, and so "-03:30".
std::string utc_offset(system_clock::time_point at) {
  const std::time_t t = system_clock::to_time_t(at);
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return "+00:00";
  const long minutes = tm.tm_gmtoff / 60;
  const long size = minutes < 0 ? -minutes : minutes;
  return fmt::format("{}{:02}:{:02}", minutes < 0 ? '-' : '+', size / 60, size % 60);
}

// "yyyy-mm-dd" and nothing more, a real date.
std::optional<year_month_day> parse_date(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  // The digits are checked first, so that num can turn them into a number without a test of its
  // own.
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!digit(s[i])) return std::nullopt;
  auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i)
      v = v * 10 + (s[i] - '0');
    return v;
  };
  year_month_day d{year{num(0, 4)}, month{static_cast<unsigned>(num(5, 2))},
                   day{static_cast<unsigned>(num(8, 2))}};
  // "2025-02-30" passes the shape tests above and is refused here.
  if (!d.ok()) return std::nullopt;
  return d;
}

// A line that begins with a log time stamp ("2025-01-31T…") starts a record.
bool starts_record(std::string_view line) {
  return line.size() >= 11 && digit(line[0]) && digit(line[1]) && digit(line[2]) &&
         digit(line[3]) && line[4] == '-' && line[7] == '-' && line[10] == 'T';
}

// Cuts at the first '?' or '#'; with neither, find_first_of gives npos and the whole address is
// kept.
std::string without_query(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

}  // namespace

// HOME is tried before USERPROFILE. An unset or non-UTF-8 value moves on to the next name, but a
// value under four bytes, such as "/", ends the search with no home at all.
std::optional<std::string> home_dir() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* v = std::getenv(name);
    if (!v || !valid_utf8(v)) continue;
    std::string home(v);
    if (home.size() < kShortestHome) return std::nullopt;
    return home;
  }
  return std::nullopt;
}

// Drops whole records logged to the local target. A record can span several lines, so the decision
// made at its first line holds for the lines after it until the next time stamp. Kept lines are
// redacted one by one and each ends in a plain '\n', even where the input had "\r\n" or no final
// line end.
std::string redact_log_file(std::string_view text, std::optional<std::string_view> home) {
  const std::string local_mark = fmt::format(" {}:", log::kTargetLocal);
  std::string out;
  bool dropping = false;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl == std::string_view::npos) {
      text = {};
    } else {
      text.remove_prefix(nl + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    if (starts_record(line)) dropping = line.find(local_mark) != std::string_view::npos;
    if (dropping) continue;
    out += redact_text(line, home);
    out += '\n';
  }
  return out;
}

// Keeps at most kMemoChars characters. Control characters other than '\n' are left out and do not
// count towards the limit; white space at the ends is trimmed after the cut, so the result can be
// shorter.
std::string redact_memo(std::string_view memo) {
  std::string kept;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < memo.size() && chars < kMemoChars;) {
    const auto d = decode_utf8(memo, i);
    if (d.value == '\n' || !is_control(d.value)) {
      append_utf8(kept, d.value);
      ++chars;
    }
    i += d.size;
  }
  std::string_view rest = trim_white_space(kept);
  std::string out;
  // Runs once even for an empty memo, and writes '\n' between lines, not after the last one.
  for (bool first = true;; first = false) {
    const auto nl = rest.find('\n');
    if (!first) out += '\n';
    const auto home = home_dir();
    out += redact_text(rest.substr(0, nl),
                       home ? std::optional<std::string_view>(*home) : std::nullopt);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<DiagLogFile> diag_log_files(const fs::path& folder, year_month_day today,
                                        std::optional<std::string_view> home) {
  struct Taken {
    year_month_day date;
    std::string name;
    fs::path path;
  };
  // The window includes today: with today 2025-03-01, first is 2025-02-27 and three dates qualify.
  const sys_days last{today}, first = last - days(kWindowDays - 1);
  std::vector<Taken> taken;
  std::error_code ec;
  // A folder that cannot be opened or read further ends the loop, and the files found so far are
  // used.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = lossy_utf8(it->path().filename().string());
    const auto mark = name.find(".log.");
    if (mark == std::string::npos) continue;
    // The date must be all that follows ".log.": "agent.log.2025-01-31" qualifies, while a further
    // ending such as ".gz" makes parse_date refuse it.
    const auto date = parse_date(std::string_view(name).substr(mark + 5));
    if (!date || sys_days(*date) < first || sys_days(*date) > last) continue;
    // A separate error code, since the loop condition tests ec and one unreadable entry must not
    // end the listing. symlink_status does not follow links, so a link is skipped here.
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() != fs::file_type::regular) continue;
    taken.push_back({*date, std::move(name), it->path()});
  }
  // Newest first, because the budget below is spent in this order and runs out on the oldest
  // files.
  std::sort(taken.begin(), taken.end(), [](const Taken& a, const Taken& b) {
    if (a.date != b.date) return a.date > b.date;
    return a.name < b.name;
  });

  std::vector<DiagLogFile> out;
  std::uint64_t budget = kBundleBudget;
  for (const auto& t : taken) {
    if (budget == 0) break;
    auto tail = read_log_tail(t.path, std::min(budget, kFileBudget));
    if (!tail) continue;
    out.push_back({t.name, redact_log_file(tail->text, home), tail->truncated});
    // bytes counts what was read from disk, before redaction. It can exceed the limit by one for
    // UTF-16 files, where read_log_tail rounds the start down, so a plain subtraction could wrap
    // around.
    budget = tail->bytes >= budget ? 0 : budget - tail->bytes;
  }
  return out;
}

DiagReport build_diagnostics(const state::AgentState& state, const DiagSources& sources) {
  const state::UiStatus status = state.status_snapshot();
  const std::shared_ptr<const Clock> clock = sources.clock ? sources.clock : real_clock();
  const auto now = clock->wall_now();
  // home is only a view into home_text, which therefore has to live until the last use of home
  // below.
  const auto home_text = home_dir();
  const std::optional<std::string_view> home =
      home_text ? std::optional<std::string_view>(*home_text) : std::nullopt;
  const auto machine = device::system_identity();

  // Every text of the bundle is UTF-8, so that its value form can always be built.
  DiagReport r;
  DiagEnv& e = r.env;
  e.app_version = std::string(device::program_version());
  e.component = lossy_utf8(logs::component_name());
  e.os = lossy_utf8(machine.os);
  e.os_version = device::os_version();
  e.arch = lossy_utf8(machine.arch);
  e.utc_offset = utc_offset(now);
  e.device_id = lossy_utf8(status.device_id);
  e.computer_name = lossy_utf8(device::computer_name());
  e.org_device = status.org_device.has_value();
  if (status.org_device && status.org_device->name)
    e.org_name = lossy_utf8(*status.org_device->name);
  e.server_default = status.server_is_default;
  if (!e.server_default) e.server_url = lossy_utf8(without_query(status.server_url));
  e.server_from_command_line = status.server_from_command_line;
  e.connection_state = status.connection.state;
  e.connection_detail = redact_text(lossy_utf8(status.connection.detail), home);
  e.log_upload_enabled = status.log_upload.enabled;
  e.log_upload_state = status.log_upload.state;
  e.log_upload_last_sent_at = status.log_upload.last_sent_at;
  e.log_upload_dropped = status.log_upload.dropped;
  e.permissions = status.permissions;
  e.autostart = status.autostart;
  e.sessions = status.sessions.size();

  // The daily writer names its files by the UTC date.
  const year_month_day today{floor<days>(now)};
  r.logs = diag_log_files(sources.log_folder.empty() ? logs::log_directory() : sources.log_folder,
                          today, home);
  r.created_at = unix_seconds(*clock);
  return r;
}

}  // namespace velmora::telemetry

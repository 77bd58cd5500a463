/*
 * Builds scrubbed, size-limited reports from panics, script errors and fatal signals, stores them
 * as JSON files in the crash folder and queues them for shipping. Panics and script errors are
 * reported in the running process: their text is cleaned, build_report() fingerprints it, and
 * CrashStore::save() drops repeats and trims old files. A fatal signal takes two runs, because its
 * handler may not allocate: arm_signal_dump() fills a global buffer beforehand,
 * write_signal_dump() writes raw addresses and the memory map, and finish_signal_dumps() in a
 * later run turns that dump into a report. A signal before arming leaves no dump.
 */
#include "agent/telemetry/crashreport.hpp"

#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <openssl/evp.h>
#include <boost/stacktrace.hpp>

#include "agent/device/system.hpp"
#include "agent/telemetry/logs.hpp"
#include "agent/telemetry/redact.hpp"
#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "platform/atomic_file.hpp"
#include "platform/log.hpp"
#include "protocol/wire.hpp"

namespace velmora::telemetry::crash {
namespace {

namespace fs = std::filesystem;

// substr() clamps to the end of `s`, so a text shorter than the prefix compares unequal without a
// length check.
bool starts_with(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

std::string_view trim_start(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  return s;
}

// Lines split at "\n", a "\r" before it dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, so the caller must keep it alive as long as the lines.
  std::vector<std::string_view> lines;
  while (true) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  // A closing newline adds no empty line: "a\n" gives one line, "a\n\n" gives two and an empty
  // text gives none.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// What follows the first `marker`, without the folder right after it when there is one.
std::optional<std::string> after_marker_folder(std::string_view path, std::string_view marker) {
  std::size_t at = path.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = path.substr(at + marker.size());
  // With "/include/c++/", the path "/usr/include/c++/13/bits/stl_vector.h" becomes
  // "bits/stl_vector.h": the version folder goes too. A rest without a slash is returned whole.
  std::size_t slash = rest.find('/');
  return std::string(slash == std::string_view::npos ? rest : rest.substr(slash + 1));
}

// Frames of the stack capture, the panic hook and the C++ runtime's failure path.
constexpr std::string_view kMachinery[] = {
    "boost::stacktrace::",
    "velmora::telemetry::crash::",
    "velmora::telemetry::logs::",
    "velmora::telemetry::Panic::",
    "velmora::telemetry::panic(",
    "__cxa_",
    "__cxxabiv1::",
    "__gxx_personality",
    "_Unwind_",
    "std::terminate",
    "__gnu_cxx::__verbose_terminate_handler",
};
// C library functions of the abort path, matched as whole names.
constexpr std::string_view kMachineryNames[] = {
    "abort",
    "raise",
    "gsignal",
    "__pthread_kill",
    "pthread_kill",
    "__pthread_kill_implementation",
    "__pthread_kill_internal",
    "__restore_rt",
};
constexpr std::string_view kPanicInfoType = "PanicInfo";

bool machinery(std::string_view frame) {
  // Names may open with "<", which would defeat the prefix tests. "<unknown>" becomes "unknown>",
  // matches nothing and so counts as a real frame.
  while (!frame.empty() && frame.front() == '<')
    frame.remove_prefix(1);
  for (auto p : kMachinery)
    if (starts_with(frame, p)) return true;
  // The name ends at the first space, parenthesis or "@", so "abort @ file" matches "abort" while
  // "abort_transfer" does not.
  const std::string_view name = frame.substr(0, frame.find_first_of(" (@"));
  for (auto n : kMachineryNames)
    if (name == n) return true;
  return frame.find(kPanicInfoType) != std::string_view::npos;
}

// The project's top-level source folders; third_party is looked for only when none is found.
constexpr std::string_view kProjectFolders[] = {"/agent/",    "/base/",  "/platform/",
                                                "/protocol/", "/rtc/",   "/sas/",
                                                "/host-app/", "/bench/", "/fuzz/"};

std::string thread_name() {
  // 16 bytes is the longest thread name Linux keeps, closing null included; a smaller buffer makes
  // the call fail.
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || !*name) return "unnamed";
  return name;
}

std::uint64_t now_seconds(const Clock& clock) {
  return unix_seconds(clock);
}

std::string machine() {
  utsname u{};
  if (::uname(&u) != 0) return "x86_64";
  return u.machine;
}

// Where the first of `needles` occurs in `text`, and its length; npos when none does.
template <std::size_t N>
std::pair<std::size_t, std::size_t> earliest(std::string_view text,
                                             const std::string_view (&needles)[N]) {
  // npos is the largest size_t, so a needle that is not found can't win the comparison below; on a
  // tie the one listed first stays.
  std::size_t best = std::string_view::npos, len = 0;
  for (auto n : needles) {
    if (std::size_t at = text.find(n); at < best) {
      best = at;
      len = n.size();
    }
  }
  return {best, len};
}

std::string home_text() {
  const char* home = std::getenv("HOME");
  return home ? std::string(home) : std::string();
}

}  // namespace

// The ellipsis comes on top of the `n` characters kept. Cutting a cut text again with the same
// limit gives the same text, which matters because frames pass through here in both clean_frames()
// and build_report().
std::string truncate_chars(std::string_view text, std::size_t n) {
  if (char_count(text) <= n) return std::string(text);
  std::string out(first_chars(text, n));
  out += "\u2026";
  return out;
}

// Each digit is replaced on its own, so the number of digits still counts: "port 8080" and "port
// 9090" both become "port ####", "port 80" becomes "port ##".
std::string digits_to_hash(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= '0' && c <= '9') c = '#';
  return out;
}

// Replaces the user's folder name after a known parent: "/home/user1/src/a.cpp" becomes
// "/home/~/src/a.cpp". Running it on its own output changes nothing.
std::string scrub_user_paths(std::string_view text) {
  static constexpr std::string_view kNeedles[] = {"Users\\", "Users/", "/home/"};
  std::string out;
  out.reserve(text.size());
  while (true) {
    auto [best, len] = earliest(text, kNeedles);
    if (best == std::string_view::npos) {
      out.append(text);
      return out;
    }
    out.append(text.substr(0, best + len));
    text.remove_prefix(best + len);
    // A space does not end the name, since user names on some systems contain spaces. Without a
    // separator the rest of the text is taken as the name.
    std::size_t name = text.find_first_of("\"')],/\\\n");
    if (name == std::string_view::npos) name = text.size();
    // An empty name, as in "/home//x", gets no "~".
    if (name > 0) out += "~";
    text.remove_prefix(name);
  }
}

std::string scrub_home(std::string_view text) {
  std::string out(text);
  for (const char* var : {"HOME", "USERPROFILE"}) {
    const char* raw = std::getenv(var);
    if (!raw || !valid_utf8(raw)) continue;
    std::string_view home = raw;
    // Without its closing slash the home also matches where a text ends right after it, and
    // "/home/user1/src" becomes "~/src" with its slash kept.
    while (!home.empty() && (home.back() == '/' || home.back() == '\\'))
      home.remove_suffix(1);
    // A very short home such as "/" would match all over ordinary text. An empty one would also
    // keep the loop below at the same position forever.
    if (home.size() < 4) continue;
    std::string next;
    std::size_t from = 0;
    for (std::size_t at; (at = out.find(home, from)) != std::string::npos;
         from = at + home.size()) {
      next.append(out, from, at - from);
      next += "~";
    }
    next.append(out, from);
    out = std::move(next);
  }
  // Runs last, to catch homes of other users that neither variable names.
  return scrub_user_paths(out);
}

std::string scrub_local_urls(std::string_view text) {
  static constexpr std::string_view kOrigins[] = {"http://127.0.0.1", "http://localhost"};
  std::string out;
  out.reserve(text.size());
  while (true) {
    auto [best, len] = earliest(text, kOrigins);
    if (best == std::string_view::npos) {
      out.append(text);
      return out;
    }
    out.append(text.substr(0, best));
    text.remove_prefix(best + len);
    if (!text.empty() && text.front() == ':') {
      text.remove_prefix(1);
      while (!text.empty() && text.front() >= '0' && text.front() <= '9')
        text.remove_prefix(1);
    }
    // The address runs to white space, a quote or a bracket; its fragment (the host pages'
    // token travels there) is dropped.
    std::size_t end = text.find_first_of(" \t\r\n\"'<>()[]{}`");
    if (end == std::string_view::npos) end = text.size();
    std::string_view address = text.substr(0, end);
    out.append(address.substr(0, address.find('#')));
    text.remove_prefix(end);
  }
}

std::string shorten_source_path(std::string_view raw) {
  std::string path(raw);
  std::replace(path.begin(), path.end(), '\\', '/');
  // The dependency folders are tried before the project's own, because a library's path may itself
  // contain a folder such as "/base/".
  if (auto r = after_marker_folder(path, "/registry/src/")) return *r;
  if (auto r = after_marker_folder(path, "/git/checkouts/")) return *r;
  if (auto r = after_marker_folder(path, "/include/c++/")) return *r;
  // The leftmost project folder wins, so "/work/agent/base/x.cpp" becomes "agent/base/x.cpp" and
  // not "base/x.cpp", although "/base/" occurs in it too.
  std::size_t best = std::string::npos;
  for (auto folder : kProjectFolders)
    best = std::min(best, path.find(folder));
  if (best == std::string::npos) best = path.find("/third_party/");
  if (best != std::string::npos) return path.substr(best + 1);
  // A path with no known folder stays whole except for the user's name.
  return scrub_user_paths(path);
}

// The steps run from the inside out. UTF-8 is repaired first so that the later steps work on whole
// characters, and the cut comes last: cutting earlier could leave half a code or half a home path
// that the scrubbing no longer recognizes.
std::string clean_report_text(std::string_view text, std::size_t limit) {
  return truncate_chars(redact_codes(scrub_home(lossy_utf8(text))), limit);
}

// Reads the text form that render_frames() writes: a line "2: main" followed by "at
// /work/agent/main.cpp:9" becomes the one frame "main @ agent/main.cpp:9". Lines that don't start
// with a number and ": " are skipped.
std::vector<std::string> clean_frames(std::string_view trace) {
  auto lines = split_lines(trace);
  std::vector<std::string> frames;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = trim_start(lines[i]);
    std::size_t sep = line.find(": ");
    if (sep == std::string_view::npos || sep == 0) continue;
    if (!std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(sep),
                     [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    std::string frame(trim_ascii_space(line.substr(sep + 2)));
    if (i + 1 < lines.size()) {
      std::string_view next = trim_start(lines[i + 1]);
      if (starts_with(next, "at ")) {
        frame += " @ ";
        frame += shorten_source_path(trim_ascii_space(next.substr(3)));
        // The "at" line belongs to this frame and is used up here.
        ++i;
      }
    }
    frames.push_back(truncate_chars(frame, kFrameChars));
  }
  // Only the leading run of machinery is dropped; such a frame further down, below the first real
  // one, stays.
  std::size_t skip = 0;
  while (skip < frames.size() && machinery(frames[skip]))
    ++skip;
  // A trace made of nothing but machinery is kept whole, since an empty list would tell even less.
  if (skip == frames.size()) skip = 0;
  frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(skip));
  // The limit applies after the skip, so machinery frames take no room from real ones.
  if (frames.size() > kMaxFrames) frames.resize(kMaxFrames);
  return frames;
}

// Gives failures of one cause the same key. Digits of the message are masked, and line numbers are
// left out of the location and the frames, so a small edit elsewhere in a source file doesn't
// start a new group.
std::string report_fingerprint(std::string_view kind, std::string_view message,
                               std::string_view location, const std::vector<std::string>& frames) {
  std::string fed;
  fed.append(kind).append("\n").append(digits_to_hash(message)).append("\n");
  // "agent/main.cpp:42" feeds only "agent/main.cpp"; a location without a colon is fed whole.
  fed.append(location.substr(0, location.find(':')));
  // Only the top five frames count, so different callers deeper in the stack still share a key.
  for (std::size_t i = 0; i < frames.size() && i < 5; ++i) {
    std::string_view f = frames[i];
    fed.append("\n").append(f.substr(0, f.find(" @ ")));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int n = 0;
  EVP_Digest(fed.data(), fed.size(), digest.data(), &n, EVP_sha256(), nullptr);
  std::string out;
  // The first 8 of SHA-256's 32 bytes give a key of 16 hex digits. It ends up in file names, so it
  // has to stay free of special characters.
  hex_encode(std::span<const std::uint8_t>(digest.data(), 8), out);
  return out;
}

// Appends to `out` without clearing it, two digits for each byte, the high half first: 0x0f gives
// "0f".
void hex_encode(std::span<const std::uint8_t> bytes, std::string& out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
}

namespace {

// Writes the numbered text that clean_frames() parses; changing the "N: " or "at " form here means
// changing it there.
template <class Frames>
std::string render_frames(const Frames& trace) {
  std::string out;
  std::size_t i = 0;
  for (const auto& frame : trace) {
    if (i >= kMaxFrames * 2) break;  // room for the machinery frames dropped later
    std::string name = frame.name();
    if (name.empty()) name = "<unknown>";
    out += std::to_string(i++) + ": " + name + "\n";
    std::string file = frame.source_file();
    if (!file.empty()) out += "      at " + file + ":" + std::to_string(frame.source_line()) + "\n";
  }
  return out;
}

}  // namespace

// Looks up names and allocates, so it is not for signal handlers. Failure gives an empty text,
// from which clean_frames() makes an empty list.
std::string capture_stack_text() {
  try {
    return render_frames(boost::stacktrace::stacktrace());
  } catch (...) {
    return {};
  }
}

std::string stack_text_of(std::span<void* const> addresses) {
  try {
    // Return addresses: one byte back lies inside the call, which may be a function's last
    // instruction (a call that never returns, such as a throw).
    std::vector<boost::stacktrace::frame> frames;
    for (void* a : addresses)
      frames.emplace_back(static_cast<const char*>(a) - 1);
    return render_frames(frames);
  } catch (...) {
    return {};
  }
}

fs::path crash_folder() {
  return logs::log_directory() / "crashes";
}

// Takes only ".json" files, so signal dumps in the same folder are neither loaded as reports nor
// counted against the stored limit. A folder that can't be opened gives an empty list.
std::vector<fs::path> list_dir_sorted(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (const auto& e : it)
    if (e.path().extension() == ".json") out.push_back(e.path());
  // Report names start with their time in seconds, so name order is age order, oldest first, as
  // long as the times have equally many digits.
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  return out;
}

// Cleans its inputs itself, so callers may pass raw text; text already cleaned goes through again.
Report build_report(std::string_view kind, std::string_view thread, std::string_view message,
                    std::string_view location, const std::vector<std::string>& frames,
                    const std::vector<std::string>& recent) {
  Report r;
  r.kind = std::string(kind);
  r.message = clean_report_text(message, kMessageChars);
  r.location = clean_report_text(location, kLocationChars);
  for (std::size_t i = 0; i < frames.size() && i < kMaxFrames; ++i)
    r.frames.push_back(clean_report_text(frames[i], kFrameChars));
  std::vector<std::string> candidates;
  // The subtraction is made only when there are more lines than the limit, because the unsigned
  // result would wrap otherwise.
  const std::size_t first =
      recent.size() > logship::kRecentLimit ? recent.size() - logship::kRecentLimit : 0;
  for (std::size_t i = first; i < recent.size(); ++i)
    candidates.push_back(clean_report_text(recent[i], logship::kRecentChars));
  // Computed from the cleaned fields, so that the user's home folder has no influence on the key.
  r.fingerprint = report_fingerprint(r.kind, r.message, r.location, r.frames);
  r.component = logs::component_name();
  r.version = std::string(device::program_version());
  r.os = std::string(protocol::kOsName);
  r.os_version = device::os_version();
  r.arch = machine();
  r.thread = truncate_chars(lossy_utf8(thread), kThreadChars);
  r.at = now_seconds(*real_clock());
  // Measured while `recent` is still empty: log lines get only what the rest of the report leaves
  // of the budget.
  std::size_t size = write_report_json(r).size();
  std::size_t keep = 0;
  // Goes from the newest line back and stops at the first that doesn't fit. With 1000 bytes used,
  // a budget of 1200 and lines of 96, 46 and 96 bytes, the sum runs 1100, 1150, 1250, so the two
  // newest are kept. The 4 extra bytes allow for the quotes and comma around a line.
  for (std::size_t i = candidates.size(); i-- > 0;) {
    size += candidates[i].size() + 4;
    if (size > kReportBudget) break;
    ++keep;
  }
  // Moves the tail of the list, so the kept lines stay in order, oldest first.
  r.recent.assign(std::make_move_iterator(candidates.end() - static_cast<std::ptrdiff_t>(keep)),
                  std::make_move_iterator(candidates.end()));
  return r;
}

// A null clock means the real one.
CrashStore::CrashStore(fs::path folder, logship::LogShipState& ship,
                       std::shared_ptr<const Clock> clock)
    : folder_(std::move(folder)), ship_(ship), clock_(clock ? std::move(clock) : real_clock()) {}

// Nothing is stored or queued while shipping is off. The lock covers only the bookkeeping; files
// are written after it is released.
void CrashStore::save(Report report) {
  if (!ship_.shipping_on()) return;
  {
    // A failing thread must not wait here: if another thread holds the lock, this report is given
    // up.
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    if (accepted_ >= kReportsPerProcess) return;
    const auto now = clock_->now();
    // The window runs from the last accepted report, as dropped repeats don't renew it. With a
    // window of 60 seconds and repeats at 0, 50 and 61, the second is dropped and the third
    // accepted.
    if (auto it = last_seen_.find(report.fingerprint);
        it != last_seen_.end() && now - it->second < kRepeatWindow)
      return;
    // Counted before the file is written, so a failed write uses up one of the process's reports
    // too.
    ++accepted_;
    last_seen_[report.fingerprint] = now;
  }
  // Stays empty when the write fails; the report is then queued from memory alone.
  std::optional<fs::path> file;
  // The time comes first for sorting by age; process id and fingerprint keep reports of the same
  // second apart.
  const std::string name = std::to_string(report.at) + "-" + report.component + "-" +
                           std::to_string(::getpid()) + "-" + report.fingerprint + ".json";
  const fs::path folder = this->folder();
  const fs::path path = folder / name;
  if (platform::write_file_atomic(path, write_report_json(report))) {
    file = path;
    auto stored = list_dir_sorted(folder);
    // Removes the oldest files until kStoredReports remain, the new one included: with 12 files
    // and a limit of 10, i takes 0 and 1. Adding on the left avoids an unsigned wrap when there
    // are fewer files than the limit.
    for (std::size_t i = 0; i + kStoredReports < stored.size(); ++i) {
      std::error_code ec;
      fs::remove(stored[i], ec);
    }
  }
  ship_.queue_crash_report(std::move(report), std::move(file));
}

// Also cleans up: files that are unreadable, malformed or too old are deleted here, so they aren't
// tried again at the next start.
std::vector<logship::CrashEntry> CrashStore::load_pending() {
  const std::uint64_t now = now_seconds(*clock_);
  std::vector<logship::CrashEntry> kept;
  for (const auto& path : list_dir_sorted(folder())) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    auto report = in ? parse_report(bytes.str()) : fail("unreadable");
    std::error_code ec;
    // The time is read only after a successful parse. The age is added to it, not subtracted from
    // `now`, so a report dated in the future doesn't wrap around and is kept. With a maximum of
    // 100, a report from 900 is removed at 1000 and one from 901 stays.
    if (!report || report->at + kMaxAgeSeconds <= now) {
      fs::remove(path, ec);
      continue;
    }
    kept.push_back({std::move(*report), path});
  }
  return kept;
}

void CrashStore::delete_all() {
  for (const auto& path : list_dir_sorted(folder())) {
    std::error_code ec;
    fs::remove(path, ec);
  }
}

// Clears the count and the repeat window only; stored files stay.
void CrashStore::reset_for_tests() {
  std::lock_guard lock(mu_);
  accepted_ = 0;
  last_seen_.clear();
}

CrashStore& crash_store() {
  // Never destroyed on purpose: a failure during static destruction can still reach the store.
  static CrashStore& store = *new CrashStore({}, logship::ship_state(), real_clock());
  return store;
}

void save_crash_report(Report report) {
  crash_store().save(std::move(report));
}

std::vector<logship::CrashEntry> load_pending_reports() {
  return crash_store().load_pending();
}

void delete_crash_reports() {
  crash_store().delete_all();
}

void on_panic(std::optional<std::string_view> message, std::optional<std::source_location> where,
              std::string_view stack) {
  // Stops recursion: a panic raised on this thread while its report is being built returns at
  // once. Other threads have their own flag.
  thread_local bool running = false;
  if (running) return;
  running = true;
  // Whatever fails while reporting is swallowed, so that the caller sees only the original
  // failure.
  try {
    std::string location;
    if (where)
      location = shorten_source_path(where->file_name()) + ":" + std::to_string(where->line());
    // A caller without a stack gets the one of this call, whose topmost frames clean_frames() then
    // drops as machinery.
    auto frames = clean_frames(stack.empty() ? capture_stack_text() : std::string(stack));
    auto report = build_report("panic", thread_name(), message.value_or("(no message)"), location,
                               frames, logship::ship_state().recent_log_lines());
    save_crash_report(std::move(report));
  } catch (...) {
  }
  // Reached after an exception too, so a later panic on this thread is reported again.
  running = false;
}

Report js_error_report(std::string_view label, std::string_view message, std::string_view stack,
                       std::string_view page, const std::vector<std::string>& recent) {
  const std::string home = home_text();
  const std::optional<std::string_view> home_view =
      home.empty() ? std::nullopt : std::optional<std::string_view>(home);
  // Page texts may carry the host pages' token or other secrets: the diagnostics' scrubbing.
  auto clean = [&](std::string_view t) { return redact_text(scrub_local_urls(t), home_view); };
  // The part before the first "-" stands as the thread: "main-2" gives "main", a label without "-"
  // stays whole.
  const std::string thread(label.substr(0, label.find('-')));
  const std::string msg = clean(message);
  const std::string location = clean(page);
  // Stack texts often repeat the message at the top. Lines that contain it, or that are part of a
  // message of several lines, are skipped below so that frames hold only calls.
  const std::string_view needle = trim_ascii_space(msg);
  std::vector<std::string> frames;
  // Scrubbed like the message, or the two would no longer match where a path or code was replaced.
  // It is a named variable because the lines below are views into it.
  const std::string scrubbed = clean(stack);
  for (auto raw : split_lines(scrubbed)) {
    std::string_view line = trim_ascii_space(raw);
    if (line.empty()) continue;
    if (!needle.empty() && (line.find(needle) != std::string_view::npos ||
                            needle.find(line) != std::string_view::npos))
      continue;
    if (starts_with(line, "at ")) line.remove_prefix(3);
    frames.emplace_back(line);
  }
  return build_report("js", thread, msg, location, frames, recent);
}

void record_js_error(std::string_view label, std::string_view message, std::string_view stack,
                     std::string_view page) {
  save_crash_report(
      js_error_report(label, message, stack, page, logship::ship_state().recent_log_lines()));
}

// --- fatal signals ------------------------------------------------------------------------------

namespace {

// No closing null, so it is copied and compared as 8 bytes and not as a string.
constexpr char kDumpMagic[8] = {'V', 'L', 'M', 'D', 'U', 'M', 'P', '2'};
// Bounds both sides: the handler's stack array, and the count that finish_signal_dumps() accepts
// from a file.
constexpr std::size_t kDumpFrames = 128;

// A dump file: this header, `count` frame addresses of 8 bytes, then the failing process's
// /proc/self/maps, so that frames of every mapped file can be found again.
struct DumpHeader {
  // Written and read back as raw bytes, possibly by another build, so the layout has to stay
  // fixed. The fields add up to 64 bytes without padding; the addresses start right after.
  char magic[8];
  std::uint32_t pid;
  std::int32_t signal;
  char thread[16];
  char version[16];
  std::uint64_t at;
  std::uint32_t count;
  std::uint32_t reserved;
};

// Written once by arm_signal_dump(), read by the handler.
struct DumpSetup {
  char folder[2048] = {};
  char path[2048] = {};
  DumpHeader header{};
  bool armed = false;
};
// In static storage and filled in advance, so the handler needs no allocation to find its paths.
DumpSetup g_dump;

// The component's name is part of the file name, so that a program picks up dumps of its own kind.
std::string dump_prefix() {
  return "signal-" + logs::component_name() + "-";
}

std::string signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGABRT:
      return "SIGABRT";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    default:
      return "signal " + std::to_string(sig);
  }
}

// One line of /proc/<pid>/maps that maps a file.
struct Mapping {
  // The range includes `start` but not `end`; `offset` is where in the file `start` lies.
  std::uint64_t start = 0, end = 0, offset = 0;
  std::string device;
  std::uint64_t inode = 0;
  std::string path;
};

std::vector<Mapping> parse_maps(std::string_view text) {
  std::vector<Mapping> out;
  for (auto line : split_lines(text)) {
    std::istringstream in{std::string(line)};
    std::string range, perms, offset, device;
    Mapping m;
    // A line reads "7f00-7f20 r-xp 00001000 08:01 1234 /usr/lib/libx.so". Inode 0 marks memory
    // without a file, such as the heap or the stack.
    if (!(in >> range >> perms >> offset >> device >> m.inode) || m.inode == 0) continue;
    // The path is read to the end of the line, because it may contain spaces.
    std::string rest;
    std::getline(in, rest);
    std::string_view path = trim_start(rest);
    if (!starts_with(path, "/")) continue;
    const auto dash = range.find('-');
    if (dash == std::string::npos) continue;
    // stoull() throws on text that isn't hexadecimal or doesn't fit; such a line is skipped, not
    // the whole map.
    try {
      m.start = std::stoull(range.substr(0, dash), nullptr, 16);
      m.end = std::stoull(range.substr(dash + 1), nullptr, 16);
      m.offset = std::stoull(offset, nullptr, 16);
    } catch (...) {
      continue;
    }
    m.device = device;
    m.path = std::string(path);
    out.push_back(std::move(m));
  }
  return out;
}

// Reads to the end of the stream instead of asking for the size, which /proc files report as 0. A
// file that can't be opened gives an empty text.
std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string hex_offset(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// The frames of a dump as clean_frames() reads them. An address inside a file that this process
// maps too (same device and inode) is moved to this run's layout and named; any other keeps its
// file's name and the offset into it.
std::string render_dump_frames(const std::vector<std::uint64_t>& addresses,
                               const std::vector<Mapping>& then, const std::vector<Mapping>& now) {
  std::string text;
  std::size_t i = 0;
  for (std::uint64_t a : addresses) {
    auto m = std::find_if(then.begin(), then.end(),
                          [a](const Mapping& x) { return a >= x.start && a < x.end; });
    if (m == then.end()) continue;  // not code of a mapped file
    // For an address 0x7f1230 in a mapping that starts at 0x7f1000 with offset 0x2000, this gives
    // 0x2230, a value that doesn't depend on where the file was loaded.
    const std::uint64_t file_offset = a - m->start + m->offset;
    const std::string file = fs::path(m->path).filename().string();
    const bool own = m->path == then.front().path;  // the program maps first
    std::string name, source;
    // An empty `now` turns naming off: each frame then falls back to its file name and offset.
    auto here = std::find_if(now.begin(), now.end(), [&](const Mapping& x) {
      return x.device == m->device && x.inode == m->inode && file_offset >= x.offset &&
             file_offset < x.offset + (x.end - x.start);
    });
    if (here != now.end()) {
      // Continues the example: if this run maps offset 0x2000 at 0x551000, file offset 0x2230 is
      // looked up at 0x551230.
      boost::stacktrace::frame f(reinterpret_cast<boost::stacktrace::frame::native_frame_ptr_t>(
          here->start + (file_offset - here->offset)));
      name = f.name();
      if (own) {
        std::string src = f.source_file();
        if (!src.empty()) source = src + ":" + std::to_string(f.source_line());
      }
    }
    if (name.empty()) {
      // Gives for instance "libx.so+0x2230", which can be resolved later with the matching file.
      name = file + "+" + hex_offset(file_offset);
    } else if (!own) {
      name += " in " + file;
    }
    text += std::to_string(i++) + ": " + name + "\n";
    if (!source.empty()) text += "      at " + source + "\n";
  }
  return text;
}

}  // namespace

// Does beforehand what the handler may not do: allocate, build paths and read the version.
void arm_signal_dump() {
  (void)logship::ship_state();  // created here, never in the handler
  // The first unwind may load the unwinder's library: done here, not in the handler.
  void* warm[4];
  (void)boost::stacktrace::safe_dump_to(0, warm, sizeof warm);
  const fs::path folder = crash_folder();
  const fs::path path = folder / (dump_prefix() + std::to_string(::getpid()) + ".dump");
  // A path that doesn't fit leaves the dump unarmed; a shortened one would point to some other
  // file.
  if (folder.native().size() >= sizeof g_dump.folder || path.native().size() >= sizeof g_dump.path)
    return;
  std::memcpy(g_dump.folder, folder.c_str(), folder.native().size() + 1);
  std::memcpy(g_dump.path, path.c_str(), path.native().size() + 1);
  DumpHeader& h = g_dump.header;
  std::memcpy(h.magic, kDumpMagic, sizeof h.magic);
  h.pid = static_cast<std::uint32_t>(::getpid());
  const auto version = device::program_version();
  // Copies at most 15 bytes; the header started out zeroed, so a closing null remains.
  std::memcpy(h.version, version.data(), std::min(version.size(), sizeof h.version - 1));
  // Set last, when paths and header are complete, because write_signal_dump() tests it first.
  g_dump.armed = true;
}

// Only async-signal-safe calls: no allocation, no locks, no formatting.
void write_signal_dump(int signal) noexcept {
  if (!g_dump.armed || !logship::ship_state().shipping_on()) return;
  // One slot more than kDumpFrames, for the closing null entry.
  void* frames[kDumpFrames + 1] = {};
  // The count includes the closing null entry.
  const std::size_t stored = boost::stacktrace::safe_dump_to(0, frames, sizeof frames);
  // Guards the subtraction: a failed unwind stores 0 entries, and 0 - 1 would wrap to a huge
  // count.
  const std::size_t n = stored > 0 ? stored - 1 : 0;
  DumpHeader h = g_dump.header;
  h.signal = signal;
  ::prctl(PR_GET_NAME, h.thread, 0, 0, 0);
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  h.at = ts.tv_sec > 0 ? static_cast<std::uint64_t>(ts.tv_sec) : 0;
  h.count = static_cast<std::uint32_t>(n);
  ::mkdir(g_dump.folder, 0700);
  // O_TRUNC replaces an old dump of a reused process id, O_NOFOLLOW refuses a symbolic link as the
  // file, and mode 0600 limits it to this user.
  int fd = ::open(g_dump.path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  (void)!::write(fd, &h, sizeof h);
  (void)!::write(fd, frames, n * sizeof(void*));
  // Addresses mean nothing in another run without this map, as libraries are loaded elsewhere each
  // time. If it can't be opened, the dump keeps header and addresses only.
  int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps >= 0) {
    // A small buffer on the stack, since the handler can't allocate; the map is copied piece by
    // piece until its end or a short write.
    char buf[4096];
    for (ssize_t got; (got = ::read(maps, buf, sizeof buf)) > 0;)
      if (::write(fd, buf, static_cast<std::size_t>(got)) != got) break;
    ::close(maps);
  }
  ::close(fd);
}

void finish_signal_dumps() {
  const fs::path folder = crash_folder();
  const std::string prefix = dump_prefix();
  std::error_code ec;
  std::vector<fs::path> dumps;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (starts_with(name, prefix) && e.path().extension() == ".dump") dumps.push_back(e.path());
  }
  std::sort(dumps.begin(), dumps.end());
  const auto version = device::program_version();
  // This process's own map is the same for each dump, so it is read once, and only when there is a
  // dump.
  const auto now =
      dumps.empty() ? std::vector<Mapping>{} : parse_maps(read_whole("/proc/self/maps"));
  for (const auto& path : dumps) {
    const std::string bytes = read_whole(path);
    DumpHeader h{};
    if (bytes.size() >= sizeof h) std::memcpy(&h, bytes.data(), sizeof h);
    // With 3 frames the map starts at byte 64 + 3 * 8 = 88.
    const std::size_t frames_end = sizeof h + std::size_t{h.count} * sizeof(std::uint64_t);
    // A dump may be cut short or not be one at all, so size, magic and count are checked before
    // memory is reserved or addresses are copied.
    if (bytes.size() >= sizeof h && std::memcmp(h.magic, kDumpMagic, sizeof kDumpMagic) == 0 &&
        h.count <= kDumpFrames && bytes.size() >= frames_end) {
      std::vector<std::uint64_t> addresses(h.count);
      std::memcpy(addresses.data(), bytes.data() + sizeof h,
                  addresses.size() * sizeof(std::uint64_t));
      // Frames are named only for the same version; others keep file names and offsets.
      const bool same_version =
          std::string_view(h.version, strnlen(h.version, sizeof h.version)) == version;
      const auto then = parse_maps(std::string_view(bytes).substr(frames_end));
      const std::string text =
          render_dump_frames(addresses, then, same_version ? now : std::vector<Mapping>{});
      // strnlen() stops at 16 bytes, in case a damaged header has no closing null.
      std::string thread(h.thread, strnlen(h.thread, sizeof h.thread));
      const std::string message = "fatal signal " + signal_name(h.signal);
      // No recent log lines are passed: those in memory belong to this run, not to the one that
      // failed.
      auto report = build_report("panic", thread.empty() ? "unnamed" : thread, message, "",
                                 clean_frames(text), {});
      // build_report() stamped the current time; the time of the failure replaces it before
      // saving, since the file name and the age limit depend on it.
      report.at = h.at;
      save_crash_report(std::move(report));
      log::error("agent::logs", "panic: {} (the last run, pid {})", message, h.pid);
    }
    // Removed whether or not a report came of it, so a damaged dump isn't read again at each
    // start.
    fs::remove(path, ec);
  }
}

}  // namespace velmora::telemetry::crash

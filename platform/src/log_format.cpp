#include <cstdlib>
#include <iterator>

#include "platform/log_setup.hpp"

namespace velmora::log {
namespace {

using namespace std::chrono;

void append_time(std::string& out, system_clock::time_point t) {
  auto us = floor<microseconds>(t);
  auto day = floor<days>(us);
  year_month_day ymd{day};
  hh_mm_ss hms{us - day};
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                 static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                 static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                 hms.seconds().count(), hms.subseconds().count());
}

// A text value in its debug form: quoted, with quotes, backslashes and control characters escaped.
void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Trace:
      return "\x1b[35m";
  }
  return "";
}

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return " WARN";
    case Level::Info:
      return " INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "?????";
}

std::string format_time(system_clock::time_point t) {
  std::string out;
  append_time(out, t);
  return out;
}

std::string format_line(const Event& e, bool colour) {
  std::string out;
  out.reserve(48 + e.target.size() + e.message.size() + e.fields.size() * 16);
  append_time(out, e.time);
  out += ' ';
  if (colour) out += level_colour(e.level);
  out += level_name(e.level);
  if (colour) out += kReset;
  out += ' ';
  if (colour) out += kDim;
  out += e.target;
  out += ':';
  if (colour) out += kReset;
  out += ' ';
  out += e.message;
  for (const auto& f : e.fields) {
    out += ' ';
    out += f.key;
    out += '=';
    if (f.text) {
      append_quoted(out, f.value);
    } else {
      out += f.value;
    }
  }
  out += '\n';
  return out;
}

std::string daily_file_name(std::string_view log_name, system_clock::time_point t) {
  year_month_day ymd{floor<days>(t)};
  return fmt::format("{}.log.{:04}-{:02}-{:02}", log_name, static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

bool console_colour() noexcept {
  const char* v = std::getenv("NO_COLOR");
  return v == nullptr || *v == '\0';
}

}  // namespace velmora::log

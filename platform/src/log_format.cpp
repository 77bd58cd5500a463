#include <cstdlib>
#include <iterator>

#include "platform/log_setup.hpp"

namespace velmora::log {
namespace {

using namespace std::chrono;

// Writes `value` as `width` decimal digits ending before `end`.
void put_digits(char* end, unsigned long value, int width) {
  for (int i = 0; i < width; ++i) {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

void append_time(std::string& out, system_clock::time_point t) {
  auto us = floor<microseconds>(t);
  auto day = floor<days>(us);
  year_month_day ymd{day};
  hh_mm_ss hms{us - day};
  char buf[] = "0000-00-00T00:00:00.000000Z";
  put_digits(buf + 4, static_cast<unsigned long>(static_cast<int>(ymd.year())), 4);
  put_digits(buf + 7, static_cast<unsigned>(ymd.month()), 2);
  put_digits(buf + 10, static_cast<unsigned>(ymd.day()), 2);
  put_digits(buf + 13, static_cast<unsigned long>(hms.hours().count()), 2);
  put_digits(buf + 16, static_cast<unsigned long>(hms.minutes().count()), 2);
  put_digits(buf + 19, static_cast<unsigned long>(hms.seconds().count()), 2);
  put_digits(buf + 26, static_cast<unsigned long>(hms.subseconds().count()), 6);
  out.append(buf, sizeof buf - 1);
}

// Appends `s` with control characters escaped, so outside text can never start a line of its
// own; with `quoting`, quotes and backslashes are escaped too (the debug form of text values).
void append_escaped(std::string& out, std::string_view s, bool quoting) {
  for (char c : s) {
    switch (c) {
      case '"':
      case '\\':
        if (quoting) out += '\\';
        out += c;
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
}

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  append_escaped(out, s, true);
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
  format_line_to(out, e, colour);
  return out;
}

void format_line_to(std::string& out, const Event& e, bool colour) {
  out.reserve(out.size() + 48 + e.target.size() + e.message.size() + e.fields.size() * 16);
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
  append_escaped(out, e.message, false);
  for (const auto& f : e.fields) {
    out += ' ';
    out += f.key;
    out += '=';
    if (f.text) {
      append_quoted(out, f.value);
    } else {
      append_escaped(out, f.value, false);
    }
  }
  out += '\n';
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

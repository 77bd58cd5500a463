/*
 * Text rules for saving: making a proposed name usable, numbering it when taken, comparing folders
 * and reading a save id. The functions keep no state and touch no file system, so two folder paths
 * are compared only as text. Cleaning a name works on decoded characters but copies the original
 * bytes, which lets names that are not UTF-8 survive.
 */
#include "host-app/save/names.hpp"

#include <array>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace velmora::host::save {
namespace {

constexpr std::string_view kReserved = "\"*:<>?|";

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

// Leading white space that the rule trims; the white-space controls are '_' by then.
bool is_leading_space(char32_t c) {
  return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Only `a` is lowered, so `b` must already be lower case.
bool iequals(std::string_view a, std::string_view b) {
  return ascii_lower(a) == b;
}

bool is_device_stem(std::string_view stem) {
  static constexpr std::array<std::string_view, 4> kNames = {"con", "prn", "aux", "nul"};
  for (std::string_view n : kNames) {
    if (iequals(stem, n)) return true;
  }
  // The size test guards stem[3]; "com1" goes on to match, while "com" and "com10" do not.
  if (stem.size() != 4 || stem[3] < '0' || stem[3] > '9') return false;
  return iequals(stem.substr(0, 3), "com") || iequals(stem.substr(0, 3), "lpt");
}

}  // namespace

std::string sanitize_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    Utf8Scalar s = decode_utf8(name, i);
    // The range test comes before the cast: U+013A cut to one byte would be 0x3A and pass for ':'.
    bool reserved = s.value < 0x80 && kReserved.find(static_cast<char>(s.value)) != kReserved.npos;
    // A byte that is not UTF-8 decodes as one byte of U+FFFD and is kept as it is.
    if (is_control(s.value) || reserved) {
      out += '_';
    } else {
      out.append(name.substr(i, s.size));
    }
    i += s.size;
  }
  return out;
}

// For example, "C:\tmp\con.txt. " is cut to "con.txt. ", trimmed to "con.txt" and, as its stem is
// a device name, becomes "_con.txt".
std::string safe_file_name(std::string_view proposed) {
  std::size_t cut = proposed.find_last_of("/\\");
  std::string name =
      sanitize_file_name(cut == std::string_view::npos ? proposed : proposed.substr(cut + 1));
  // Both are single ASCII bytes, so popping byte by byte cannot split a character. A name such as
  // ".." ends empty here.
  while (!name.empty() && (name.back() == '.' || name.back() == ' '))
    name.pop_back();
  std::size_t start = 0;
  while (start < name.size()) {
    Utf8Scalar s = decode_utf8(name, start);
    if (!is_leading_space(s.value)) break;
    start += s.size;
  }
  name.erase(0, start);
  if (name.empty()) return "download";
  if (is_device_stem(std::string_view(name).substr(0, name.find('.')))) name.insert(0, 1, '_');
  return name;
}

std::string candidate_name(std::string_view name, std::uint64_t n) {
  if (n == 0) return std::string(name);
  std::size_t dot = name.rfind('.');
  // So "a.tar.gz" with 2 gives "a.tar (2).gz", and ".bashrc" with 1 gives ".bashrc (1)".
  if (dot == std::string_view::npos || dot == 0) return fmt::format("{} ({})", name, n);
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

namespace {

// The parts are views into the path given, which must outlive them.
struct Components {
  bool rooted = false;
  std::vector<std::string_view> parts;
};

// "/a//b/" gives rooted with a and b, and "a/./b" gives a and b. A ".." stays an ordinary part, so
// "/a/../b" differs from "/b".
Components components(std::string_view path) {
  Components c;
  c.rooted = !path.empty() && is_separator(path.front());
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && is_separator(path[i]))
      ++i;
    std::size_t j = i;
    while (j < path.size() && !is_separator(path[j]))
      ++j;
    std::string_view part = path.substr(i, j - i);
    // "." inside a path names the same folder; a leading one is kept as written.
    if (!part.empty() && !(part == "." && (c.rooted || !c.parts.empty()))) c.parts.push_back(part);
    i = j;
  }
  return c;
}

}  // namespace

bool same_folder(std::string_view a, std::string_view b) {
  Components x = components(a);
  Components y = components(b);
  // The root flag keeps "/a" apart from "a", whose parts are equal.
  return x.rooted == y.rooted && x.parts == y.parts;
}

std::optional<std::uint64_t> parse_save_id(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // Catches overflow: 18446744073709551615 is accepted, one more is not.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

}  // namespace velmora::host::save

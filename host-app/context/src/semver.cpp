#include "host-app/context/semver.hpp"

#include <charconv>
#include <tuple>
#include <vector>

namespace velmora::host {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    auto dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// Every identifier is non-empty [0-9A-Za-z-]; pre-release numbers have no leading zero.
bool valid_identifiers(std::string_view s, bool numbers_strict) {
  for (auto id : split_dots(s)) {
    if (id.empty()) return false;
    for (char c : id) {
      bool ok =
          (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    if (numbers_strict && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  auto xs = split_dots(a), ys = split_dots(b);
  for (std::size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
    bool xn = all_digits(xs[i]), yn = all_digits(ys[i]);
    if (xn && yn) {
      // Numbers without leading zeros: the longer is the larger.
      auto x = xs[i].substr(std::min(xs[i].find_first_not_of('0'), xs[i].size() - 1));
      auto y = ys[i].substr(std::min(ys[i].find_first_not_of('0'), ys[i].size() - 1));
      if (x.size() != y.size()) return x.size() <=> y.size();
      if (auto c = x.compare(y); c != 0) return c <=> 0;
    } else if (xn != yn) {
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = xs[i].compare(ys[i]); c != 0) {
      return c <=> 0;
    }
  }
  return xs.size() <=> ys.size();
}

}  // namespace

std::strong_ordering Semver::operator<=>(const Semver& o) const {
  if (auto c = std::tie(major, minor, patch) <=> std::tie(o.major, o.minor, o.patch); c != 0)
    return c;
  if (pre.empty() != o.pre.empty())
    return pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_identifiers(pre, o.pre); !pre.empty() && c != 0) return c;
  if (build.empty() != o.build.empty())
    return build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  if (build.empty()) return std::strong_ordering::equal;
  return compare_identifiers(build, o.build);
}

std::string Semver::text() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::optional<Semver> parse_semver(std::string_view text) {
  Semver v;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
    if (!valid_identifiers(v.build, false)) return std::nullopt;
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
    if (!valid_identifiers(v.pre, true)) return std::nullopt;
  }
  auto core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  auto a = number(core[0]), b = number(core[1]), c = number(core[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

}  // namespace velmora::host

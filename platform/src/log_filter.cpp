#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "base/ascii.hpp"
#include "platform/log_setup.hpp"

namespace velmora::log {
namespace {

std::optional<std::uint8_t> parse_level(std::string_view s) {
  static constexpr std::string_view names[] = {"off", "error", "warn", "info", "debug", "trace"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    if (std::ranges::equal(s, names[i], [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      return static_cast<std::uint8_t>(i);
    }
  }
  return std::nullopt;
}

bool valid_target(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' ||
           c == '.';
  });
}

// Whether `target` is `prefix` or a target below it.
bool covers(std::string_view prefix, std::string_view target) {
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

}  // namespace

Filter Filter::defaults() {
  Filter f;
  f.default_ = static_cast<std::uint8_t>(Level::Info);
  for (auto t : {kTargetDtls, kTargetSctp, kTargetIce}) {
    f.targets_.push_back({std::string(t), static_cast<std::uint8_t>(Level::Error)});
  }
  f.finish();
  return f;
}

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  bool any = false;
  while (true) {
    auto comma = text.find(',');
    auto piece = trim_ascii_space(text.substr(0, comma));
    if (!piece.empty()) {
      auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(piece);
        if (!level) return std::nullopt;
        f.default_ = *level;
      } else {
        auto target = trim_ascii_space(piece.substr(0, eq));
        auto level = parse_level(trim_ascii_space(piece.substr(eq + 1)));
        if (!valid_target(target) || !level) return std::nullopt;
        std::erase_if(f.targets_, [&](const Directive& d) { return d.target == target; });
        f.targets_.push_back({std::string(target), *level});
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  f.finish();
  return f;
}

Filter Filter::from_env() {
  if (const char* v = std::getenv(kFilterEnv)) {
    if (auto f = parse(v)) return std::move(*f);
  }
  return defaults();
}

void Filter::finish() {
  std::ranges::stable_sort(targets_, std::ranges::greater{},
                           [](const Directive& d) { return d.target.size(); });
  max_ = default_;
  for (const auto& d : targets_)
    max_ = std::max(max_, d.level);
}

bool Filter::allows(Level level, std::string_view target) const noexcept {
  auto l = static_cast<std::uint8_t>(level);
  if (l > max_) return false;
  for (const auto& d : targets_) {
    if (covers(d.target, target)) return l <= d.level;
  }
  return l <= default_;
}

}  // namespace velmora::log

// A PCRE2 expression compiled once with UTF and UCP (Unicode-aware classes, case folding and word
// boundaries); subjects that are not UTF-8 never fail, their bad bytes just never match.
#pragma once

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace velmora::telemetry {

struct CodeFree {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchFree {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};

class Pattern {
 public:
  explicit Pattern(std::string_view text) {
    int err = 0;
    PCRE2_SIZE at = 0;
    code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                              PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &at, nullptr));
    // The expressions are fixed in the code: a failure is a fault of the program.
    if (!code_) {
      fmt::print(stderr, "bad regular expression {} at {}\n", text, at);
      std::abort();
    }
    pcre2_jit_compile(code_.get(), PCRE2_JIT_COMPLETE);  // without JIT it is interpreted
  }

  // The first match in `text`, or none.
  std::optional<std::string_view> first_match(std::string_view text) const {
    auto md = match_data();
    int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                         md.get(), nullptr);
    if (rc < 0) return std::nullopt;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    return text.substr(ov[0], ov[1] - ov[0]);
  }

  // Every non-overlapping match, left to right, replaced by `replace` of the match and its first
  // group (empty when the expression has none).
  std::string replace_all(std::string_view text,
                          const std::function<std::string(std::string_view match,
                                                          std::string_view group)>& replace) const {
    auto md = match_data();
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    std::string out;
    std::size_t copied = 0, from = 0;
    while (from <= text.size()) {
      int rc = pcre2_match(code_.get(), subject, text.size(), from, 0, md.get(), nullptr);
      if (rc < 0) break;  // no further match (or a matching limit: the rest stays)
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
      const std::size_t start = ov[0], end = ov[1];
      std::string_view group;
      if (rc >= 2 && ov[2] != PCRE2_UNSET) group = text.substr(ov[2], ov[3] - ov[2]);
      out.append(text, copied, start - copied);
      out += replace(text.substr(start, end - start), group);
      copied = end;
      if (end == start) {
        // None of the expressions matches empty text; step on all the same.
        if (end == text.size()) break;
        out += text[end];
        copied = end + 1;
      }
      from = copied;
    }
    out.append(text, copied);
    return out;
  }

 private:
  std::unique_ptr<pcre2_match_data, MatchFree> match_data() const {
    std::unique_ptr<pcre2_match_data, MatchFree> md(
        pcre2_match_data_create_from_pattern(code_.get(), nullptr));
    if (!md) throw std::bad_alloc();
    return md;
  }

  std::unique_ptr<pcre2_code, CodeFree> code_;
};

}  // namespace velmora::telemetry

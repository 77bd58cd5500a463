// The project's one error type: a message with a chain of causes.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace velmora {

class Error {
 public:
  explicit Error(std::string what) : what_(std::move(what)) {}
  Error(std::string what, Error cause)
      : what_(std::move(what)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // The outermost message only.
  const std::string& what() const noexcept { return what_; }
  // The next error in the chain, or null.
  const Error* cause() const noexcept { return cause_.get(); }
  // The innermost error of the chain.
  const Error& root() const noexcept {
    const Error* e = this;
    while (e->cause_)
      e = e->cause_.get();
    return *e;
  }

  // "what: cause: cause", the whole chain.
  std::string full() const {
    std::string out = what_;
    for (const Error* c = cause_.get(); c; c = c->cause_.get()) {
      out += ": ";
      out += c->what_;
    }
    return out;
  }

  // Wraps this error as the cause of a new one.
  Error context(std::string what) && { return Error(std::move(what), std::move(*this)); }
  Error context(std::string what) const& { return Error(std::move(what), *this); }

 private:
  std::string what_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string what) {
  return std::unexpected(Error(std::move(what)));
}

template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// Adds a context message to the error of a failed result.
template <class T>
Result<T> with_context(Result<T> r, std::string_view what) {
  if (r) return r;
  return std::unexpected(std::move(r.error()).context(std::string(what)));
}

}  // namespace velmora

// "{}" prints the outermost message, "{:#}" the whole chain.
template <>
struct fmt::formatter<velmora::Error> {
  bool alternate = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    return it;
  }
  template <class Ctx>
  auto format(const velmora::Error& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", alternate ? e.full() : e.what());
  }
};

#include "platform/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/log_setup.hpp"
#include "platform/os.hpp"

namespace velmora::log {
namespace {

// The installed chain: filter, then the shipping hook, then the line writer.
struct Chain {
  Filter filter;
  ShipHook ship = nullptr;
  std::shared_ptr<AsyncWriter> writer;
  int fd = STDOUT_FILENO;  // without a writer
  bool colour = false;
};

// Set once by install() and never freed: the facility lives until the process ends.
std::atomic<const Chain*> g_chain{nullptr};

// Before set-up: the default filter, plain lines on standard error.
const Chain& fallback() {
  // Never destroyed, so that threads still logging while the process exits find it.
  static const Chain& chain =
      *new Chain{Filter::defaults(), nullptr, nullptr, STDERR_FILENO, false};
  return chain;
}

const Chain& current() noexcept {
  const Chain* c = g_chain.load(std::memory_order_acquire);
  return c ? *c : fallback();
}

}  // namespace

bool enabled(Level level, std::string_view target) noexcept {
  return current().filter.allows(level, target);
}

void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields) {
  const Chain& chain = current();
  if (!chain.filter.allows(level, target)) return;
  Event ev{level, target, message, fields, std::chrono::system_clock::now()};
  if (chain.ship) chain.ship(ev);
  thread_local std::string line;
  line.clear();
  format_line_to(line, ev, chain.writer ? false : chain.colour);
  if (chain.writer) {
    chain.writer->push(line);
  } else {
    platform::write_all(chain.fd, line);
  }
}

Status install(Setup setup) {
  auto* chain = new Chain{std::move(setup.filter), setup.ship, std::move(setup.writer),
                          STDOUT_FILENO, setup.colour};
  const Chain* expected = nullptr;
  if (!g_chain.compare_exchange_strong(expected, chain, std::memory_order_acq_rel)) {
    delete chain;
    return fail("the log facility is installed already");
  }
  return {};
}

std::optional<std::uint64_t> Repeats::pass(TimePoint now) {
  std::lock_guard lock(mutex_);
  if (last_ && now - *last_ < interval_) {
    ++held_;
    return std::nullopt;
  }
  last_ = now;
  return std::exchange(held_, 0);
}

void reset_for_tests() noexcept {
  g_chain.store(nullptr, std::memory_order_release);
}

void drain(std::chrono::milliseconds limit) noexcept {
  const Chain* c = g_chain.load(std::memory_order_acquire);
  if (c && c->writer) c->writer->wait_written(limit);
}

}  // namespace velmora::log

// Work a loop never waits on: a blocking job whose outcome comes back as a message on the
// loop's own queue, and an answer awaited for a bounded time.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"

namespace velmora::runtime {

// Runs `f` on `pool` from a task of its own on `ex`; what run_blocking gives for it, made a
// message by `wrap` (which may move from it), is sent on `done`, waiting for room if need be
// (dropped only once the receiver is gone).
template <class F, class T, class Wrap>
void start_job(Executor ex, asio::thread_pool& pool, F f, Sender<T> done, Wrap wrap,
               std::string name) {
  auto make = [pool = &pool, f = std::move(f), done = std::move(done), wrap = std::move(wrap),
               name]() mutable -> Task<void> {
    auto op = run_blocking(*pool, std::move(f), name);
    auto result = co_await std::move(op);
    T message = wrap(result);
    auto sent = done.send(std::move(message));
    (void)co_await std::move(sent);
  };
  spawn_detached(std::move(ex), std::move(make), std::move(name));
}

enum class NoAnswer : std::uint8_t { TimedOut, Closed };

// The first value on `rx`, awaited until `wait` has passed on `clock`; Closed when every sender
// went without one.
template <class T>
Task<std::expected<T, NoAnswer>> answer_within(Executor ex, Clock& clock, Receiver<T>& rx,
                                               Clock::duration wait) {
  Recv<T> answer(rx);
  Timer deadline(std::move(ex), clock);
  deadline.set(clock.now() + wait);
  Selector select;
  Source* ready = co_await select(answer, deadline);
  if (ready == &deadline) co_return std::unexpected(NoAnswer::TimedOut);
  if (!answer.value) co_return std::unexpected(NoAnswer::Closed);
  co_return std::move(*answer.value);
}

}  // namespace velmora::runtime

// The GTK main context from other threads: GTK is used on the main thread only, and every other
// thread reaches it through these two calls.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace velmora::host::shell {

// Queues `f` on the default main context; it runs on the thread that iterates that context.
void post_to_main(std::function<void()> f);

// Whether the caller is the thread that runs the default main context now.
bool on_main_thread();

inline constexpr std::chrono::milliseconds kMainThreadWait{10000};

// Runs `f` on the main context and waits for its answer; none when the main loop did not run it
// within `limit` (it may still run later, on its own copy). On the main thread `f` runs at once.
template <class F, class R = std::invoke_result_t<F>>
requires(!std::is_void_v<R>) std::optional<R> run_on_main(
    F f, std::chrono::milliseconds limit = kMainThreadWait) {
  if (on_main_thread()) return f();
  auto promise = std::make_shared<std::promise<R>>();
  auto answer = promise->get_future();
  post_to_main([promise, f = std::move(f)]() mutable { promise->set_value(f()); });
  if (answer.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

}  // namespace velmora::host::shell

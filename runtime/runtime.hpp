// The agent's async runtime: one io_context on a few threads, strands for actors, and small
// thread pools for blocking work awaited from coroutines, one per kind of work, so one kind
// cannot starve another. Nothing waits on the network on a pool.
//
// Coroutines under GCC 12 (tests/coroutine_shapes_test.cpp holds each shape): temporaries in an
// awaited full-expression, a direct `co_await f(g(), T{...})` and values declared in a loop's
// condition are destroyed once, as they should be. Two shapes are miscompiled, and code across
// the program avoids them:
// - a braced aggregate with members that have destructors (`f(Pair{a, b})`, lambda captures by
//   value alike) built inside a full-expression that awaits: its members are destroyed twice
//   (GCC bug 99576, mended in GCC 13). Name the aggregate in a statement of its own first.
// - an if or while whose condition expression awaits (`if (co_await f() == x) g();`): the
//   coroutine crashes on resumption. Take the result in a statement of its own first; a declared
//   condition (`while (auto v = co_await f())`) is compiled right.
#pragma once

#include <boost/version.hpp>
static_assert(BOOST_VERSION >= 108100, "Boost 1.81 is required");

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"

namespace velmora::runtime {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;

class Runtime {
 public:
  static constexpr unsigned kDefaultLogindThreads = 2;
  static constexpr unsigned kDefaultSystemThreads = 2;

  // `threads` run the io_context; `blocking_threads` serve the agent's own blocking work (state
  // files, the web-page folder, audit files, key derivations), `file_threads` the viewers' file
  // transfers, `logind_threads` the calls to logind and the screen saver, `system_threads` the
  // system facts and device jobs (disks, printers, programs, logs, the diagnostics bundle); one
  // more thread gathers the facts of the status report.
  explicit Runtime(unsigned threads = 4, unsigned blocking_threads = 8, unsigned file_threads = 4,
                   unsigned logind_threads = kDefaultLogindThreads,
                   unsigned system_threads = kDefaultSystemThreads);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops the io_context and the pools and joins their threads.
  ~Runtime();

  asio::io_context& context() { return io_; }
  Executor executor() { return io_.get_executor(); }
  // A new strand: the executor of one actor, whose handlers never run concurrently.
  Executor make_strand() { return asio::make_strand(io_); }
  asio::thread_pool& blocking_pool() { return *pool_; }
  // The same pool for holders that may outlive the runtime: once the runtime is gone the pool
  // is stopped and joined, and work posted to it is dropped, never run on a destroyed pool.
  std::shared_ptr<asio::thread_pool> shared_blocking_pool() { return pool_; }
  // The pool of the viewers' file-system work (listings, uploads, downloads, fetches): a busy
  // transfer never holds up the host API's routes.
  asio::thread_pool& file_pool() { return *file_pool_; }
  // The pool of D-Bus calls to logind and the screen saver (lock, restart, sessions): a logind
  // that does not answer holds these threads only.
  asio::thread_pool& logind_pool() { return *logind_pool_; }
  // The pool of system facts and device jobs, which read /proc and /sys, open serial ports and
  // start programs.
  asio::thread_pool& system_pool() { return *system_pool_; }
  // One thread for the system facts of the signalling connection's status report, which a busy
  // device job never holds up.
  asio::thread_pool& report_pool() { return *report_pool_; }

  void stop();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<asio::thread_pool> pool_;
  std::shared_ptr<asio::thread_pool> file_pool_;
  std::shared_ptr<asio::thread_pool> logind_pool_;
  std::shared_ptr<asio::thread_pool> system_pool_;
  std::shared_ptr<asio::thread_pool> report_pool_;
  std::vector<std::thread> threads_;
};

namespace detail {
// Logs the exception a detached task ended with ("task panicked").
void log_task_end(const std::string& name, std::exception_ptr e);
}  // namespace detail

// Starts a detached task; when it ends with an exception, that is logged and only the task ends.
void spawn_detached(Executor ex, Task<void> task, std::string name);

// The same for a function that makes the task; the function object lives as long as the task,
// so a lambda's captures stay valid.
template <class F>
requires std::is_invocable_r_v<Task<void>, F>
void spawn_detached(Executor ex, F&& make_task, std::string name) {
  asio::co_spawn(std::move(ex), std::forward<F>(make_task),
                 [name = std::move(name)](std::exception_ptr e) { detail::log_task_end(name, e); });
}

// Runs `task` on `ex` (typically a new strand) and awaits its result on the caller's executor.
template <class T>
Task<T> run_on(Executor ex, Task<T> task) {
  auto op = asio::co_spawn(std::move(ex), std::move(task), asio::use_awaitable);
  co_return co_await std::move(op);
}

// Runs `f` on the blocking pool and awaits its result on the caller's executor. An exception
// thrown by `f` becomes the error "{name} failed: {what}". The exception is caught and turned into
// text on the pool's thread, so no exception object is shared between threads.
template <class F>
Task<Result<std::invoke_result_t<F>>> run_blocking(asio::thread_pool& pool, F f,
                                                   std::string_view name = "blocking job") {
  using R = std::invoke_result_t<F>;
  struct Outcome {
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
    std::string error;
  };
  auto out = std::make_shared<Outcome>();
  auto job = [f = std::move(f), out]() mutable -> Task<void> {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        out->value = true;
      } else {
        out->value.emplace(f());
      }
    } catch (const std::exception& e) {
      out->error = e.what();
    } catch (...) {
      out->error = "unknown exception";
    }
    co_return;
  };
  auto op = asio::co_spawn(pool, std::move(job), asio::use_awaitable);
  co_await std::move(op);
  if (!out->value) co_return fail("{} failed: {}", name, out->error);
  if constexpr (std::is_void_v<R>)
    co_return Result<R>{};
  else
    co_return std::move(*out->value);
}

}  // namespace velmora::runtime

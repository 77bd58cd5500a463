/*
 * Runs an io context on a fixed set of threads beside separate thread pools, and tears them all
 * down together. The constructor starts the threads; the destructor stops everything before it
 * joins. A detached task ends in a handler that logs what it threw.
 */
#include "runtime/runtime.hpp"

#include "platform/log.hpp"

namespace velmora::runtime {

Runtime::Runtime(unsigned threads, unsigned blocking_threads, unsigned file_threads,
                 unsigned logind_threads, unsigned system_threads)
    : io_(static_cast<int>(threads)),
      work_(io_.get_executor()),
      pool_(std::make_shared<asio::thread_pool>(blocking_threads)),
      file_pool_(std::make_shared<asio::thread_pool>(file_threads)),
      logind_pool_(std::make_shared<asio::thread_pool>(logind_threads)),
      system_pool_(std::make_shared<asio::thread_pool>(system_threads)),
      report_pool_(std::make_shared<asio::thread_pool>(1)) {
  // Started in the body, once work_ holds the context busy: run() would otherwise return at once
  // for want of work.
  for (unsigned i = 0; i < threads; ++i)
    threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  stop();
  for (auto& t : threads_)
    t.join();
  for (auto* p : {&pool_, &file_pool_, &logind_pool_, &system_pool_, &report_pool_})
    (*p)->join();
}

void Runtime::stop() {
  work_.reset();
  // This makes run() return though tasks are still parked; without it the destructor's joins could
  // wait for ever.
  io_.stop();
  for (auto* p : {&pool_, &file_pool_, &logind_pool_, &system_pool_, &report_pool_})
    (*p)->stop();
}

void detail::log_task_end(const std::string& name, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    log::error("agent", "task {} panicked: {}", name, x.what());
  } catch (...) {
    log::error("agent", "task {} panicked", name);
  }
}

void spawn_detached(Executor ex, Task<void> task, std::string name) {
  asio::co_spawn(std::move(ex), std::move(task),
                 [name = std::move(name)](std::exception_ptr e) { detail::log_task_end(name, e); });
}

}  // namespace velmora::runtime

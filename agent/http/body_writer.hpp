// A response body written off the io thread: the pieces go through a bounded queue to a writer
// that runs them in order on a blocking pool; while the queue is full the transfer pauses
// (ResponseHandlers::full and room), and it goes on as the writer catches up.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "agent/http/client.hpp"
#include "base/error.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"

namespace velmora::http {

class BodyWriter {
 public:
  // Runs on the pool, one piece at a time; a failure ends the writing (later pieces are dropped).
  using Write = std::function<Status(std::span<const std::uint8_t>)>;
  static constexpr std::size_t kQueued = 16;  // pieces of at most curl's 16 KiB

  // Starts the writer on `ex`.
  static std::shared_ptr<BodyWriter> start(runtime::Executor ex, boost::asio::thread_pool& pool,
                                           Write write);

  // From the transfer's handlers: queues a copy of the piece; false once the writer has ended.
  bool push(std::span<const std::uint8_t> piece);
  // Sets the handlers' full and room to this writer's queue.
  static void pace(const std::shared_ptr<BodyWriter>& writer, ResponseHandlers& handlers);
  bool full() const { return queued_ >= kQueued; }
  // Awaits room in the queue (or the writer's end).
  runtime::Task<void> room();
  // No more pieces: awaits the end of the last write.
  runtime::Task<void> close();
  // The first write that failed.
  std::optional<Error> failure() const;

  explicit BodyWriter(Write write) : write_(std::move(write)), queue_(kQueued) {}

 private:
  static runtime::Task<void> run(std::shared_ptr<BodyWriter> self, boost::asio::thread_pool& pool,
                                 runtime::Receiver<std::vector<std::uint8_t>> rx);
  void set_failure(Error e);

  Write write_;
  runtime::Channel<std::vector<std::uint8_t>> queue_;
  std::atomic<std::size_t> queued_{0};
  std::atomic<bool> ended_{false};
  runtime::Notify room_;  // a piece was written
  runtime::Notify ended_wake_;
  mutable std::mutex mutex_;
  std::optional<Error> failure_;
};

}  // namespace velmora::http

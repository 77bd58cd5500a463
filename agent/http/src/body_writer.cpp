#include "agent/http/body_writer.hpp"

#include <boost/asio/co_spawn.hpp>

namespace velmora::http {

std::shared_ptr<BodyWriter> BodyWriter::start(runtime::Executor ex, boost::asio::thread_pool& pool,
                                              Write write) {
  auto self = std::make_shared<BodyWriter>(std::move(write));
  boost::asio::co_spawn(ex, run(self, pool, std::move(self->queue_.receiver)),
                        [self](std::exception_ptr e) {
                          if (e) {
                            runtime::detail::log_task_end("body writer", e);
                            self->set_failure(Error("the body's writer failed"));
                          }
                          self->ended_ = true;
                          self->room_.notify();
                          self->ended_wake_.notify();
                        });
  return self;
}

bool BodyWriter::push(std::span<const std::uint8_t> piece) {
  ++queued_;
  if (queue_.sender.try_send(std::vector<std::uint8_t>(piece.begin(), piece.end()))) return true;
  --queued_;
  return false;
}

void BodyWriter::pace(const std::shared_ptr<BodyWriter>& writer, ResponseHandlers& handlers) {
  handlers.full = [writer] { return writer->full(); };
  handlers.room = [writer] { return writer->room(); };
}

runtime::Task<void> BodyWriter::room() {
  while (full() && !ended_)
    co_await room_.wait();
}

runtime::Task<void> BodyWriter::close() {
  queue_.sender = {};
  while (!ended_)
    co_await ended_wake_.wait();
}

std::optional<Error> BodyWriter::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

void BodyWriter::set_failure(Error e) {
  std::lock_guard lock(mutex_);
  if (!failure_) failure_ = std::move(e);
}

runtime::Task<void> BodyWriter::run(std::shared_ptr<BodyWriter> self,
                                    boost::asio::thread_pool& pool,
                                    runtime::Receiver<std::vector<std::uint8_t>> rx) {
  while (auto piece = co_await rx.recv()) {
    if (!self->failure()) {
      auto job = [self, piece = std::move(*piece)] { return self->write_(piece); };
      auto op = runtime::run_blocking(pool, std::move(job), "body write");
      auto done = co_await std::move(op);
      if (!done)
        self->set_failure(std::move(done.error()));
      else if (!*done)
        self->set_failure(std::move(done->error()));
    }
    --self->queued_;
    self->room_.notify();
  }
}

}  // namespace velmora::http

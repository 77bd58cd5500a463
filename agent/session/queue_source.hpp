// Sources for the session's loop: a queue that may not exist, and a source that never fires.
#pragma once

#include <memory>
#include <optional>

#include "runtime/select.hpp"

namespace velmora::session {

// A source that never fires, standing in for a queue that does not exist.
class Never final : public runtime::Source {
 public:
  Never() { enabled = false; }
  bool poll() override { return false; }
  void arm(const std::shared_ptr<runtime::Notify>&) override {}
  void disarm() override {}
};

// A queue the session may or may not have, with its source for the loop.
template <class T>
struct OptionalQueue {
  std::optional<runtime::Receiver<T>> rx;
  std::unique_ptr<runtime::Recv<T>> source;

  void set(runtime::Receiver<T> r) {
    source.reset();
    rx.emplace(std::move(r));
    source = std::make_unique<runtime::Recv<T>>(*rx);
  }
  void reset() {
    source.reset();
    rx.reset();
  }
  // The value the source took; nothing when the queue has closed, which ends it.
  std::optional<T> take() {
    std::optional<T> value = source->take();
    if (!value) reset();
    return value;
  }
  explicit operator bool() const { return rx.has_value(); }
  // The source, or `never` without a queue.
  runtime::Source* or_never(runtime::Source& never) { return rx ? source.get() : &never; }
};

}  // namespace velmora::session

// The service's stop signal: one sender raises it, every receiver sees it; a receiver also sees
// the sender going away as a stop.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"

namespace velmora::sas {

namespace detail {
struct StopState {
  std::mutex m;
  bool stopped = false;
  std::vector<std::weak_ptr<runtime::Notify>> watchers;
  void stop();
};
}  // namespace detail

class StopReceiver {
 public:
  // True once the signal was raised or its sender is gone.
  bool stopped() const;
  // Woken when the signal changes; for select().
  runtime::Notify& changed() { return *notify_; }
  // Returns when stopped.
  runtime::Task<void> wait();
  // Another receiver of the same signal.
  StopReceiver clone() const;

 private:
  friend class StopSignal;
  explicit StopReceiver(std::shared_ptr<detail::StopState> state);
  std::shared_ptr<detail::StopState> state_;
  std::shared_ptr<runtime::Notify> notify_;
};

class StopSignal {
 public:
  StopSignal() : state_(std::make_shared<detail::StopState>()) {}
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  // The sender going away stops every receiver.
  ~StopSignal() { state_->stop(); }

  // Raises the signal; again has no further effect.
  void raise() { state_->stop(); }
  StopReceiver receiver() const { return StopReceiver(state_); }

 private:
  std::shared_ptr<detail::StopState> state_;
};

}  // namespace velmora::sas

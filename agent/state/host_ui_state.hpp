// What the state keeps for the host's own pages and windows: whether the notice window is
// collapsed, when the pages last asked for the status, and the files that arrived from viewers
// waiting to be announced. Each has its own lock (the flag is atomic).
#pragma once

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"

namespace velmora::state {

// A file received from a viewer, for the host's notification.
struct ArrivedFile {
  std::string name;
  std::string folder;
  bool operator==(const ArrivedFile&) const = default;
};

// What the host-UI part calls elsewhere. An empty hook does nothing.
struct HostUiHooks {
  // Wakes the host's status task.
  std::function<void()> notify_ui_changed;
};

class HostUiState {
 public:
  HostUiState(const Clock& clock, HostUiHooks hooks) : clock_(clock), hooks_(std::move(hooks)) {}

  bool notice_collapsed() const { return notice_collapsed_.load(std::memory_order_relaxed); }
  void set_notice_collapsed(bool collapsed);

  void touch_ui_seen();
  bool ui_seen_within(Clock::duration d) const;

  // Keeps the newest 200.
  void queue_arrived_file(const std::filesystem::path& path);
  std::vector<ArrivedFile> take_arrived_files();

 private:
  const Clock& clock_;
  const HostUiHooks hooks_;
  std::atomic<bool> notice_collapsed_{false};
  mutable std::mutex ui_seen_mu_;
  std::optional<Clock::time_point> ui_seen_;
  mutable std::mutex arrived_mu_;
  std::deque<ArrivedFile> arrived_files_;
};

}  // namespace velmora::state

#include "agent/state/host_ui_state.hpp"

#include "base/utf8.hpp"

namespace velmora::state {

namespace {

constexpr std::size_t kMaxArrivedFiles = 200;

}  // namespace

void HostUiState::set_notice_collapsed(bool collapsed) {
  notice_collapsed_.store(collapsed, std::memory_order_relaxed);
  if (hooks_.notify_ui_changed) hooks_.notify_ui_changed();
}

void HostUiState::touch_ui_seen() {
  auto t = clock_.now();
  std::lock_guard lock(ui_seen_mu_);
  ui_seen_ = t;
}

bool HostUiState::ui_seen_within(Clock::duration d) const {
  std::optional<Clock::time_point> seen;
  {
    std::lock_guard lock(ui_seen_mu_);
    seen = ui_seen_;
  }
  if (!seen) return false;
  return clock_.now() - *seen < d;
}

void HostUiState::queue_arrived_file(const std::filesystem::path& path) {
  ArrivedFile file{lossy_utf8(path.filename().native()), lossy_utf8(path.parent_path().native())};
  std::lock_guard lock(arrived_mu_);
  while (arrived_files_.size() >= kMaxArrivedFiles)
    arrived_files_.pop_front();
  arrived_files_.push_back(std::move(file));
}

std::vector<ArrivedFile> HostUiState::take_arrived_files() {
  std::deque<ArrivedFile> taken;
  {
    std::lock_guard lock(arrived_mu_);
    taken.swap(arrived_files_);
  }
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

}  // namespace velmora::state

#include "agent/session/guard_tracker.hpp"

#include <utility>

namespace velmora::session {

GuardTracker::Next GuardTracker::after_scan(Result<WindowScan> scan, bool via_grant) {
  const GuardLevel level = via_grant ? GuardLevel::Warn : GuardLevel::Cover;
  if (scan && (scan->found || scan->complete)) {
    failing_ = false;
    if (!scan->found) return {};
    return {state::SessionGuard{level, *scan->found}, std::nullopt};
  }
  Next next;
  if (!failing_) next.failure = !scan ? scan.error() : Error("the window walk stopped part way");
  failing_ = true;
  if (level == GuardLevel::Cover && !guard_)
    next.guard = state::SessionGuard{GuardLevel::Cover, FinCategory::Finance};
  else
    next.guard = guard_;
  return next;
}

bool GuardTracker::apply(std::optional<state::SessionGuard> next, bool* cover_changed) {
  if (next == guard_) return false;
  const bool before = covered();
  guard_ = std::move(next);
  if (cover_changed) *cover_changed = before != covered();
  return true;
}

}  // namespace velmora::session

/*
 * Turns window scans into the guard in force and describes it for the viewer and the audit log.
 * after_scan only proposes a guard; it takes effect when apply is given it, which also tells
 * whether anything changed.
 */
#include "agent/session/guard_tracker.hpp"

#include <string>
#include <utility>

#include "protocol/json.hpp"

namespace velmora::session {

GuardTracker::Next GuardTracker::after_scan(Result<WindowScan> scan, bool via_grant) {
  const GuardLevel level = via_grant ? GuardLevel::Warn : GuardLevel::Cover;
  // A find counts even if the walk stopped early; finding nothing counts only when the walk was
  // complete.
  if (scan && (scan->found || scan->complete)) {
    failing_ = false;
    if (!scan->found) return {};
    return {state::SessionGuard{level, *scan->found}, std::nullopt};
  }
  Next next;
  // Only the first failure in a row is passed on; a good scan arms this again.
  if (!failing_) next.failure = !scan ? scan.error() : Error("the window walk stopped part way");
  failing_ = true;
  // Not knowing what is on screen, a session without a grant is covered as a precaution. A guard
  // already set stays as it is.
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

GuardTracker::Report GuardTracker::report(std::string_view session_id) const {
  Report r{{guard_.has_value(), std::nullopt, std::nullopt},
           {{"session", std::string(session_id)}, {"active", guard_.has_value()}}};
  if (!guard_) return r;
  const std::string level(protocol::json::name_of(guard_->level)),
      category(protocol::json::name_of(guard_->category));
  r.message.level = level;
  r.message.category = category;
  r.audit["level"] = level;
  r.audit["category"] = category;
  return r;
}

}  // namespace velmora::session

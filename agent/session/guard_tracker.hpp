// The financial-window guard of one session: what each window scan leads to and the guard in
// force. A scan that failed, or stopped part way with nothing found, proves nothing: a warned
// session keeps what it had; a session the guard covers stays covered, or is covered under the
// general category until a scan answers, so a bank window cannot be uncovered by a failing scan.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/session/facilities.hpp"
#include "base/error.hpp"
#include "protocol/control.hpp"

namespace velmora::session {

class GuardTracker {
 public:
  struct Next {
    std::optional<state::SessionGuard> guard;
    std::optional<Error> failure;  // the first failed scan of a run, to be reported once
  };
  // The guard a scan leads to; a viewer let in by a grant is warned, any other covered.
  Next after_scan(Result<WindowScan> scan, bool via_grant);

  // Makes `next` the guard in force: false when it is the same; `cover_changed` when the screen
  // is covered or uncovered by it.
  bool apply(std::optional<state::SessionGuard> next, bool* cover_changed);

  // The guard in force as the viewer is told of it and as session `session_id` audits it.
  struct Report {
    protocol::control_message::Guard message;
    nlohmann::json audit;
  };
  Report report(std::string_view session_id) const;

  const std::optional<state::SessionGuard>& current() const { return guard_; }
  bool covered() const { return guard_ && guard_->level == GuardLevel::Cover; }

 private:
  std::optional<state::SessionGuard> guard_;
  bool failing_ = false;
};

}  // namespace velmora::session

// The session's clipboard, both ways: the host's changes to the viewer and the viewer's texts to
// the host, each write's answer awaited by a job of its own, and the failures the viewer is told
// of (the host's clipboard unavailable, once).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/session/facilities.hpp"
#include "agent/session/queue_source.hpp"
#include "base/clock.hpp"
#include "protocol/control.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"

namespace velmora::session {

class ClipboardRelay {
 public:
  using Send = std::function<void(const protocol::ControlMessage&)>;
  ClipboardRelay(std::string session_id, std::shared_ptr<Clock> clock, runtime::Executor ex,
                 Send send);

  // Watches the host's clipboard (at admission); logs when the watch cannot start.
  void start(ClipboardFacility& facility);
  // Stops the watch: its thread ends as the sink goes.
  void stop();

  // Fires with a change of the host's clipboard, while a watch runs.
  OptionalQueue<ClipboardUpdate>& changes() { return changes_; }
  // Hands on the change the source holds: to the viewer when `allowed` and not `covered`.
  void take_change(bool allowed, bool covered);
  // Fires with a write's answer.
  runtime::Source& answers() { return answer_source_; }
  void take_answer();

  // The viewer's text for the host's clipboard (the caller checked the permission).
  void from_viewer(const protocol::control_message::ClipboardText& c);
  // The viewer copied: the host's clipboard is read soon.
  void poll_soon();

 private:
  struct Done {
    std::optional<ClipboardFailure> failure;
  };
  void failure(ClipboardFailure reason);

  std::string session_id_;
  std::shared_ptr<Clock> clock_;
  runtime::Executor ex_;
  Send send_;
  std::unique_ptr<ClipboardSink> sink_;
  OptionalQueue<ClipboardUpdate> changes_;
  // One answer at a time.
  runtime::Channel<Done> answers_;
  runtime::Recv<Done> answer_source_;
  bool waiting_ = false;
  bool unavailable_sent_ = false;
};

}  // namespace velmora::session

// The session's "control" channel: the viewer's messages on their way in (Inbound), the session's
// on their way out (Outbox) and the timer that hands on what waits as the viewer reads. A viewer
// that sends without reading is no longer read from once its replies fill the channel and the
// outbox: its own sends then wait in its SCTP window.
#pragma once

#include <memory>
#include <optional>

#include "agent/session/inbound.hpp"
#include "agent/session/outbox.hpp"
#include "agent/session/peer.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "protocol/control.hpp"
#include "rtc/datachannel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"

namespace velmora::session {

class ControlChannel {
 public:
  ControlChannel(runtime::Executor ex, std::shared_ptr<Clock> clock);

  // The viewer's (new) "control" channel; an earlier one is closed. True when it is open.
  bool attach(std::shared_ptr<PeerChannel> channel);
  // Sends `m` to the viewer, in order; nothing without a channel.
  void send(const protocol::ControlMessage& m);

  // Before each wait of the loop: arms the room timer while texts wait, and reads only while
  // what waits is within the cap.
  void prepare(Clock::time_point now);
  // Fires with the viewer's next event.
  runtime::Source& events() { return source_; }
  // The event the source holds, if any.
  std::optional<rtc::DataChannelEvent> take();
  // Fires when the viewer may have read; flush() hands on what waits.
  runtime::Source& room() { return room_; }
  Status flush();

  // At the end: what waits goes out while the viewer reads, for a short while at most; the
  // channel's events then stop.
  runtime::Task<void> drain();

 private:
  std::shared_ptr<Clock> clock_;
  Inbound in_;
  runtime::Recv<rtc::DataChannelEvent> source_;
  runtime::Timer room_;
  std::shared_ptr<PeerChannel> channel_;
  Outbox out_;
};

}  // namespace velmora::session

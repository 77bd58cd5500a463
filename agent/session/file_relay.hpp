// The viewer's "file" channel on its way to the session's file transfers, on a task of the relay's
// own: the link they send on (opened with the first "file" channel, every later one taking over
// all replies and downloads, running ones included), and the channel's binary messages handled one
// at a time with the gates the session last set. A viewer that reads slowly holds up only this
// task: while a reply waits for room, its frames wait in the relay's bounded queue, and a full
// queue stops reading the channel. The session never waits on the relay.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/session/facilities.hpp"
#include "agent/session/peer.hpp"
#include "rtc/datachannel.hpp"
#include "runtime/runtime.hpp"

namespace velmora::session {

class FileRelay {
 public:
  struct Context {
    std::string session_id;
    std::uint64_t generation = 0;  // of the session's registry entry
    std::shared_ptr<state::AgentState> state;
    // Ends the session with the error (the viewer stopped reading the channel); any thread.
    std::function<void(Error)> fail_session;
    // The screenshot of the display with this index.
    std::function<ScreenshotJob(std::uint32_t display)> screenshot;
  };
  // `facility` null: the null file facility. The relay's task runs on `ex`, the session's.
  FileRelay(std::shared_ptr<FileFacility> facility, Context context, runtime::Executor ex);
  // Stops the relay.
  ~FileRelay();
  FileRelay(const FileRelay&) = delete;
  FileRelay& operator=(const FileRelay&) = delete;

  // A "file" channel the viewer opened, taking `peer_max` (its a=max-message-size); the one it
  // replaces, if any, whose events the caller stops.
  std::shared_ptr<PeerChannel> attach(std::shared_ptr<PeerChannel> channel, std::size_t peer_max);
  // The event handler of an attached channel: its events go to the relay's task.
  std::function<void(rtc::DataChannelEvent)> feeder(const std::shared_ptr<PeerChannel>& channel);

  // The gates and the display for the frames the relay takes from now on.
  void set_gates(FileGates gates, std::uint32_t display);
  // Ends the running transfers (the file right went off), before the relay takes another frame.
  void end_transfers();
  // The session's end: the channel's events stop, sends on the link fail from now on, and the
  // relay's task ends the transfers and ends. Never waits.
  void stop();

 private:
  struct Shared;
  class LinkedChannel;
  static runtime::Task<void> relay(std::shared_ptr<Shared> s);

  std::shared_ptr<FileFacility> facility_;
  Context context_;
  runtime::Executor ex_;
  std::shared_ptr<PeerChannel> current_;
  std::shared_ptr<Shared> shared_;  // from the first channel on
};

}  // namespace velmora::session

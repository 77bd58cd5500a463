// The viewer's "file" channel on its way to the session's file transfers: the link they send on
// (opened with the first "file" channel, every later one taking over all replies and downloads,
// running ones included), and the channel's binary messages handed on one at a time with the
// session's gates.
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
    // Ends the session with the error (the viewer stopped reading the channel).
    std::function<void(Error)> fail_session;
  };
  // `facility` null: the null file facility.
  FileRelay(std::shared_ptr<FileFacility> facility, Context context);
  ~FileRelay();
  FileRelay(const FileRelay&) = delete;
  FileRelay& operator=(const FileRelay&) = delete;

  // A "file" channel the viewer opened, taking `peer_max` (its a=max-message-size); the one it
  // replaces, if any, whose events the caller stops.
  std::shared_ptr<PeerChannel> attach(std::shared_ptr<PeerChannel> channel, std::size_t peer_max);
  bool linked() const { return transfers_ != nullptr; }

  // One event of the "file" channels: a binary message goes to the transfers, the rest is
  // ignored, as is everything before the first channel.
  runtime::Task<void> handle(rtc::DataChannelEvent event, FileGates gates,
                             ScreenshotJob screenshot);
  // Ends the running transfers (the file right went off, or the session ends).
  void end_transfers();
  // The session's end: the current channel's events stop.
  void stop_events();
  // Drops the transfers.
  void close() { transfers_.reset(); }

 private:
  class LinkedChannel;

  std::shared_ptr<FileFacility> facility_;
  Context context_;
  std::shared_ptr<PeerChannel> current_;
  std::shared_ptr<LinkedChannel> channel_;
  std::unique_ptr<FileTransfers> transfers_;
};

}  // namespace velmora::session

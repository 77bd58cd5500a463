// WebRTC data channels (RFC 8831, DCEP of RFC 8832), as the peer connection hands them out.
//
// A channel is driven from one thread (the peer connection's loop); its public methods take the
// lock that loop holds around its calls, so other threads may use channels. Event handlers run
// on the loop's thread with that lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velmora::rtc {

enum class DataChannelState : std::uint8_t { Connecting, Open, Closing, Closed };

struct DataChannelEvent {
  enum class Kind : std::uint8_t { Open, Message, Close };
  Kind kind = Kind::Message;
  bool binary = false;
  std::vector<std::uint8_t> data;
};

class DataChannelHost;

// One channel, shared with its host; it may outlive the host and is then Closed.
class DataChannel {
 public:
  const std::string& label() const noexcept;
  const std::string& protocol() const noexcept;
  std::uint16_t stream() const noexcept;
  DataChannelState ready_state() const;

  // Whole messages up to the peer's a=max-message-size: PPID 51/53, empty messages as 56/57.
  Status send_text(std::string_view text);
  Status send_binary(std::span<const std::uint8_t> data);
  // Application bytes queued and not yet handed to SCTP.
  std::size_t buffered_amount() const;
  // Resets our outgoing stream; Close follows the peer's reset. Without a handler, what the peer
  // sends from now on is dropped.
  void close();
  // Events Open, Message and Close in arrival order. An open channel without a handler holds the
  // first message that comes and holds reading (as pause_reading() does) until a handler is set,
  // which gets what waited at once, in order: nothing is lost, and nothing more than that one
  // message is buffered for a channel nobody reads. An empty handler stops the events; a channel
  // nobody is going to read is to be closed, or it holds the association's reading.
  void set_event_handler(std::function<void(DataChannelEvent)> handler);
  // Flow control for a receiver that cannot keep up: while any channel of the association holds
  // reading paused, nothing more is read from SCTP and the peer's window closes, so nothing is
  // dropped. Resuming delivers what waits at once, inside the call. Closing a channel ends its
  // pause.
  void pause_reading();
  void resume_reading();

  struct Impl;  // the host's side of the channel

  explicit DataChannel(std::unique_ptr<Impl> impl);
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

 private:
  friend class DataChannelHost;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::rtc

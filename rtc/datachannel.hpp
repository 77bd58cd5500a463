// WebRTC data channels (RFC 8831, DCEP of RFC 8832) over one SCTP association.
//
// The host is driven from one thread (the peer connection's loop). When a lock is
// given to create(), DataChannel's public methods take it, so other threads may use channels
// while the loop holds the same lock around its calls into the host. Event handlers run on
// the loop's thread, inside the host's calls, with the lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/dtls.hpp"
#include "rtc/sctp.hpp"

namespace velmora::rtc {

enum class DataChannelState : std::uint8_t { Connecting, Open, Closing, Closed };

struct DataChannelEvent {
  enum class Kind : std::uint8_t { Open, Message, Close };
  Kind kind = Kind::Message;
  bool binary = false;
  std::vector<std::uint8_t> data;
};

class DataChannelHost;

// A DATA_CHANNEL_OPEN message (RFC 8832 section 5.1).
struct DcepOpen {
  SctpReliability reliability;
  std::string label;
  std::string protocol;

  static Result<DcepOpen> parse(std::span<const std::uint8_t> message);
  std::vector<std::uint8_t> encode() const;
};

// One channel, shared with its host; it may outlive the host and is then Closed.
class DataChannel {
 public:
  // Messages that wait for an event handler; later ones are dropped.
  static constexpr std::size_t kMaxPendingMessages = 1024;
  static constexpr std::size_t kMaxPendingBytes = 16 * 1024 * 1024;

  const std::string& label() const noexcept { return label_; }
  const std::string& protocol() const noexcept { return protocol_; }
  std::uint16_t stream() const noexcept { return stream_; }
  DataChannelState ready_state() const;

  // Whole messages up to the peer's a=max-message-size: PPID 51/53, empty messages as 56/57.
  Status send_text(std::string_view text);
  Status send_binary(std::span<const std::uint8_t> data);
  // Application bytes queued and not yet handed to SCTP.
  std::size_t buffered_amount() const;
  // Resets our outgoing stream; Close follows the peer's reset.
  void close();
  // Events Open, Message and Close in arrival order; events that came before a handler was set
  // are delivered to it at once, in order.
  void set_event_handler(std::function<void(DataChannelEvent)> handler);
  // Flow control for a receiver that cannot keep up: while any channel of the association holds
  // reading paused, nothing more is read from SCTP and the peer's window closes, so nothing is
  // dropped. Resuming delivers what waits at once, inside the call. Closing a channel ends its
  // pause.
  void pause_reading();
  void resume_reading();

  struct Core;  // shared with the host

  DataChannel(std::weak_ptr<Core> core, std::shared_ptr<std::recursive_mutex> lock,
              std::uint16_t stream, std::string label, std::string protocol,
              SctpReliability reliability, DataChannelState state);

 private:
  friend class DataChannelHost;
  Status send(std::uint32_t ppid, std::span<const std::uint8_t> data);
  void emit(DataChannelEvent event);
  void set_closed();  // state Closed and a Close event, once
  void release_pause();

  std::unique_lock<std::recursive_mutex> guard() const;

  std::weak_ptr<Core> core_;
  std::shared_ptr<std::recursive_mutex> lock_;
  std::uint16_t stream_;
  std::string label_;
  std::string protocol_;
  SctpReliability reliability_;
  DataChannelState state_;
  std::function<void(DataChannelEvent)> handler_;
  std::vector<DataChannelEvent> pending_;
  std::size_t pending_messages_ = 0;
  std::size_t pending_bytes_ = 0;
  bool paused_ = false;
};

// Owns the SCTP association of a peer connection. Destroying it closes its channels silently (no
// events, handlers dropped).
class DataChannelHost {
 public:
  struct Callbacks {
    std::function<void(std::span<const std::uint8_t>)> send;  // SCTP packet out, to DTLS
    // A channel the peer opened with DATA_CHANNEL_OPEN: already Open, its ACK queued.
    std::function<void(std::shared_ptr<DataChannel>)> on_channel;
    std::function<void()> on_connected;
    std::function<void()> on_closed;
  };

  static Result<std::unique_ptr<DataChannelHost>> create(
      DtlsRole role, SctpOptions options, Callbacks callbacks, TimePoint now,
      std::shared_ptr<std::recursive_mutex> lock = nullptr);
  ~DataChannelHost();
  DataChannelHost(const DataChannelHost&) = delete;
  DataChannelHost& operator=(const DataChannelHost&) = delete;

  // An SCTP packet from DTLS application data.
  void handle_packet(std::span<const std::uint8_t> packet, TimePoint now);
  std::optional<TimePoint> next_timeout() const;
  void handle_timeout(TimePoint now);
  // Aborts the association; every open channel gets Close.
  void close();

  // A channel from our side (even stream ids for the DTLS client, odd for the server); its Open
  // event follows the peer's ACK.
  Result<std::shared_ptr<DataChannel>> open(std::string label, std::string protocol = {},
                                            SctpReliability reliability = {});
  bool connected() const;
  // The largest message the peer takes (from its SDP).
  void set_remote_max_message_size(std::size_t size);

 private:
  DataChannelHost() = default;
  void on_message(std::uint16_t stream, std::uint32_t ppid, std::span<const std::uint8_t> data);
  void on_stream_reset(std::uint16_t stream);
  void on_association_closed();
  void handle_dcep(std::uint16_t stream, std::span<const std::uint8_t> data);

  std::shared_ptr<DataChannel::Core> core_;
  Callbacks cb_;
  bool even_ids_ = true;
  bool closed_ = false;
  std::map<std::uint16_t, std::shared_ptr<DataChannel>> channels_;
};

}  // namespace velmora::rtc

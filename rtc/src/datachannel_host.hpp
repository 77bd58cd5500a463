// The SCTP association of a peer connection and the data channels on it.
//
// The host is driven from one thread (the peer connection's loop). When a lock is given to
// create(), DataChannel's public methods take it, so other threads may use channels while the
// loop holds the same lock around its calls into the host. Event handlers run on the loop's
// thread, inside the host's calls, with the lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/log.hpp"
#include "rtc/datachannel.hpp"
#include "rtc/src/dtls.hpp"
#include "rtc/src/sctp.hpp"

namespace velmora::rtc {

// A DATA_CHANNEL_OPEN message (RFC 8832 section 5.1).
struct DcepOpen {
  SctpReliability reliability;
  std::string label;
  std::string protocol;

  static Result<DcepOpen> parse(std::span<const std::uint8_t> message);
  std::vector<std::uint8_t> encode() const;
};

// The association, shared by the host and its channels.
struct DataChannelCore {
  std::unique_ptr<SctpAssociation> sctp;
  std::shared_ptr<std::recursive_mutex> lock;
  std::size_t paused = 0;  // channels holding reading paused (each counted once or twice)
};

struct DataChannel::Impl {
  std::weak_ptr<DataChannelCore> core;
  std::shared_ptr<std::recursive_mutex> lock;
  std::uint16_t stream;
  std::string label;
  std::string protocol;
  SctpReliability reliability;
  DataChannelState state;
  std::function<void(DataChannelEvent)> handler{};
  std::vector<DataChannelEvent> pending{};
  bool paused = false;  // by pause_reading()
  bool held = false;    // a message waits for a handler

  std::unique_lock<std::recursive_mutex> guard() const;
  Status send(std::uint32_t ppid, std::span<const std::uint8_t> data);
  void emit(DataChannelEvent event);
  void set_closed();  // state Closed and a Close event, once
  void release_pause();
  void hold();
  void release_hold();
  // Without a handler, a closing channel has no reader: its waiting messages go.
  void drop_unread();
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
  std::shared_ptr<DataChannel> make_channel(std::uint16_t stream, std::string label,
                                            std::string protocol, SctpReliability reliability,
                                            DataChannelState state);
  void on_message(std::uint16_t stream, std::uint32_t ppid, std::span<const std::uint8_t> data);
  void on_stream_reset(std::uint16_t stream);
  void on_association_closed();
  void handle_dcep(std::uint16_t stream, std::span<const std::uint8_t> data);

  std::shared_ptr<DataChannelCore> core_;
  Callbacks cb_;
  TimePoint now_{};         // of the latest packet or timeout
  log::Repeats refused_{};  // the peer's DATA_CHANNEL_OPENs refused
  bool even_ids_ = true;
  bool closed_ = false;
  std::map<std::uint16_t, std::shared_ptr<DataChannel>> channels_;
};

}  // namespace velmora::rtc

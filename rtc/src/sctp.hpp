// One SCTP association (usrsctp, AF_CONN) carried over DTLS application data.
//
// WebRTC peers both open actively; usrsctp resolves the INIT collision. Messages are queued
// whole and handed to usrsctp in slices with explicit end-of-record as its send buffer allows,
// so they may be far larger than the buffer. usrsctp runs without threads: its timer wheel is
// advanced from handle_timeout in 10 ms steps. Callbacks run inside the calls below; the
// association must not be destroyed from inside them, and close() makes none follow.
// Not thread-safe: one association is driven from one thread at a time. usrsctp's global
// state is one counted owner shared by all associations; packets that usrsctp produces for an
// association while another one drives the timers are queued and sent by the association's
// own next call.
// Log target "rtc::sctp".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "base/error.hpp"
#include "rtc/clock.hpp"

namespace velmora::rtc {

enum : std::uint32_t {
  kPpidDcep = 50,
  kPpidString = 51,
  kPpidBinary = 53,
  kPpidStringEmpty = 56,
  kPpidBinaryEmpty = 57,
};

// Reliability of one message (RFC 8831 channel types).
struct SctpReliability {
  enum class Policy : std::uint8_t { Reliable, Rexmit, Timed };
  Policy policy = Policy::Reliable;
  std::uint32_t value = 0;  // retransmissions or milliseconds
  bool unordered = false;
};

struct SctpOptions {
  std::uint16_t local_port = 5000;
  std::uint16_t remote_port = 5000;
  std::size_t max_message_size = 4 * 1024 * 1024;  // what we accept
  std::size_t remote_max_message_size = 65536;     // what the peer accepts
  std::size_t mtu = 1200;
};

class SctpAssociation {
 public:
  struct Callbacks {
    std::function<void(std::span<const std::uint8_t>)> send;  // an SCTP packet, to DTLS
    std::function<void()> on_connected;
    // One whole reassembled message.
    std::function<void(std::uint16_t stream, std::uint32_t ppid,
                       std::span<const std::uint8_t> message)>
        on_message;
    std::function<void(std::uint16_t stream)> on_stream_reset;  // the peer reset its stream
    std::function<void()> on_closed;                            // lost or shut down
  };

  // The association, already connecting.
  static Result<std::unique_ptr<SctpAssociation>> create(SctpOptions options, Callbacks callbacks,
                                                         TimePoint now);
  ~SctpAssociation();
  SctpAssociation(const SctpAssociation&) = delete;
  SctpAssociation& operator=(const SctpAssociation&) = delete;

  // One SCTP packet received as DTLS application data.
  void handle_packet(std::span<const std::uint8_t> packet, TimePoint now);
  std::optional<TimePoint> next_timeout() const noexcept;
  void handle_timeout(TimePoint now);

  // Queues one whole message; refused when larger than the peer's max-message-size.
  Status send(std::uint16_t stream, std::uint32_t ppid, std::span<const std::uint8_t> message,
              SctpReliability reliability = {});
  // Bytes of queued messages on the stream not yet handed to usrsctp.
  std::size_t buffered_amount(std::uint16_t stream) const noexcept;
  // Resets our outgoing stream (closing a data channel) once its queued messages are handed on.
  void reset_stream(std::uint16_t stream);
  // Aborts the association.
  void close();
  // Off: nothing more is taken from usrsctp, whose receive buffer fills until the peer's window
  // closes; on again: what waits is delivered at once, inside this call.
  void set_receiving(bool on);

  bool connected() const noexcept;
  bool closed() const noexcept;
  void set_remote_max_message_size(std::size_t size) noexcept;

  struct Impl;

 private:
  SctpAssociation() = default;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::rtc

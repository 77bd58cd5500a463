// One SCTP association (usrsctp, AF_CONN) carried over DTLS application data.
//
// Interface:
//   SctpAssociation::create(options, callbacks, now) -> the association, already connecting
//     (WebRTC peers both open actively; usrsctp resolves the INIT collision).
//   handle_packet(bytes, now)   one SCTP packet received as DTLS application data.
//   next_timeout()/handle_timeout(now)  SCTP's timers (usrsctp runs without threads; its
//                               timer wheel is advanced here in 10 ms steps).
//   send(stream, ppid, bytes, reliability) queues one whole message; it is handed to usrsctp in
//     slices with explicit end-of-record as its send buffer allows, so messages may be far
//     larger than the buffer. Refused when larger than the peer's max-message-size.
//   buffered_amount(stream)     bytes of queued messages on that stream not yet handed to
//                               usrsctp.
//   reset_stream(stream)        resets our outgoing stream (closing a data channel) once the
//                               messages queued on it have been handed to usrsctp.
//   close()                     aborts the association; no callback follows.
//   Callbacks: send (SCTP packet out, to DTLS), on_connected, on_message (stream, ppid, whole
//   reassembled message), on_stream_reset (the peer reset its outgoing stream), on_closed
//   (association lost or shut down). They run inside the calls above; the association must
//   not be destroyed from inside them.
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
    std::function<void(std::span<const std::uint8_t>)> send;
    std::function<void()> on_connected;
    std::function<void(std::uint16_t stream, std::uint32_t ppid,
                       std::span<const std::uint8_t> message)>
        on_message;
    std::function<void(std::uint16_t stream)> on_stream_reset;
    std::function<void()> on_closed;
  };

  static Result<std::unique_ptr<SctpAssociation>> create(SctpOptions options, Callbacks callbacks,
                                                         TimePoint now);
  ~SctpAssociation();
  SctpAssociation(const SctpAssociation&) = delete;
  SctpAssociation& operator=(const SctpAssociation&) = delete;

  void handle_packet(std::span<const std::uint8_t> packet, TimePoint now);
  std::optional<TimePoint> next_timeout() const noexcept;
  void handle_timeout(TimePoint now);

  Status send(std::uint16_t stream, std::uint32_t ppid, std::span<const std::uint8_t> message,
              SctpReliability reliability = {});
  std::size_t buffered_amount(std::uint16_t stream) const noexcept;
  void reset_stream(std::uint16_t stream);
  void close();

  bool connected() const noexcept;
  bool closed() const noexcept;
  void set_remote_max_message_size(std::size_t size) noexcept;

  struct Impl;

 private:
  SctpAssociation() = default;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::rtc

// RTP packets and the sending side of one media stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "rtc/clock.hpp"
#include "rtc/rtcp.hpp"

namespace velmora::rtc {

struct RtpExtension {
  std::uint8_t id = 0;
  std::vector<std::uint8_t> value;
};

struct RtpPacket {
  bool marker = false;
  std::uint8_t payload_type = 0;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::vector<std::uint32_t> csrcs;
  std::vector<RtpExtension> extensions;
  std::vector<std::uint8_t> payload;
  std::uint8_t padding = 0;

  static Result<RtpPacket> parse(std::span<const std::uint8_t> bytes);
  // Header extensions in the RFC 8285 one-byte form when every id is 1..14 and every value 1..16
  // bytes, else in the two-byte form.
  std::vector<std::uint8_t> serialize() const;
  const RtpExtension* extension(std::uint8_t id) const;
  void set_extension(std::uint8_t id, std::vector<std::uint8_t> value);
};

// The one transport-wide sequence counter of a peer connection, shared by all its senders.
class TransportWideSequence {
 public:
  std::uint16_t next() noexcept { return value_++; }

 private:
  std::uint16_t value_ = 1;
};

struct RtpSenderConfig {
  std::uint32_t ssrc = 0;
  std::uint8_t payload_type = 0;
  std::uint32_t clock_rate = 90000;
  std::string mid;
  std::string cname;
  std::optional<std::uint8_t> ext_mid;
  std::optional<std::uint8_t> ext_transport_cc;
  std::size_t history_size = 1024;               // packets kept for retransmission; 0 disables NACK
  std::optional<std::uint16_t> first_sequence;   // random when absent
  std::optional<std::uint32_t> first_timestamp;  // audio; random when absent
  std::chrono::milliseconds report_interval{1000};
  std::function<std::chrono::system_clock::time_point()> wall_clock;  // system clock if empty
};

struct RtpSenderStats {
  std::uint64_t packets_sent = 0;
  std::uint64_t bytes_sent = 0;  // payload octets
  std::uint64_t retransmitted = 0;
  // From the latest receiver report block about our SSRC.
  bool have_report = false;
  double fraction_lost = 0;  // 0..1
  std::int32_t cumulative_lost = 0;
  std::uint32_t jitter = 0;  // timestamp units
  double jitter_ms = 0;
  std::optional<std::chrono::microseconds> round_trip;
};

// The sender of one SSRC. Every written packet carries the negotiated mid and transport-wide
// sequence number extensions; send_rtp/send_rtcp get plain packets (the caller protects them with
// SRTP). Not thread-safe: the writer of media and the reader of RTCP share one lock or one thread.
class RtpSender {
 public:
  struct Callbacks {
    std::function<void(std::span<const std::uint8_t>)> send_rtp;
    std::function<void(std::span<const std::uint8_t>)> send_rtcp;
    std::function<void(bool fir)> on_keyframe_request;
  };

  RtpSender(RtpSenderConfig config, std::shared_ptr<TransportWideSequence> twcc,
            Callbacks callbacks);

  // Video: one payload, numbered by the sender (random first sequence number).
  Status write_packet(std::span<const std::uint8_t> payload, std::uint32_t timestamp, bool marker,
                      TimePoint now);
  // Video: a whole packet of an RtpPacketizer; its sequence number, timestamp and marker are
  // kept, the SSRC and payload type are the sender's.
  Status write_rtp(const RtpPacket& packet, TimePoint now);
  // Audio: one Opus packet; the timestamp advances by `duration` at the clock rate (random start).
  Status write_sample(std::span<const std::uint8_t> payload, std::chrono::microseconds duration,
                      TimePoint now);

  // NACKs for our SSRC are answered from the bounded history (same sequence number, a fresh
  // transport-wide number; a packet resent at most once per 20 ms); PLI/FIR call
  // on_keyframe_request; report blocks update stats().
  void handle_rtcp(const RtcpInfo& info, TimePoint now);
  // Sender reports (SR + SDES CNAME) every report interval once something was sent.
  std::optional<TimePoint> next_timeout() const noexcept { return next_report_; }
  void handle_timeout(TimePoint now);

  const RtpSenderStats& stats() const noexcept { return stats_; }
  std::uint32_t ssrc() const noexcept { return config_.ssrc; }
  std::uint16_t next_sequence() const noexcept { return sequence_; }

 private:
  struct Sent {
    RtpPacket packet;
    bool valid = false;
    std::optional<TimePoint> resent_at;
  };
  Status send(RtpPacket packet, TimePoint now, bool store);
  std::chrono::system_clock::time_point wall() const;

  RtpSenderConfig config_;
  std::shared_ptr<TransportWideSequence> twcc_;
  Callbacks cb_;
  std::uint16_t sequence_;
  std::uint32_t sample_timestamp_;
  std::vector<Sent> history_;
  double resend_credit_ = 0;  // bytes that retransmissions may still take
  RtpSenderStats stats_;
  std::optional<TimePoint> next_report_;
  std::optional<TimePoint> last_send_;
  std::uint32_t last_timestamp_ = 0;
  struct SentReport {
    std::uint32_t middle;
    std::chrono::system_clock::time_point at;
  };
  std::vector<SentReport> reports_;  // recent SRs for round-trip times
};

}  // namespace velmora::rtc

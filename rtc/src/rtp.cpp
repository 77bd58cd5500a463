/*
 * Parses and serializes RTP packets and runs the sending side of one stream. The write methods
 * choose sequence number and timestamp, then meet in send, which stamps the stream's identity and
 * extensions, serializes, records the packet in a history ring and passes the bytes to a callback.
 * handle_rtcp resends from that ring on a NACK, within a byte budget that normal sends refill, and
 * takes loss and round trip from reports. handle_timeout emits the sender reports which the round
 * trip is later measured against.
 */
#include "rtc/rtp.hpp"

#include <algorithm>

#include "rtc/src/bytes.hpp"

#include "platform/log.hpp"

namespace velmora::rtc {
namespace {

constexpr std::string_view kTarget = "rtc::rtp";
// A packet asked for again within this time of its last resend is skipped, as that copy may still
// be on its way.
constexpr auto kResendGap = std::chrono::milliseconds(20);
// Retransmissions may add at most this share of what was sent, in bursts of at most
// kResendBurst bytes: a NACK cannot make us send more than the stream itself.
constexpr double kResendShare = 0.25;
constexpr double kResendBurst = 64 * 1024;

}  // namespace

// Each length is checked against the buffer before the bytes behind it are read, and any failure
// returns an error instead of a partial packet.
Result<RtpPacket> RtpPacket::parse(std::span<const std::uint8_t> b) {
  if (b.size() < 12) return fail("RTP packet of {} bytes is too short", b.size());
  if ((b[0] >> 6) != 2) return fail("RTP version {}", b[0] >> 6);
  RtpPacket p;
  bool has_padding = b[0] & 0x20;
  bool has_ext = b[0] & 0x10;
  std::size_t cc = b[0] & 0x0f;
  p.marker = b[1] & 0x80;
  p.payload_type = b[1] & 0x7f;
  p.sequence = be16(&b[2]);
  p.timestamp = be32(&b[4]);
  p.ssrc = be32(&b[8]);
  std::size_t off = 12;
  if (b.size() < off + cc * 4) return fail("RTP CSRC list runs past the end");
  for (std::size_t i = 0; i < cc; ++i, off += 4)
    p.csrcs.push_back(be32(&b[off]));
  if (has_ext) {
    if (b.size() < off + 4) return fail("RTP extension header runs past the end");
    std::uint16_t profile = be16(&b[off]);
    // The length counts 32-bit words and leaves out the 4-byte extension header.
    std::size_t len = std::size_t(be16(&b[off + 2])) * 4;
    off += 4;
    if (b.size() < off + len) return fail("RTP extensions run past the end");
    std::size_t end = off + len;
    // One-byte form: the id is in the high four bits and the length less one in the low four. 0x51
    // means id 5 with two bytes of value.
    if (profile == 0xBEDE) {
      while (off < end) {
        std::uint8_t id = b[off] >> 4;
        if (id == 0) {  // padding
          ++off;
          continue;
        }
        // Id 15 ends the list; `off = end` below then skips whatever is left of the block.
        if (id == 15) break;
        std::size_t l = (b[off] & 0x0f) + 1u;
        if (off + 1 + l > end) return fail("one-byte RTP extension {} runs past its block", id);
        p.extensions.push_back({id, {b.begin() + long(off + 1), b.begin() + long(off + 1 + l)}});
        off += 1 + l;
      }
    } else if ((profile & 0xfff0) == 0x1000) {
      while (off < end) {
        // Two-byte form: id and length have a byte each, so a value may be empty here. The low
        // four bits of the profile are ignored.
        std::uint8_t id = b[off];
        if (id == 0) {
          ++off;
          continue;
        }
        if (off + 2 > end) return fail("two-byte RTP extension header runs past its block");
        std::size_t l = b[off + 1];
        if (off + 2 + l > end) return fail("two-byte RTP extension {} runs past its block", id);
        p.extensions.push_back({id, {b.begin() + long(off + 2), b.begin() + long(off + 2 + l)}});
        off += 2 + l;
      }
    }
    // Moves to the payload however the loops ended, and also past a block of another profile.
    off = end;
  }
  std::size_t stop = b.size();
  if (has_padding) {
    std::uint8_t pad = b.back();
    // The padding may take up all that follows the headers, which leaves an empty payload, but it
    // cannot reach back into them.
    if (pad == 0 || pad > stop - off) return fail("bad RTP padding length {}", pad);
    p.padding = pad;
    stop -= pad;
  }
  p.payload.assign(b.begin() + long(off), b.begin() + long(stop));
  return p;
}

std::vector<std::uint8_t> RtpPacket::serialize() const {
  std::vector<std::uint8_t> v;
  v.reserve(12 + csrcs.size() * 4 + 16 + payload.size() + padding);
  std::size_t cc = std::min<std::size_t>(csrcs.size(), 15);
  v.push_back(static_cast<std::uint8_t>(0x80 | (padding ? 0x20 : 0) |
                                        (extensions.empty() ? 0 : 0x10) | cc));
  v.push_back(static_cast<std::uint8_t>((marker ? 0x80 : 0) | (payload_type & 0x7f)));
  put16(v, sequence);
  put32(v, timestamp);
  put32(v, ssrc);
  for (std::size_t i = 0; i < cc; ++i)
    put32(v, csrcs[i]);
  if (!extensions.empty()) {
    // The whole block uses one form, so a single value of 17 bytes, an empty value or an id above
    // 14 moves every extension to the two-byte form. There, values are cut to 255 bytes.
    bool one_byte = true;
    for (const auto& e : extensions)
      if (e.id < 1 || e.id > 14 || e.value.empty() || e.value.size() > 16) one_byte = false;
    std::size_t start = v.size();
    put16(v, one_byte ? 0xBEDE : 0x1000);
    // Holds the place of the length, which is known only after the elements and their padding are
    // written.
    put16(v, 0);
    for (const auto& e : extensions) {
      if (one_byte) {
        v.push_back(static_cast<std::uint8_t>(e.id << 4 | (e.value.size() - 1)));
      } else {
        v.push_back(e.id);
        v.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(e.value.size(), 255)));
      }
      std::size_t l = one_byte ? e.value.size() : std::min<std::size_t>(e.value.size(), 255);
      v.insert(v.end(), e.value.begin(), e.value.begin() + long(l));
    }
    // One element with a 2-byte value takes 3 bytes in one-byte form, gets one zero and counts as
    // one word.
    while ((v.size() - start) % 4)
      v.push_back(0);
    std::size_t words = (v.size() - start - 4) / 4;
    v[start + 2] = std::uint8_t(words >> 8);
    v[start + 3] = std::uint8_t(words);
  }
  v.insert(v.end(), payload.begin(), payload.end());
  if (padding) {
    v.insert(v.end(), padding - 1u, 0);
    v.push_back(padding);
  }
  return v;
}

// The pointer leads into `extensions`, so adding an extension may invalidate it.
const RtpExtension* RtpPacket::extension(std::uint8_t id) const {
  for (const auto& e : extensions)
    if (e.id == id) return &e;
  return nullptr;
}

// Replaces a value in place, so a packet that arrives with an id already set does not end up
// carrying it twice.
void RtpPacket::set_extension(std::uint8_t id, std::vector<std::uint8_t> value) {
  for (auto& e : extensions)
    if (e.id == id) {
      e.value = std::move(value);
      return;
    }
  extensions.push_back({id, std::move(value)});
}

// Without a configured start, sequence number and timestamp begin at random values. Senders given
// the same `twcc` draw from one counter; a null one is replaced by a private counter.
RtpSender::RtpSender(RtpSenderConfig config, std::shared_ptr<TransportWideSequence> twcc,
                     Callbacks callbacks)
    : config_(std::move(config)),
      twcc_(twcc ? std::move(twcc) : std::make_shared<TransportWideSequence>()),
      cb_(std::move(callbacks)),
      sequence_(config_.first_sequence ? *config_.first_sequence : random_value<std::uint16_t>()),
      sample_timestamp_(config_.first_timestamp ? *config_.first_timestamp
                                                : random_value<std::uint32_t>()),
      history_(config_.history_size) {}

std::chrono::system_clock::time_point RtpSender::wall() const {
  return config_.wall_clock ? config_.wall_clock() : std::chrono::system_clock::now();
}

Status RtpSender::write_packet(std::span<const std::uint8_t> payload, std::uint32_t timestamp,
                               bool marker, TimePoint now) {
  RtpPacket p;
  p.marker = marker;
  p.timestamp = timestamp;
  p.sequence = sequence_++;
  p.payload.assign(payload.begin(), payload.end());
  return send(std::move(p), now, true);
}

// Takes over the packet's sequence number, so a later write_packet or write_sample continues from
// it; after 65535 comes 0. SSRC and payload type are still replaced in send.
Status RtpSender::write_rtp(const RtpPacket& packet, TimePoint now) {
  RtpPacket p = packet;
  sequence_ = static_cast<std::uint16_t>(p.sequence + 1);
  return send(std::move(p), now, true);
}

Status RtpSender::write_sample(std::span<const std::uint8_t> payload,
                               std::chrono::microseconds duration, TimePoint now) {
  if (duration.count() < 0) return fail("a sample cannot have a negative duration");
  RtpPacket p;
  p.timestamp = sample_timestamp_;
  p.sequence = sequence_++;
  p.payload.assign(payload.begin(), payload.end());
  // The sample goes out with the current timestamp and its duration moves the next one: 20 ms at
  // 48000 Hz adds 960 ticks. Fractions of a tick are dropped.
  auto ticks = static_cast<std::uint64_t>(duration.count()) * config_.clock_rate / 1'000'000u;
  sample_timestamp_ += static_cast<std::uint32_t>(ticks);
  return send(std::move(p), now, true);
}

// With `store` false the packet is a resend: it earns no credit, does not count as sent and leaves
// the history alone.
Status RtpSender::send(RtpPacket p, TimePoint now, bool store) {
  if (p.payload.empty()) return fail("an RTP packet needs a payload");
  p.ssrc = config_.ssrc;
  p.payload_type = config_.payload_type;
  if (config_.ext_mid && !config_.mid.empty())
    p.set_extension(*config_.ext_mid, {config_.mid.begin(), config_.mid.end()});
  // A resend gets a new transport-wide number too, since that number identifies a transmission and
  // not a media packet.
  if (config_.ext_transport_cc) {
    std::uint16_t t = twcc_->next();
    p.set_extension(*config_.ext_transport_cc, {std::uint8_t(t >> 8), std::uint8_t(t)});
  }
  auto bytes = p.serialize();
  if (store) {
    // A packet of 1200 bytes earns 300 bytes of resend credit, up to the cap.
    resend_credit_ = std::min(resend_credit_ + kResendShare * double(bytes.size()), kResendBurst);
    stats_.packets_sent++;
    stats_.bytes_sent += p.payload.size();
    last_send_ = now;
    last_timestamp_ = p.timestamp;
    if (!next_report_) next_report_ = now + config_.report_interval;
    if (!history_.empty()) {
      // The ring is indexed by sequence number, so a new packet replaces the one `history_.size()`
      // before it. `p` is moved from here, which is why it was serialized first.
      auto& slot = history_[p.sequence % history_.size()];
      slot.packet = std::move(p);
      slot.valid = true;
      slot.resent_at.reset();
    }
  }
  if (cb_.send_rtp) cb_.send_rtp(bytes);
  return {};
}

void RtpSender::handle_rtcp(const RtcpInfo& info, TimePoint now) {
  for (const auto& r : info.reports) {
    if (r.ssrc != config_.ssrc) continue;
    stats_.have_report = true;
    stats_.fraction_lost = r.fraction_lost / 256.0;
    stats_.cumulative_lost = r.cumulative_lost;
    stats_.jitter = r.jitter;
    stats_.jitter_ms = config_.clock_rate ? r.jitter * 1000.0 / config_.clock_rate : 0;
    // Zero means the peer has not yet received a sender report. Otherwise the value is matched
    // with the reports kept by handle_timeout. A block that arrives 1.05 s after its report, with
    // a delay of 65536 (one second), gives 50 ms; negative results are dropped.
    if (r.last_sr != 0) {
      for (const auto& sent : reports_) {
        if (sent.middle != r.last_sr) continue;
        auto delay = std::chrono::microseconds(static_cast<std::int64_t>(r.delay_since_last_sr) *
                                               1'000'000 / 65536);
        auto rtt = std::chrono::duration_cast<std::chrono::microseconds>(wall() - sent.at) - delay;
        if (rtt.count() >= 0) stats_.round_trip = rtt;
        break;
      }
    }
  }
  bool over_budget = false;
  for (const auto& n : info.nacks) {
    if (n.media_ssrc != config_.ssrc || history_.empty()) continue;
    for (std::uint16_t seq : n.sequences) {
      auto& slot = history_[seq % history_.size()];
      // Different sequence numbers share a slot: with 512 slots, 488 and 1000 both map to 488.
      // Comparing the number keeps a newer packet from being sent in place of the one asked for.
      if (!slot.valid || slot.packet.sequence != seq) {
        log::trace(kTarget, "NACK for {} of SSRC {} is out of the history", seq, config_.ssrc);
        continue;
      }
      if (slot.resent_at && now - *slot.resent_at < kResendGap) continue;
      double size = double(slot.packet.payload.size() + 12);
      // Goes on to the next number instead of stopping, as a smaller packet may still fit the
      // credit. The flag limits the log to one line per call.
      if (resend_credit_ < size) {
        if (!over_budget)
          log::trace(kTarget, "NACK for SSRC {} is over the retransmission budget", config_.ssrc);
        over_budget = true;
        continue;
      }
      resend_credit_ -= size;
      slot.resent_at = now;
      stats_.retransmitted++;
      (void)send(slot.packet, now, false);
    }
  }
  // One key frame answers every request of the packet.
  const auto ours =
      std::ranges::find(info.keyframe_requests, config_.ssrc, &KeyframeRequest::media_ssrc);
  if (ours == info.keyframe_requests.end()) return;
  // If both kinds of request name this stream, the callback is told FIR.
  const bool fir = std::ranges::any_of(info.keyframe_requests, [&](const KeyframeRequest& k) {
    return k.media_ssrc == config_.ssrc && k.fir;
  });
  log::debug(kTarget, "key frame requested ({}) for SSRC {}", fir ? "FIR" : "PLI", config_.ssrc);
  if (cb_.on_keyframe_request) cb_.on_keyframe_request(fir);
}

void RtpSender::handle_timeout(TimePoint now) {
  if (!next_report_ || now < *next_report_) return;
  // Counts from `now`, so a late call yields one report and not a burst to catch up.
  next_report_ = now + config_.report_interval;
  auto wall_now = wall();
  SenderInfo s;
  s.ssrc = config_.ssrc;
  s.ntp = NtpTime::from(wall_now);
  auto since = last_send_ ? std::chrono::duration_cast<std::chrono::microseconds>(now - *last_send_)
                          : std::chrono::microseconds(0);
  if (since.count() < 0) since = std::chrono::microseconds(0);
  // Carries the last timestamp forward to the moment of the report, so that it matches the NTP
  // time beside it. Half a second after timestamp 90000 at 90 kHz it is 135000.
  s.rtp_timestamp =
      last_timestamp_ + static_cast<std::uint32_t>(static_cast<std::uint64_t>(since.count()) *
                                                   config_.clock_rate / 1'000'000u);
  s.packet_count = static_cast<std::uint32_t>(stats_.packets_sent);
  s.octet_count = static_cast<std::uint32_t>(stats_.bytes_sent);
  // Keeps the middle 32 bits, the form in which the peer echoes them, for the latest 8 reports. An
  // answer to an older one gives no round trip.
  reports_.push_back({s.ntp.middle_32(), wall_now});
  if (reports_.size() > 8) reports_.erase(reports_.begin());
  if (cb_.send_rtcp) cb_.send_rtcp(build_sender_report(s, config_.cname));
}

}  // namespace velmora::rtc

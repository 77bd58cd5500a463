// The session's peer connection behind an interface the session owns: the WebRTC stack's in the
// agent, an in-process fake in the tests (agent/session/testing/fake_peer.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/session/offer.hpp"
#include "base/error.hpp"
#include "rtc/datachannel.hpp"
#include "rtc/peer_connection.hpp"
#include "rtc/rtp.hpp"
#include "third_party/sorrel-udp/udp.hpp"

namespace velmora::session {

// A data channel the viewer opened.
class PeerChannel {
 public:
  virtual ~PeerChannel() = default;
  virtual const std::string& label() const = 0;
  virtual rtc::DataChannelState ready_state() const = 0;
  virtual Status send_text(std::string_view text) = 0;
  virtual Status send_binary(std::span<const std::uint8_t> data) = 0;
  // Bytes queued and not yet handed on.
  virtual std::size_t buffered_amount() const = 0;
  // Events in arrival order, those that came before a handler at once; an empty handler stops
  // the events before it returns.
  virtual void set_event_handler(std::function<void(rtc::DataChannelEvent)> handler) = 0;
  // Stops taking the viewer's messages (its send window closes) until resumed; nothing is lost.
  virtual void pause_reading() = 0;
  virtual void resume_reading() = 0;
  // Closes the channel (Close follows); what the viewer sends on it from then on is dropped.
  virtual void close() = 0;
};

// Called from the connection's own threads; they must not block.
struct PeerHandler {
  std::function<void(std::shared_ptr<PeerChannel>)> on_data_channel;
  std::function<void(const rtc::CandidateInit&)> on_ice_candidate;
  std::function<void(rtc::PeerConnectionState)> on_state;
  std::function<void()> on_keyframe_request;                // PLI or FIR
  std::function<void(double fraction_lost)> on_audio_loss;  // a receiver report on the audio
};

struct PeerConfig {
  std::vector<rtc::IceServerConfig> ice_servers;
  std::vector<sorrel::IpAddress> host_addresses;  // empty: every usable IPv4 interface
  std::uint32_t video_ssrc = 0;
  std::uint32_t audio_ssrc = 0;
};

class Peer {
 public:
  virtual ~Peer() = default;
  virtual Status set_remote_description(const Offer& offer) = 0;
  virtual Result<std::string> create_answer() = 0;
  virtual Status set_local_description(std::string_view answer) = 0;
  // The DER of the viewer's certificate that DTLS verified, once the handshake is done.
  virtual std::optional<std::vector<std::uint8_t>> remote_certificate() const = 0;
  virtual Status add_ice_candidate(const rtc::CandidateInit& candidate) = 0;
  virtual Status write_video(const rtc::RtpPacket& packet) = 0;
  virtual Status write_audio(std::span<const std::uint8_t> opus,
                             std::chrono::microseconds duration) = 0;
  // Blocking: ends the connection and its threads.
  virtual void close() = 0;
};

// Makes a session's peer connection with its video and audio tracks.
using PeerFactory = std::function<Result<std::shared_ptr<Peer>>(PeerConfig, PeerHandler)>;

// The WebRTC stack's peer connection.
Result<std::shared_ptr<Peer>> connect_rtc_peer(PeerConfig config, PeerHandler handler);

}  // namespace velmora::session

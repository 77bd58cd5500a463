// The peer connection of one viewer session: ICE over one UDP socket bound to 0.0.0.0:0 (through
// sorrel-udp), DTLS (client role), SRTP for the two sent tracks and SCTP data channels opened
// by the viewer, all on that socket (RFC 7983).
//
// Threading: each peer connection runs one thread with its own Boost.Asio io_context, which
// waits on the socket and on one timer serving the deadlines of every layer. All state is
// guarded by one recursive mutex, shared with the data channels: the public methods (and
// DataChannel's) may be called from any thread; they take the mutex and act at once. Handler
// callbacks run with the mutex held, on the loop thread or inside the public call that caused
// them; they must not block (they are meant to push into a queue). close() (or the destructor)
// stops and joins the thread; a peer connection must not be closed or destroyed from inside
// its own callbacks.
//
// Log targets "rtc::ice", "rtc::dtls", "rtc::sctp".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "rtc/datachannel.hpp"
#include "rtc/rtcp.hpp"
#include "rtc/rtp.hpp"
#include "rtc/sdp.hpp"
#include "third_party/sorrel-udp/udp.hpp"

namespace velmora::rtc {

// The peer-connection states, with their one-byte values.
enum class PeerConnectionState : std::uint8_t {
  Unspecified = 0,
  New = 1,
  Connecting = 2,
  Connected = 3,
  Disconnected = 4,
  Failed = 5,
  Closed = 6,
};

struct IceServerConfig {
  std::vector<std::string> urls;  // "stun:host[:port]", "turn:host[:port][?transport=udp]"
  std::optional<std::string> username;
  std::optional<std::string> credential;
};

// A candidate in its JSON-init form.
struct CandidateInit {
  std::string candidate;  // "candidate:..."
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
};

struct PeerConnectionConfig {
  std::vector<IceServerConfig> ice_servers;
  std::string bind_address = "0.0.0.0:0";
  // The host candidates' addresses; empty: every usable IPv4 interface.
  std::vector<sorrel::IpAddress> host_addresses;
};

struct PeerConnectionHandler {
  std::function<void(std::shared_ptr<DataChannel>)> on_data_channel;
  std::function<void(const CandidateInit&)> on_ice_candidate;
  std::function<void(PeerConnectionState)> on_state;
  // PLI or FIR for the video track.
  std::function<void()> on_keyframe_request;
  // A receiver report block about the audio track: its fraction lost (0..1).
  std::function<void(double fraction_lost)> on_audio_loss;
};

class PeerConnection;

// The video track: RTP packets of the packetizer, written one at a time.
class VideoTrack {
 public:
  // Writes one packet; its sequence number, timestamp and marker are kept, SSRC and payload
  // type are the track's. Before the connection is up, packets are dropped.
  Status write_rtp(const RtpPacket& packet);
  // Parses and writes one serialized RTP packet.
  Status write_rtp(std::span<const std::uint8_t> packet);
  // Receiver-report figures (loss, jitter) and counters.
  RtpSenderStats stats() const;
  std::uint32_t ssrc() const noexcept { return ssrc_; }

 private:
  friend class PeerConnection;
  VideoTrack(std::weak_ptr<PeerConnection> pc, std::uint32_t ssrc)
      : pc_(std::move(pc)), ssrc_(ssrc) {}
  std::weak_ptr<PeerConnection> pc_;
  std::uint32_t ssrc_;
};

// The audio track: one Opus packet at a time with its duration.
class AudioTrack {
 public:
  Status write_sample(std::span<const std::uint8_t> opus, std::chrono::microseconds duration);
  RtpSenderStats stats() const;
  std::uint32_t ssrc() const noexcept { return ssrc_; }

 private:
  friend class PeerConnection;
  AudioTrack(std::weak_ptr<PeerConnection> pc, std::uint32_t ssrc)
      : pc_(std::move(pc)), ssrc_(ssrc) {}
  std::weak_ptr<PeerConnection> pc_;
  std::uint32_t ssrc_;
};

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  // Binds the socket, makes the DTLS certificate and starts the loop thread.
  static Result<std::shared_ptr<PeerConnection>> create(PeerConnectionConfig config,
                                                        PeerConnectionHandler handler);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // At most one of each, before the offer is answered.
  Result<std::shared_ptr<VideoTrack>> add_video_track(std::uint32_t ssrc);
  Result<std::shared_ptr<AudioTrack>> add_audio_track(std::uint32_t ssrc);

  // The viewer's offer. A later offer is answered again over the same transports.
  Status set_remote_description(std::string_view offer_sdp);
  // The same offer parsed already; `offer_sdp` is its text, kept as the remote description.
  Status set_remote_description(SessionDescription offer, std::string offer_sdp);
  // The answer, carrying the candidates known so far.
  Result<std::string> create_answer();
  Status set_local_description(std::string_view answer_sdp);
  std::optional<std::string> local_description() const;
  std::optional<std::string> remote_description() const;
  // The DER of the viewer's certificate that DTLS verified, once the handshake is done.
  std::optional<std::vector<std::uint8_t>> remote_certificate() const;

  // A trickled remote candidate; an empty candidate text (end of candidates) is accepted.
  Status add_ice_candidate(const CandidateInit& candidate);

  PeerConnectionState state() const;
  // The local socket address (port chosen by the system).
  sorrel::SocketAddress local_address() const;
  // Sends close_notify, releases TURN allocations, stops and joins the loop thread.
  void close();

  struct Impl;

 private:
  friend class VideoTrack;
  friend class AudioTrack;
  PeerConnection() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::rtc

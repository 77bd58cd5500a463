// SDP offer parsing and answer building for the agent's one kind of peer connection.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velmora::rtc {

// What an offer may hold; a browser's offer is a few KiB. Larger offers, and offers whose lines
// carry control characters or whose media kinds, protocols, formats or mids are not tokens, are
// refused.
inline constexpr std::size_t kMaxSdpSize = 64 * 1024;
inline constexpr std::size_t kMaxSdpLines = 2000;
inline constexpr std::size_t kMaxMediaSections = 32;
inline constexpr std::size_t kMaxFormats = 128;      // per m-line
inline constexpr std::size_t kMaxFeedback = 32;      // rtcp-fb values per payload type
inline constexpr std::size_t kMaxFingerprints = 64;  // in the whole description

// Header extension URIs the agent registers.
inline constexpr std::string_view kExtMid = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr std::string_view kExtRid = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
inline constexpr std::string_view kExtRepairedRid =
    "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id";
inline constexpr std::string_view kExtTransportCc =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// A certificate fingerprint: hash name in lower case ("sha-256") and the digest as upper-case
// colon-separated hex pairs.
struct Fingerprint {
  std::string algorithm;
  std::string value;

  // "sha-256 ab:cd:..." (the attribute's value); nothing when the hash or digest is missing.
  static std::optional<Fingerprint> parse(std::string_view attr_value);
  // The fingerprint of a DER certificate with the given hash name; nothing for an unknown hash.
  static std::optional<Fingerprint> of_certificate(std::string_view algorithm,
                                                   std::span<const std::uint8_t> der);
  // Whether the DER certificate has this fingerprint.
  bool matches(std::span<const std::uint8_t> der) const;
  // "sha-256 AB:CD:..."
  std::string to_string() const { return algorithm + " " + value; }
};

// Whether a DER certificate satisfies the fingerprints of a description: every one of a hash
// we know matches it, and there is at least one such.
bool certificate_matches(std::span<const Fingerprint> fingerprints,
                         std::span<const std::uint8_t> der);

enum class MediaKind : std::uint8_t { Audio, Video, Application, Other };

struct RtpCodec {
  int payload_type = 0;
  std::string name;  // as written in the rtpmap ("H264", "opus")
  std::uint32_t clock_rate = 0;
  int channels = 0;  // 0 when the rtpmap names none
  std::string fmtp;
  std::vector<std::string> feedback;  // "nack", "nack pli", "transport-cc", ...

  // The value of one fmtp parameter ("packetization-mode"), if present.
  std::optional<std::string> fmtp_param(std::string_view key) const;
};

struct Extmap {
  int id = 0;
  std::string uri;
};

struct MediaDescription {
  MediaKind kind = MediaKind::Other;
  std::string kind_text;  // "audio", "video", "application", ...
  std::uint16_t port = 9;
  std::string protocol;
  std::vector<std::string> formats;
  std::optional<std::string> mid;
  std::string direction = "sendrecv";
  std::vector<RtpCodec> codecs;
  std::vector<Extmap> extmaps;
  bool rtcp_mux = false;
  std::optional<std::string> ice_ufrag;
  std::optional<std::string> ice_pwd;
  std::vector<Fingerprint> fingerprints;
  std::optional<std::string> setup;
  std::optional<std::uint16_t> sctp_port;  // a=sctp-port or the legacy sctpmap port
  bool legacy_sctpmap = false;
  std::optional<std::uint64_t> max_message_size;
  std::vector<std::string> candidates;  // attribute values without "candidate:"

  const RtpCodec* codec(int payload_type) const;
  std::optional<int> extmap_id(std::string_view uri) const;
};

struct SessionDescription {
  std::string origin;                            // o= line value
  std::vector<std::vector<std::string>> groups;  // a=group values split on blanks
  std::optional<std::string> ice_ufrag;
  std::optional<std::string> ice_pwd;
  std::vector<Fingerprint> fingerprints;
  std::optional<std::string> setup;
  std::vector<MediaDescription> media;

  // Media-level value, else the session-level one.
  std::optional<std::string> ice_ufrag_of(const MediaDescription& m) const;
  std::optional<std::string> ice_pwd_of(const MediaDescription& m) const;
  const std::vector<Fingerprint>& fingerprints_of(const MediaDescription& m) const;
  // Every fingerprint of the description, media-level first, without duplicates.
  std::vector<Fingerprint> all_fingerprints() const;
};

// Parses SDP text of the WebRTC dialect (CRLF or LF line ends): session attributes, every m-line
// with its rtpmap/fmtp/rtcp-fb, extmaps, mid, direction, ICE credentials, fingerprints, setup,
// sctp-port / sctpmap and max-message-size. Media-level values fall back to session-level ones
// through the accessors. Errors name the offending line.
Result<SessionDescription> parse_sdp(std::string_view text);

// The largest message the peer of a data-channel m-line takes: 64 KiB when it names none,
// unlimited for 0.
std::uint64_t remote_max_message_size(const MediaDescription& m);
// That of the description's first SCTP application m-line (the data channel), if it has one.
std::optional<std::uint64_t> data_channel_max_message_size(const SessionDescription& d);

struct AnswerOptions {
  std::string ice_ufrag;
  std::string ice_pwd;
  Fingerprint fingerprint;  // of our DTLS certificate
  std::uint32_t video_ssrc = 0;
  std::uint32_t audio_ssrc = 0;
  std::string cname;
  std::uint64_t session_id = 0;       // o= session id, the same for every answer of a session
  std::uint64_t session_version = 2;  // o= version, raised for each later answer
  std::uint16_t sctp_port = 5000;
  std::uint64_t max_message_size = 4 * 1024 * 1024;
  // Local candidates known when answering (attribute values without "candidate:"), written
  // on every accepted m-line; end_of_candidates adds a=end-of-candidates.
  std::vector<std::string> candidates;
  bool end_of_candidates = false;
};

// What one answered m-line carries.
struct NegotiatedMedia {
  std::size_t index = 0;  // m-line index
  MediaKind kind = MediaKind::Other;
  std::string mid;
  bool accepted = false;
  bool sending = false;  // our track is sent on it
  int payload_type = -1;
  std::uint32_t ssrc = 0;
  std::optional<int> ext_mid;
  std::optional<int> ext_transport_cc;
  std::optional<int> ext_rid;
  std::optional<int> ext_repaired_rid;
  bool nack = false;
  bool pli = false;
  bool fir = false;
  bool transport_cc = false;
  std::uint16_t remote_sctp_port = 5000;
  // 64 KiB when the offer names none, unlimited for 0. aiortc announces 65536 yet takes messages
  // of any size: the limit handed to SCTP is the peer connection's choice.
  std::uint64_t remote_max_message_size = 65536;
};

struct Answer {
  std::string sdp;
  std::vector<NegotiatedMedia> media;
  std::string remote_ice_ufrag;
  std::string remote_ice_pwd;
  std::vector<Fingerprint> remote_fingerprints;

  const NegotiatedMedia* video() const;
  const NegotiatedMedia* audio() const;
  const NegotiatedMedia* data() const;
};

// Builds the answer to an offer: one m-line per offered m-line in offer order, BUNDLE over the
// accepted ones, rtcp-mux, setup:active, our ICE credentials and certificate fingerprint on every
// m-line. The first video m-line with H.264 packetization-mode=1 / profile-level-id=42e01f gets
// the "screen" track (stream "velmora", sendonly) with the offer's payload type; the first audio
// m-line with opus/48000/2 gets "audio" (stream "velmora-audio"); other media m-lines are
// rejected (port 0). The first application m-line is the data channel. Candidates gathered later
// trickle. Fails when the offer has no ICE credentials, no fingerprint,
// a setup role that leaves us no client role, or no m-line that can be accepted.
Result<Answer> create_answer(const SessionDescription& offer, const AnswerOptions& options);

}  // namespace velmora::rtc

/*
 * Checks the SDP code on text alone, with no network and no peer process. parse_sdp turns an offer
 * into a session description, and create_answer turns that and AnswerOptions into the answer text
 * plus the negotiated values per m-line. The two constant offers below are the base: tests use
 * them as they are, or copy the Chromium one and change or append a few lines so that a failure
 * can come only from that change. Fingerprints are also tested apart from SDP, against short byte
 * arrays that stand for a certificate.
 */
#include "rtc/sdp.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace velmora::rtc {
namespace {

// As Chromium offers for a viewer: recvonly video and audio transceivers plus a data channel.
constexpr std::string_view kChromiumOffer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1 2\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103 104 105 106 107 108 109 127 125 39 40 45 46\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:hUqx\r\n"
    "a=ice-pwd:QaH2q0rHk0Kf2jvp3R9GrVjp\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "4F:0D:6A:1E:6B:57:8D:16:8E:7B:02:7C:23:9F:55:8A:01:4E:AF:90:1D:9F:9B:D2:1B:4E:AF:58:5D:9C:77:"
    "A1\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:toffset\r\n"
    "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"
    "a=extmap:3 urn:3gpp:video-orientation\r\n"
    "a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
    "a=extmap:5 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n"
    "a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
    "a=extmap:10 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id\r\n"
    "a=extmap:11 urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id\r\n"
    "a=recvonly\r\n"
    "a=rtcp-mux\r\n"
    "a=rtcp-rsize\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=rtcp-fb:96 goog-remb\r\n"
    "a=rtcp-fb:96 transport-cc\r\n"
    "a=rtcp-fb:96 ccm fir\r\n"
    "a=rtcp-fb:96 nack\r\n"
    "a=rtcp-fb:96 nack pli\r\n"
    "a=rtpmap:97 rtx/90000\r\n"
    "a=fmtp:97 apt=96\r\n"
    "a=rtpmap:102 H264/90000\r\n"
    "a=rtcp-fb:102 goog-remb\r\n"
    "a=rtcp-fb:102 transport-cc\r\n"
    "a=rtcp-fb:102 ccm fir\r\n"
    "a=rtcp-fb:102 nack\r\n"
    "a=rtcp-fb:102 nack pli\r\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
    "a=rtpmap:103 rtx/90000\r\n"
    "a=fmtp:103 apt=102\r\n"
    "a=rtpmap:104 H264/90000\r\n"
    "a=rtcp-fb:104 goog-remb\r\n"
    "a=rtcp-fb:104 transport-cc\r\n"
    "a=rtcp-fb:104 ccm fir\r\n"
    "a=rtcp-fb:104 nack\r\n"
    "a=rtcp-fb:104 nack pli\r\n"
    "a=fmtp:104 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f\r\n"
    "a=rtpmap:105 rtx/90000\r\n"
    "a=fmtp:105 apt=104\r\n"
    "a=rtpmap:106 H264/90000\r\n"
    "a=rtcp-fb:106 goog-remb\r\n"
    "a=rtcp-fb:106 transport-cc\r\n"
    "a=rtcp-fb:106 ccm fir\r\n"
    "a=rtcp-fb:106 nack\r\n"
    "a=rtcp-fb:106 nack pli\r\n"
    "a=fmtp:106 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:107 rtx/90000\r\n"
    "a=fmtp:107 apt=106\r\n"
    "a=rtpmap:108 H264/90000\r\n"
    "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f\r\n"
    "a=rtpmap:109 rtx/90000\r\n"
    "a=fmtp:109 apt=108\r\n"
    "a=rtpmap:127 H264/90000\r\n"
    "a=fmtp:127 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f\r\n"
    "a=rtpmap:125 rtx/90000\r\n"
    "a=fmtp:125 apt=127\r\n"
    "a=rtpmap:39 H264/90000\r\n"
    "a=fmtp:39 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=4d001f\r\n"
    "a=rtpmap:40 rtx/90000\r\n"
    "a=fmtp:40 apt=39\r\n"
    "a=rtpmap:45 AV1/90000\r\n"
    "a=rtpmap:46 rtx/90000\r\n"
    "a=fmtp:46 apt=45\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:hUqx\r\n"
    "a=ice-pwd:QaH2q0rHk0Kf2jvp3R9GrVjp\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "4F:0D:6A:1E:6B:57:8D:16:8E:7B:02:7C:23:9F:55:8A:01:4E:AF:90:1D:9F:9B:D2:1B:4E:AF:58:5D:9C:77:"
    "A1\r\n"
    "a=setup:actpass\r\n"
    "a=mid:1\r\n"
    "a=extmap:14 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
    "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"
    "a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
    "a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
    "a=recvonly\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=rtcp-fb:111 transport-cc\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "a=rtpmap:63 red/48000/2\r\n"
    "a=fmtp:63 111/111\r\n"
    "a=rtpmap:9 G722/8000\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:13 CN/8000\r\n"
    "a=rtpmap:110 telephone-event/48000\r\n"
    "a=rtpmap:126 telephone-event/8000\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:hUqx\r\n"
    "a=ice-pwd:QaH2q0rHk0Kf2jvp3R9GrVjp\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "4F:0D:6A:1E:6B:57:8D:16:8E:7B:02:7C:23:9F:55:8A:01:4E:AF:90:1D:9F:9B:D2:1B:4E:AF:58:5D:9C:77:"
    "A1\r\n"
    "a=setup:actpass\r\n"
    "a=mid:2\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

// As aiortc 1.4 offers (captured, addresses changed): LF line ends, ICE credentials per m-line,
// candidates inline, the data channel last in the legacy DTLS/SCTP form.
constexpr std::string_view kAiortcOffer =
    "v=0\n"
    "o=- 4006873161 4006873161 IN IP4 0.0.0.0\n"
    "s=-\n"
    "t=0 0\n"
    "a=group:BUNDLE 0 1 2\n"
    "a=msid-semantic:WMS *\n"
    "m=video 32961 UDP/TLS/RTP/SAVPF 97 98 99 100 101 102\n"
    "c=IN IP4 127.0.0.1\n"
    "a=recvonly\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\n"
    "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\n"
    "a=mid:0\n"
    "a=msid:f50215c8-980f-46c5-bf7a-6ac0ed02cf37 e492e4f5-8c6c-410f-9bf1-5533cf0f9156\n"
    "a=rtcp:9 IN IP4 0.0.0.0\n"
    "a=rtcp-mux\n"
    "a=ssrc-group:FID 1927028739 2492502796\n"
    "a=ssrc:1927028739 cname:daaaf1d3-bee4-4163-abcc-959ab1256060\n"
    "a=ssrc:2492502796 cname:daaaf1d3-bee4-4163-abcc-959ab1256060\n"
    "a=rtpmap:97 VP8/90000\n"
    "a=rtcp-fb:97 nack\n"
    "a=rtcp-fb:97 nack pli\n"
    "a=rtcp-fb:97 goog-remb\n"
    "a=rtpmap:98 rtx/90000\n"
    "a=fmtp:98 apt=97\n"
    "a=rtpmap:99 H264/90000\n"
    "a=rtcp-fb:99 nack\n"
    "a=rtcp-fb:99 nack pli\n"
    "a=rtcp-fb:99 goog-remb\n"
    "a=fmtp:99 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\n"
    "a=rtpmap:100 rtx/90000\n"
    "a=fmtp:100 apt=99\n"
    "a=rtpmap:101 H264/90000\n"
    "a=rtcp-fb:101 nack\n"
    "a=rtcp-fb:101 nack pli\n"
    "a=rtcp-fb:101 goog-remb\n"
    "a=fmtp:101 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\n"
    "a=rtpmap:102 rtx/90000\n"
    "a=fmtp:102 apt=101\n"
    "a=candidate:f957a2332b1715da3b0ef8ba684454eb 1 udp 2130706431 127.0.0.1 32961 typ host\n"
    "a=end-of-candidates\n"
    "a=ice-ufrag:38sV\n"
    "a=ice-pwd:CNXhSn9CdpTeL7IKiIIWYh\n"
    "a=fingerprint:sha-256 "
    "65:DE:C7:29:C8:BC:66:0C:5E:93:15:06:6C:BF:76:E9:8E:14:02:4F:19:AE:9F:1F:FD:4B:FE:A3:7F:26:"
    "FA:68\n"
    "a=setup:actpass\n"
    "m=audio 37628 UDP/TLS/RTP/SAVPF 96 0 8\n"
    "c=IN IP4 127.0.0.1\n"
    "a=recvonly\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\n"
    "a=extmap:2 urn:ietf:params:rtp-hdrext:ssrc-audio-level\n"
    "a=mid:1\n"
    "a=msid:f50215c8-980f-46c5-bf7a-6ac0ed02cf37 774ce7f7-288c-4c67-ba54-43906d33be2e\n"
    "a=rtcp:9 IN IP4 0.0.0.0\n"
    "a=rtcp-mux\n"
    "a=ssrc:1649732304 cname:daaaf1d3-bee4-4163-abcc-959ab1256060\n"
    "a=rtpmap:96 opus/48000/2\n"
    "a=rtpmap:0 PCMU/8000\n"
    "a=rtpmap:8 PCMA/8000\n"
    "a=candidate:f957a2332b1715da3b0ef8ba684454eb 1 udp 2130706431 127.0.0.1 37628 typ host\n"
    "a=end-of-candidates\n"
    "a=ice-ufrag:u93m\n"
    "a=ice-pwd:oPgTZ8aHaMC98t0QFpzK1B\n"
    "a=fingerprint:sha-256 "
    "65:DE:C7:29:C8:BC:66:0C:5E:93:15:06:6C:BF:76:E9:8E:14:02:4F:19:AE:9F:1F:FD:4B:FE:A3:7F:26:"
    "FA:68\n"
    "a=setup:actpass\n"
    "m=application 44337 DTLS/SCTP 5000\n"
    "c=IN IP4 127.0.0.1\n"
    "a=mid:2\n"
    "a=sctpmap:5000 webrtc-datachannel 65535\n"
    "a=max-message-size:65536\n"
    "a=candidate:f957a2332b1715da3b0ef8ba684454eb 1 udp 2130706431 127.0.0.1 44337 typ host\n"
    "a=end-of-candidates\n"
    "a=ice-ufrag:kDZ0\n"
    "a=ice-pwd:ESXWsCNppjoSzlbpQQKZZD\n"
    "a=fingerprint:sha-256 "
    "65:DE:C7:29:C8:BC:66:0C:5E:93:15:06:6C:BF:76:E9:8E:14:02:4F:19:AE:9F:1F:FD:4B:FE:A3:7F:26:"
    "FA:68\n"
    "a=setup:actpass\n";

// Fixed values let the tests look for exact lines in the answer. The fingerprint is only three
// bytes long because create_answer writes it out as given. No candidates are set; a test that
// needs them adds them to its own copy.
AnswerOptions options() {
  AnswerOptions o;
  o.ice_ufrag = "abcd";
  o.ice_pwd = "0123456789abcdefghijkl";
  o.fingerprint = {"sha-256", "01:02:03"};
  o.video_ssrc = 1001;
  o.audio_ssrc = 2003;
  o.cname = "velmora-cname";
  o.session_id = 42;
  return o;
}

// This is a plain substring search, so the needles mostly carry their line end: "SAVPF 106\r\n"
// proves that 106 is the last format, while "SAVPF 106" would also match a longer list.
bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

TEST(Sdp, ParsesChromiumOffer) {
  auto sd = parse_sdp(kChromiumOffer);
  ASSERT_TRUE(sd) << sd.error().full();
  // An ASSERT, because the lines below index into media and would read past its end if a section
  // were missing.
  ASSERT_EQ(sd->media.size(), 3u);
  const auto& v = sd->media[0];
  EXPECT_EQ(v.kind, MediaKind::Video);
  EXPECT_EQ(v.mid, "0");
  EXPECT_EQ(v.direction, "recvonly");
  EXPECT_TRUE(v.rtcp_mux);
  ASSERT_NE(v.codec(106), nullptr);
  // The parameter is looked up by name among the parts of the fmtp line that semicolons separate.
  EXPECT_EQ(v.codec(106)->fmtp_param("profile-level-id"), "42e01f");
  // The five are goog-remb, transport-cc, ccm fir, nack and nack pli. Parsing keeps feedback that
  // the answer later leaves out.
  EXPECT_EQ(v.codec(106)->feedback.size(), 5u);
  EXPECT_EQ(v.extmap_id(kExtTransportCc), 4);
  EXPECT_EQ(sd->ice_ufrag_of(v), "hUqx");
  ASSERT_EQ(sd->fingerprints_of(v).size(), 1u);
  EXPECT_EQ(sd->fingerprints_of(v)[0].algorithm, "sha-256");
  EXPECT_TRUE(sd->fingerprints_of(v)[0].value.starts_with("4F:0D:6A"));
  EXPECT_EQ(sd->media[2].sctp_port, 5000);
  EXPECT_EQ(sd->media[2].max_message_size, 262144u);
  // The offer repeats one fingerprint in all three sections; the list for the whole session holds
  // it once.
  EXPECT_EQ(sd->all_fingerprints().size(), 1u);
}

TEST(Sdp, AnswersChromiumOffer) {
  auto sd = parse_sdp(kChromiumOffer);
  ASSERT_TRUE(sd);
  auto ans = create_answer(*sd, options());
  ASSERT_TRUE(ans) << ans.error().full();
  const std::string& s = ans->sdp;
  EXPECT_TRUE(contains(s, "a=group:BUNDLE 0 1 2\r\n"));
  // The 42 is session_id from the options, not the id in the offer's own o= line.
  EXPECT_TRUE(contains(s, "o=- 42 2 IN IP4 127.0.0.1\r\n"));
  // Of the offered H264 formats only 106 has both packetization-mode=1 and profile 42e01f: 102 has
  // the mode but profile 42001f, 104 has the profile but mode 0. The answer names that one format,
  // without its rtx partner 107.
  EXPECT_TRUE(contains(s, "m=video 9 UDP/TLS/RTP/SAVPF 106\r\n"));
  EXPECT_TRUE(contains(s, "a=rtpmap:106 H264/90000\r\n"));
  EXPECT_TRUE(contains(
      s, "a=fmtp:106 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"));
  EXPECT_TRUE(contains(s, "a=rtcp-fb:106 nack\r\na=rtcp-fb:106 nack pli\r\n"));
  EXPECT_TRUE(contains(s, "a=rtcp-fb:106 transport-cc\r\n"));
  // Offered for 106 but not taken up. The answer lists only the feedback this side agrees to use.
  EXPECT_FALSE(contains(s, "goog-remb"));
  // Header extensions keep the ids of the offer, since both ends must use the same number for the
  // same extension. Here 4 is the offer's id for transport-wide congestion control.
  EXPECT_TRUE(contains(s, "a=extmap:4 " + std::string(kExtTransportCc) + "\r\n"));
  EXPECT_TRUE(contains(s, "a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"));
  EXPECT_TRUE(contains(s, "a=extmap:10 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id\r\n"));
  // The offer has this extension as id 2 in both video and audio, so one search shows that neither
  // section echoes it.
  EXPECT_FALSE(contains(s, "abs-send-time"));
  EXPECT_FALSE(contains(s, "toffset"));
  // Video and audio get different stream ids, velmora and velmora-audio, so the browser sees two
  // streams with one track each.
  EXPECT_TRUE(contains(s, "a=msid:velmora screen\r\n"));
  EXPECT_TRUE(contains(s, "a=ssrc:1001 msid:velmora screen\r\n"));
  EXPECT_TRUE(contains(s, "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"));
  EXPECT_TRUE(contains(s, "a=fmtp:111 minptime=10;useinbandfec=1\r\n"));
  EXPECT_TRUE(contains(s, "a=msid:velmora-audio audio\r\n"));
  EXPECT_TRUE(contains(s, "a=ssrc:2003 cname:velmora-cname\r\n"));
  EXPECT_TRUE(contains(s, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"));
  EXPECT_TRUE(contains(s, "a=sctp-port:5000\r\n"));
  // This is our own receive limit, 4 * 1024 * 1024 bytes, and not an echo of the offer's 262144.
  // That value is the limit for what we send and is returned as remote_max_message_size, checked
  // below.
  EXPECT_TRUE(contains(s, "a=max-message-size:4194304\r\n"));
  // The offer leaves the DTLS role open with actpass. The answer has to settle it, and active
  // makes this side the DTLS client that starts the handshake.
  EXPECT_TRUE(contains(s, "a=setup:active\r\n"));
  EXPECT_FALSE(contains(s, "actpass"));
  EXPECT_TRUE(contains(s, "a=ice-ufrag:abcd\r\n"));
  EXPECT_TRUE(contains(s, "a=fingerprint:sha-256 01:02:03\r\n"));
  // Equal counts catch a line that was ended with LF alone, which would leave one CR too few.
  EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), std::count(s.begin(), s.end(), '\r'));

  // The negotiated values must agree with the text above, because the caller works with these and
  // the peer with the text. A null pointer would mean that the section was refused.
  ASSERT_NE(ans->video(), nullptr);
  EXPECT_EQ(ans->video()->payload_type, 106);
  EXPECT_EQ(ans->video()->ext_transport_cc, 4);
  EXPECT_EQ(ans->video()->ext_mid, 9);
  EXPECT_TRUE(ans->video()->nack && ans->video()->pli && ans->video()->transport_cc);
  ASSERT_NE(ans->audio(), nullptr);
  EXPECT_EQ(ans->audio()->payload_type, 111);
  EXPECT_EQ(ans->audio()->ssrc, 2003u);
  ASSERT_NE(ans->data(), nullptr);
  EXPECT_EQ(ans->data()->remote_max_message_size, 262144u);
  EXPECT_EQ(ans->remote_ice_ufrag, "hUqx");

  // The answer itself parses back, with our fingerprint and active role.
  auto back = parse_sdp(s);
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(back->media.size(), 3u);
  EXPECT_EQ(back->media[0].setup, "active");
  // The mirror of the offer's recvonly: the viewer receives, we send.
  EXPECT_EQ(back->media[0].direction, "sendonly");
}

TEST(Sdp, AnswersAiortcOffer) {
  auto sd = parse_sdp(kAiortcOffer);
  ASSERT_TRUE(sd) << sd.error().full();
  // This form has no a=sctp-port line. The port stands where the m-line has its format, and again
  // in a=sctpmap, and must still end up in sctp_port.
  EXPECT_TRUE(sd->media[2].legacy_sctpmap);
  EXPECT_EQ(sd->media[2].sctp_port, 5000);
  EXPECT_EQ(sd->media[0].candidates.size(), 1u);
  // Although the ICE credentials differ per section, the fingerprint is the same in all three and
  // is counted once.
  EXPECT_EQ(sd->all_fingerprints().size(), 1u);
  EXPECT_EQ(sd->fingerprints_of(sd->media[1])[0].value.substr(0, 5), "65:DE");
  auto o = options();
  // The candidate is given without its attribute name; create_answer puts "a=candidate:" in front,
  // as the check below shows.
  o.candidates = {"1 1 udp 2130706431 127.0.0.1 40000 typ host"};
  o.end_of_candidates = true;
  auto ans = create_answer(*sd, o);
  ASSERT_TRUE(ans) << ans.error().full();
  const std::string& s = ans->sdp;
  // The answer keeps the data channel form of the offer, here the legacy one, but ends its lines
  // with CRLF even though this offer uses LF.
  EXPECT_TRUE(contains(s, "m=application 9 DTLS/SCTP 5000\r\n"));
  EXPECT_TRUE(contains(s, "a=sctpmap:5000 webrtc-datachannel 65535\r\n"));
  // Both 99 and 101 offer packetization mode 1. 99 comes first but has profile 42001f, so the
  // answer takes 101 with 42e01f.
  EXPECT_TRUE(contains(s, "m=video 9 UDP/TLS/RTP/SAVPF 101\r\n"));
  EXPECT_TRUE(contains(s, "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"));
  // The offer has neither this extension nor this feedback, and an answer may only accept what was
  // offered.
  EXPECT_FALSE(contains(s, "transport-cc"));
  EXPECT_FALSE(contains(s, "ssrc-audio-level"));
  EXPECT_TRUE(contains(s, "m=audio 9 UDP/TLS/RTP/SAVPF 96\r\n"));
  EXPECT_TRUE(contains(s, "a=rtpmap:96 opus/48000/2\r\n"));
  // One needle for two lines checks that the end marker directly follows the last candidate.
  EXPECT_TRUE(contains(s,
                       "a=candidate:1 1 udp 2130706431 127.0.0.1 40000 typ host\r\n"
                       "a=end-of-candidates\r\n"));
  EXPECT_EQ(ans->video()->payload_type, 101);
  EXPECT_EQ(ans->video()->ext_mid, 1);
  EXPECT_FALSE(ans->video()->transport_cc);
  EXPECT_TRUE(ans->video()->nack && ans->video()->pli);
  EXPECT_EQ(ans->audio()->payload_type, 96);
  EXPECT_EQ(ans->data()->mid, "2");
  EXPECT_EQ(ans->data()->remote_max_message_size, 65536u);
  // The bundle runs on the first m-line's transport.
  EXPECT_EQ(ans->remote_ice_ufrag, "38sV");
  EXPECT_EQ(ans->remote_ice_pwd, "CNXhSn9CdpTeL7IKiIIWYh");
}

TEST(Sdp, RejectsWhatCannotBeAnswered) {
  std::string no_h264(kChromiumOffer);
  // Changes the profile of both 104 and 106. Searching from the start each time still ends,
  // because the new text does not contain the old. The 23 is the length of the searched text, 17
  // characters up to the equals sign and 6 for the profile.
  for (auto pos = no_h264.find("profile-level-id=42e01f"); pos != std::string::npos;
       pos = no_h264.find("profile-level-id=42e01f"))
    no_h264.replace(pos, 23, "profile-level-id=640c1f");
  auto sd = parse_sdp(no_h264);
  ASSERT_TRUE(sd);
  auto ans = create_answer(*sd, options());
  ASSERT_TRUE(ans);
  // Missing video does not fail the whole answer. The remaining profiles are no substitute, even
  // in packetization mode 1 as with 102 and 127, so only the video section is refused.
  EXPECT_EQ(ans->video(), nullptr);
  // Port 0 refuses an m-line. The line itself has to stay, since an answer matches the sections of
  // the offer by position.
  EXPECT_TRUE(contains(ans->sdp, "m=video 0 UDP/TLS/RTP/SAVPF"));
  // The refused section's mid 0 leaves the bundle, while audio and data go on without it.
  EXPECT_TRUE(contains(ans->sdp, "a=group:BUNDLE 1 2\r\n"));

  struct Case {
    std::string_view what, replacement;
  };
  // The first two cases rename an attribute so that it counts as unknown, which amounts to leaving
  // it out. The last lets the offerer claim the active role that our answer needs for itself.
  const Case cases[] = {
      {"a=fingerprint:", "a=x-fingerprint:"},
      {"a=ice-ufrag:", "a=x-ice-ufrag:"},
      {"a=setup:actpass", "a=setup:active"},
  };
  for (const auto& c : cases) {
    std::string text(kChromiumOffer);
    // Replaces the text in every section, so no other section can supply the value. Going on
    // behind the replacement keeps the loop from finding its own output.
    for (auto pos = text.find(c.what); pos != std::string::npos;
         pos = text.find(c.what, pos + c.replacement.size()))
      text.replace(pos, c.what.size(), c.replacement);
    auto p = parse_sdp(text);
    // Parsing must still succeed: these offers are well formed, and it is create_answer that has
    // to refuse them.
    ASSERT_TRUE(p);
    EXPECT_FALSE(create_answer(*p, options())) << c.what;
  }
}

TEST(Sdp, MaxMessageSizeOfTheOffer) {
  struct Case {
    std::string_view attr;
    std::uint64_t expect;
  };
  // A limit of 0 means that the peer takes any size and becomes the largest 64-bit value, so that
  // a plain comparison works. Without the attribute the default of 65536 applies.
  const Case cases[] = {{"a=max-message-size:262144\r\n", 262144},
                        {"a=max-message-size:0\r\n", std::numeric_limits<std::uint64_t>::max()},
                        {"", 65536}};
  for (const auto& c : cases) {
    std::string text(kChromiumOffer);
    auto pos = text.find("a=max-message-size:262144\r\n");
    // The 27 counts the 25 characters of the attribute and its CRLF. The last case therefore
    // removes the whole line and leaves no blank one.
    text.replace(pos, 27, c.attr);
    auto sd = parse_sdp(text);
    ASSERT_TRUE(sd);
    auto ans = create_answer(*sd, options());
    ASSERT_TRUE(ans);
    EXPECT_EQ(ans->data()->remote_max_message_size, c.expect) << c.attr;
  }
}

TEST(Sdp, BadInputGivesClearErrors) {
  // From the m=video lines on, each text has one bad field: missing parts, a port with trailing
  // characters, extension id 0, a negative size and a payload type that is no number. Leaving out
  // the o=, s= and t= lines is not what fails them, since a later test parses an offer with only
  // v= and an m-line.
  const std::string_view bad[] = {
      "",
      "hello",
      "v=1\r\n",
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n",
      "v=0\r\nm=video\r\n",
      "v=0\r\nm=video 9x UDP/TLS/RTP/SAVPF 96\r\n",
      "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=extmap:0 urn:x\r\n",
      "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=max-message-size:-1\r\n",
      "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:x H264/90000\r\n",
  };
  for (auto b : bad) {
    auto r = parse_sdp(b);
    EXPECT_FALSE(r) << b;
    // EXPECT_FALSE does not end the test, so the error is read only when there is one.
    if (!r) {
      EXPECT_FALSE(r.error().what().empty());
    }
  }
}

TEST(Sdp, FingerprintParsing) {
  auto f = Fingerprint::parse("SHA-256 ab:cd:ef");
  ASSERT_TRUE(f);
  // Parsing brings the algorithm to lower case and the hex digits to upper case, so fingerprints
  // that differ only in case compare equal.
  EXPECT_EQ(f->algorithm, "sha-256");
  EXPECT_EQ(f->value, "AB:CD:EF");
  EXPECT_FALSE(Fingerprint::parse("sha-256"));
  EXPECT_FALSE(Fingerprint::parse(""));
  // The bytes need not be a real certificate, because a fingerprint is a hash over whatever bytes
  // are given.
  const std::uint8_t der[] = {1, 2, 3};
  auto own = Fingerprint::of_certificate("sha-256", der);
  ASSERT_TRUE(own);
  // SHA-256 gives 32 bytes. Each takes two hex digits and a colon, except that the last has no
  // colon: 32 * 3 - 1 = 95 characters.
  EXPECT_EQ(own->value.size(), 32u * 3 - 1);
  EXPECT_TRUE(own->matches(der));
  const std::uint8_t other[] = {1, 2, 4};
  EXPECT_FALSE(own->matches(other));
  // A hash outside the accepted ones gives no fingerprint at all, even though the input bytes are
  // fine.
  EXPECT_FALSE(Fingerprint::of_certificate("md5", der));
}

TEST(Sdp, OffersBeyondTheLimitsAreRefused) {
  // The base offer parses on its own, so a refusal comes from what is appended.
  auto with = [](std::string_view extra) {
    std::string text(kChromiumOffer);
    return text + std::string(extra);
  };
  std::string pad;
  // Each round adds 8 + 1000 + 2 = 1010 bytes, until the padding alone is longer than the limit.
  while (pad.size() <= kMaxSdpSize)
    pad += "a=x-pad:" + std::string(1000, 'p') + "\r\n";
  std::string many_lines;
  // With <= the loop makes one line more than the limit, and the lines of the base offer come on
  // top.
  for (std::size_t i = 0; i <= kMaxSdpLines; ++i)
    many_lines += "a=x\r\n";
  std::string formats = "m=video 9 UDP/TLS/RTP/SAVPF";
  // The remainder keeps each number within the payload type range of 0 to 127, so the count is at
  // fault and not a value. After 127 the numbers start again at 0.
  for (std::size_t i = 0; i <= kMaxFormats; ++i)
    formats += " " + std::to_string(i % 128);
  std::string sections;
  // The limit's worth of sections is added to the three already there, which makes three too many.
  for (std::size_t i = 0; i < kMaxMediaSections; ++i)
    sections += "m=audio 0 UDP/TLS/RTP/SAVPF 0\r\n";
  for (const auto& text : {with(pad), with(many_lines), with(formats + "\r\n"), with(sections)}) {
    auto r = parse_sdp(text);
    ASSERT_FALSE(r) << text.size();
    EXPECT_FALSE(r.error().what().empty());
  }

  // Within the limits, a wildcard feedback line per line: parsed, each format named once.
  std::string wide = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF";
  // Uses every payload type from 0 to 127 once, the widest list without repeats.
  for (int pt = 0; pt < 128; ++pt)
    wide += " " + std::to_string(pt);
  wide += "\r\n";
  for (int pt = 0; pt < 128; ++pt)
    wide += fmt::format("a=rtpmap:{} VP8/90000\r\n", pt);
  // The wildcard applies to all formats, so each line adds one entry to each of the 128 codecs.
  // The work grows with lines times formats, which is why feedback has a limit of its own.
  for (std::size_t i = 0; i < kMaxFeedback; ++i)
    wide += "a=rtcp-fb:* nack\r\n";
  auto sd = parse_sdp(wide);
  ASSERT_TRUE(sd) << sd.error().what();
  // The rtpmap lines fill in the codecs that the m-line already named and add no second entry.
  EXPECT_EQ(sd->media[0].codecs.size(), 128u);
  EXPECT_EQ(sd->media[0].codec(127)->feedback.size(), kMaxFeedback);
  // One more feedback line goes over the limit. The parser refuses the offer rather than dropping
  // the surplus.
  EXPECT_FALSE(parse_sdp(wide + "a=rtcp-fb:* nack\r\n"));
  std::string prints;
  // The values all differ, so dropping duplicates could not bring the list back under the limit.
  for (std::size_t i = 0; i <= kMaxFingerprints; ++i)
    prints += "a=fingerprint:sha-256 00:" + std::to_string(i) + "\r\n";
  EXPECT_FALSE(parse_sdp(with(prints)));
  // 300 does not fit the 7 bits that RTP has for the payload type.
  EXPECT_FALSE(parse_sdp("v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:300 VP8/90000\r\n"));
}

TEST(Sdp, ControlCharactersAndNonTokensAreRefused) {
  struct Case {
    std::string_view what, replacement;
  };
  // The first case hides a second attribute behind a bare CR, which a reader that breaks lines
  // there would take as real. A space in a mid would look like two mids in the BUNDLE line. The
  // case with the zero byte gives its length of 9 by hand, because a string_view made from the
  // literal alone would stop at that byte.
  const Case cases[] = {
      {"a=mid:0\r\n", "a=mid:0\ra=setup:passive\r\n"},
      {"a=mid:0\r\n", "a=mid:0 1\r\n"},
      {"a=mid:0\r\n", std::string_view("a=mid:\0\r\n", 9)},
      {"a=mid:0\r\n", "a=mid:\x7f\r\n"},
      {"a=mid:0\r\n", "a=mid:\r\n"},
      {"m=video 9 UDP/TLS/RTP/SAVPF 96", "m=vid\x01o 9 UDP/TLS/RTP/SAVPF 96"},
      {"m=video 9 UDP/TLS/RTP/SAVPF 96", "m=video 9 UDP/TLS//RTP 96"},
      {"m=video 9 UDP/TLS/RTP/SAVPF 96", "m=video 9 UDP/TLS/RTP/SAVPF 9\"6"},
      {"a=ice-ufrag:hUqx", "a=ice-ufrag:hU\x1bqx"},
  };
  for (const auto& c : cases) {
    std::string text(kChromiumOffer);
    auto pos = text.find(c.what);
    // Guards the replace below, which throws when the position is npos, and shows when a case no
    // longer fits the base offer.
    ASSERT_NE(pos, std::string::npos) << c.what;
    text.replace(pos, c.what.size(), c.replacement);
    auto r = parse_sdp(text);
    EXPECT_FALSE(r) << c.replacement;
  }
  // What we answer carries no control character but the line ends.
  auto ans = create_answer(*parse_sdp(kChromiumOffer), options());
  ASSERT_TRUE(ans);
  for (std::size_t i = 0; i < ans->sdp.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the comparison with
    // 0x20. As unsigned values they pass, as they are not the control characters meant here.
    auto ch = static_cast<unsigned char>(ans->sdp[i]);
    if (ch == '\r') {
      // at() throws if the CR is the very last character, so an answer cut off in the middle of a
      // line end fails too.
      ASSERT_EQ(ans->sdp.at(i + 1), '\n') << i;
    } else if (ch != '\n') {
      EXPECT_TRUE(ch >= 0x20 && ch != 0x7f) << i;
    }
  }
}

TEST(Sdp, EveryKnownFingerprintMustMatchTheCertificate) {
  const std::uint8_t der[] = {1, 2, 3};
  const std::uint8_t other[] = {1, 2, 4};
  auto sha256 = *Fingerprint::of_certificate("sha-256", der);
  auto sha1 = *Fingerprint::of_certificate("sha-1", der);
  auto wrong256 = *Fingerprint::of_certificate("sha-256", other);
  // A well-formed fingerprint whose algorithm the code does not know, so it can be neither
  // confirmed nor refuted.
  Fingerprint unknown{"md2", "00:11"};
  struct Case {
    std::vector<Fingerprint> list;
    bool ok;
  };
  // One wrong fingerprint of a known algorithm outweighs a right one, and both orders are listed
  // so that neither the first nor the last entry can decide alone. An unknown algorithm is passed
  // over when a known one matches, but does not count as a match itself. With {unknown} or an
  // empty list nothing vouches for the certificate, so the result is false.
  const Case cases[] = {
      {{sha256}, true},
      {{sha256, sha1}, true},
      {{wrong256, sha1}, false},
      {{sha1, wrong256}, false},
      {{sha256, unknown}, true},
      {{unknown}, false},
      {{}, false},
  };
  // The index is printed on failure, since the cases have no names.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(certificate_matches(cases[i].list, der), cases[i].ok) << i;
}

}  // namespace
}  // namespace velmora::rtc

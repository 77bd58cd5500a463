// The peer connection's signalling operations and their errors, without a remote peer.
#include <gtest/gtest.h>

#include <sstream>

#include "rtc/peer_connection.hpp"
#include "rtc/sdp.hpp"
#include "rtc/src/dtls.hpp"
#include "rtc/src/sctp.hpp"

namespace velmora::rtc {
namespace {

// Builds a viewer's offer with a receive-only H.264 section and a data channel section, bundled on
// one transport. Both sections repeat the same ICE credentials and fingerprint. Each call
// generates a new certificate, so two offers with the same ufrag still differ in their
// fingerprint.
std::string offer(const std::string& ufrag) {
  auto cert = *DtlsCertificate::generate();
  std::string common =
      "c=IN IP4 0.0.0.0\r\na=ice-ufrag:" + ufrag +
      "\r\na=ice-pwd:viewerpassword0123456789\r\na=fingerprint:" + cert->fingerprint().to_string() +
      "\r\na=setup:actpass\r\n";
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n" +
         common +
         "a=mid:0\r\na=recvonly\r\na=rtcp-mux\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 "
         "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n" +
         common + "a=mid:1\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
}

TEST(PeerConnection, SignallingOperations) {
  std::vector<PeerConnectionState> states;
  PeerConnectionConfig config;
  config.host_addresses = {*sorrel::IpAddress::parse("127.0.0.1")};
  PeerConnectionHandler handler;
  handler.on_state = [&](PeerConnectionState s) { states.push_back(s); };
  auto pc = PeerConnection::create(config, handler);
  ASSERT_TRUE(pc) << pc.error().what();
  EXPECT_EQ((*pc)->local_address().ip.to_string(), "0.0.0.0");
  // No bind address is configured, so the socket sits on the wildcard address with a port chosen
  // at creation; the port has to be known before any answer can name it.
  EXPECT_NE((*pc)->local_address().port, 0);
  ASSERT_TRUE((*pc)->add_video_track(0x11));
  EXPECT_FALSE((*pc)->add_video_track(0x13));

  // Before a remote description there is nothing to answer and no ICE session for a candidate to
  // join. Text that fails to parse must leave the connection as it was, so the remote description
  // is still unset afterwards.
  EXPECT_FALSE((*pc)->create_answer());
  EXPECT_FALSE((*pc)->add_ice_candidate({"candidate:1 1 udp 1 127.0.0.1 9 typ host", "0", 0, {}}));
  EXPECT_FALSE((*pc)->set_remote_description("not sdp"));
  EXPECT_FALSE((*pc)->remote_description());

  ASSERT_TRUE((*pc)->set_remote_description(offer("abcd")));
  auto answer = (*pc)->create_answer();
  ASSERT_TRUE(answer) << answer.error().what();
  // The host candidate travels in the answer.
  EXPECT_NE(answer->find(" 127.0.0.1 " + std::to_string((*pc)->local_address().port) + " typ host"),
            std::string::npos)
      << *answer;
  // The announced message size is what the data channels reassemble.
  auto parsed = parse_sdp(*answer);
  ASSERT_TRUE(parsed);
  // The answer keeps the order of the offer's sections, so the last one is the data channel
  // section.
  EXPECT_EQ(parsed->media.back().max_message_size, SctpOptions{}.max_message_size);
  // Only the text create_answer() returned is taken; one added attribute is enough for a refusal.
  // The unchanged answer is accepted right after, so the refusal does no lasting harm.
  EXPECT_FALSE((*pc)->set_local_description(*answer + "a=x:y\r\n"));
  ASSERT_TRUE((*pc)->set_local_description(*answer));
  EXPECT_EQ((*pc)->local_description(), *answer);

  // Remote candidates: mDNS names and foreign ICE sessions are refused; the end is accepted.
  EXPECT_FALSE((*pc)->add_ice_candidate({"candidate:1 1 udp 1 3f2a.local 9 typ host", "0", 0, {}}));
  EXPECT_FALSE(
      (*pc)->add_ice_candidate({"candidate:1 1 udp 1 127.0.0.1 9 typ host", "0", 0, "other"}));
  // An empty candidate string is the end-of-candidates signal. A further candidate with the
  // matching ufrag is still taken after it.
  EXPECT_TRUE((*pc)->add_ice_candidate({"", "0", 0, {}}));
  EXPECT_TRUE(
      (*pc)->add_ice_candidate({"candidate:1 1 udp 1 127.0.0.1 9 typ host", "0", 0, "abcd"}));
  EXPECT_EQ((*pc)->state(), PeerConnectionState::Connecting);

  // A second offer is answered again with the same certificate.
  ASSERT_TRUE((*pc)->set_remote_description(offer("abcd")));
  auto again = (*pc)->create_answer();
  ASSERT_TRUE(again);
  ASSERT_TRUE((*pc)->set_local_description(*again));
  EXPECT_EQ(parse_sdp(*again)->all_fingerprints()[0].value,
            parse_sdp(*answer)->all_fingerprints()[0].value);
  // Same session, a later version.
  auto origin = [](const std::string& sdp) {
    // The origin begins with user name, session id and version, separated by spaces; the remaining
    // fields are not read.
    std::istringstream in(parse_sdp(sdp)->origin);
    std::string user, id, version;
    in >> user >> id >> version;
    return std::pair{id, std::stoull(version)};
  };
  EXPECT_EQ(origin(*again).first, origin(*answer).first);
  EXPECT_EQ(origin(*again).second, origin(*answer).second + 1);

  (*pc)->close();
  EXPECT_EQ((*pc)->state(), PeerConnectionState::Closed);
  EXPECT_FALSE((*pc)->set_remote_description(offer("abcd")));
  // The exact list matters: the second offer and answer add no further Connecting, and the refused
  // calls leave no trace in the states.
  EXPECT_EQ(states, (std::vector<PeerConnectionState>{PeerConnectionState::Connecting,
                                                      PeerConnectionState::Closed}));
}

// The first address has no port, the second is IPv6, and the third has an octet above 255. Each
// has to be refused at creation.
TEST(PeerConnection, RefusesABadBindAddress) {
  PeerConnectionConfig config;
  for (const char* bad : {"0.0.0.0", "[::]:0", "300.0.0.1:0"}) {
    config.bind_address = bad;
    EXPECT_FALSE(PeerConnection::create(config, {})) << bad;
  }
}

}  // namespace
}  // namespace velmora::rtc

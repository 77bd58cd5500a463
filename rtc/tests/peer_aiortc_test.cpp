// Our peer connection against Debian's aiortc as the offering viewer, on 127.0.0.1: data
// channels both ways, H.264 video and Opus received and decoded; through coturn with aiortc
// relay-only; and a DTLS fingerprint that does not match the offer.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "rtc/src/stun.hpp"
#include "rtc/tests/peer_harness.hpp"

namespace velmora::rtc {
namespace {

using namespace testing;

// Ordered from one byte to 1 MiB. Received messages are compared with this list by index, so the
// viewer has to send them in the same order, and the "=6" counts checked in its results have to
// follow any change in length.
const std::vector<std::size_t> kSizes = {1, 100, 1200, 65536, 262144, 1024 * 1024};

// Builds the payload the viewer is expected to send: byte i is (i * 31 + seed) mod 256. Text is
// the hex spelling of those bytes cut to `size` characters, so it stays plain ASCII and its length
// in bytes equals `size`. Size 3 with seed 1 gives 01 20 3f as binary and "012" as text.
std::vector<std::uint8_t> expected(std::size_t size, int seed, bool text) {
  std::vector<std::uint8_t> b(size);
  for (std::size_t i = 0; i < size; ++i)
    b[i] = std::uint8_t((i * 31 + seed) & 0xFF);
  if (!text) return b;
  static constexpr char hex[] = "0123456789abcdef";
  std::vector<std::uint8_t> t;
  for (std::size_t i = 0; t.size() < size; ++i) {
    t.push_back(hex[b[i] >> 4]);
    // An odd size ends in the middle of a byte; without this check the text would be one character
    // too long.
    if (t.size() < size) t.push_back(hex[b[i] & 15]);
  }
  return t;
}

// `results` holds the viewer's RESULT lines, each ended by a newline, and `final_state` is read
// after our side was closed. A run that returns early leaves the state Unspecified and the results
// empty.
struct Outcome {
  std::string results;
  PeerConnectionState final_state = PeerConnectionState::Unspecified;
  bool skipped = false;
};

// Runs one session against aiortc: answers its offer, trickles our candidates, writes media
// once connected, and collects aiortc's RESULT lines.
Outcome run_aiortc(std::vector<std::string> mode, PeerEvents& events, PeerConnectionConfig config,
                   bool spoil_fingerprint = false) {
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   source_dir() + "/rtc/tests/peers/aiortc_viewer.py"};
  argv.insert(argv.end(), mode.begin(), mode.end());
  Child viewer(argv);
  Outcome out;
  // This takes the offer's lines off the child's queue up to the marker; lines printed after it
  // stay queued for the RESULT search at the end.
  auto offer = viewer.read_until("END", 30s);
  if (!offer) {
    out.skipped = viewer.stop() == 77;
    ADD_FAILURE_AT(__FILE__, __LINE__) << (out.skipped ? "" : "aiortc gave no offer");
    return out;
  }
  if (spoil_fingerprint) {
    // Another certificate's fingerprint: the first digest byte changed.
    const std::string attr = "a=fingerprint:sha-256 ";
    // The attribute can stand at session level and in several media sections, so each occurrence
    // is altered. "0F:" becomes "1F:" and "A1:" becomes "01:"; the digit always changes and the
    // attribute stays well formed, so the mismatch is left for the DTLS handshake to find.
    for (auto at = offer->find(attr); at != std::string::npos; at = offer->find(attr, at + 1)) {
      auto& digit = (*offer)[at + attr.size()];
      digit = digit == '0' ? '1' : '0';
    }
  }
  // Overrides whatever the caller put there, so each mode offers only loopback as our host
  // address.
  config.host_addresses = {*sorrel::IpAddress::parse("127.0.0.1")};
  auto pc = PeerConnection::create(config, events.handler());
  if (!pc) {
    ADD_FAILURE() << pc.error().what();
    return out;
  }
  auto video = (*pc)->add_video_track(0x1001);
  auto audio = (*pc)->add_audio_track(0x2003);
  EXPECT_TRUE(video && audio);
  auto s = (*pc)->set_remote_description(*offer);
  EXPECT_TRUE(s) << (s ? "" : s.error().what());
  auto answer = (*pc)->create_answer();
  EXPECT_TRUE(answer);
  // Both results are dereferenced below, so a failed step has to end the run here.
  if (!s || !answer) return out;
  EXPECT_TRUE((*pc)->set_local_description(*answer));
  viewer.write(*answer + "END\n");

  MediaWriter media(*video, *audio);
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // The viewer ends the session by closing its output; the deadline only bounds a hang. Candidates
  // are forwarded on each pass, because they can turn up after the answer was sent.
  while (!viewer.ended() && std::chrono::steady_clock::now() < deadline) {
    for (const auto& c : events.candidates.take())
      viewer.write("CAND " + c.candidate + "\n");
    // Media starts only once connected. The 33 ms pause below matches one step, which moves the
    // video timestamp by 3000 ticks of the 90 kHz clock.
    if ((*pc)->state() == PeerConnectionState::Connected) media.step();
    std::this_thread::sleep_for(33ms);
  }
  for (const auto& l : viewer.lines_with("RESULT", 5s))
    out.results += l + "\n";
  (*pc)->close();
  // Read after close(), so it shows the effect of closing and not how the session went; the event
  // log holds the earlier states.
  out.final_state = (*pc)->state();
  return out;
}

// Compares what reached our side with the generated payloads, whereas the viewer's "echoes" line
// reports on what came back to it. The labels, seeds and text flags are a contract with the viewer
// script.
void expect_echoes(PeerEvents& events) {
  for (auto [label, seed, text] : {std::tuple{"control", 1, true}, std::tuple{"file", 2, false}}) {
    auto got = events.messages(label);
    ASSERT_EQ(got.size(), kSizes.size()) << label;
    for (std::size_t i = 0; i < kSizes.size(); ++i)
      EXPECT_EQ(got[i], expected(kSizes[i], seed, text)) << label << " message " << i;
  }
}

TEST(PeerAiortc, DataChannelsVideoAndAudio) {
  PeerEvents events;
  auto out = run_aiortc({"plain"}, events, {});
  if (out.skipped) GTEST_SKIP() << "python3-aiortc missing";
  EXPECT_NE(out.results.find("echoes control=6 file=6 bad=none"), std::string::npos) << out.results;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out.results, m,
                                std::regex("frames video=(\\d+) audio=(\\d+) sizes=(\\S*)")))
      << out.results;
  EXPECT_GE(std::stoi(m[1]), 5);
  EXPECT_GE(std::stoi(m[2]), 5);
  EXPECT_EQ(m[3], "320x240");
  expect_echoes(events);
  EXPECT_TRUE(events.reached(PeerConnectionState::Connecting));
  EXPECT_TRUE(events.reached(PeerConnectionState::Connected));
  EXPECT_EQ(out.final_state, PeerConnectionState::Closed);
  EXPECT_GE(events.keyframe_requests.load(), 1);
  // The viewer's receiver report about the audio stream brings its fraction lost.
  auto losses = events.audio_loss.snapshot();
  // RTCP carries the fraction lost as a byte over 256, so 64 means 0.25. That value is exact in
  // binary, which is why a plain equality search works.
  EXPECT_NE(std::find(losses.begin(), losses.end(), 64 / 256.0), losses.end())
      << ::testing::PrintToString(losses);
  auto channels = events.channels.snapshot();
  ASSERT_EQ(channels.size(), 2u);
  EXPECT_EQ(channels[0]->label(), "control");
  EXPECT_EQ(channels[1]->label(), "file");
  // The channels end with the peer connection.
  for (const auto& c : channels)
    EXPECT_EQ(c->ready_state(), DataChannelState::Closed);
}

TEST(PeerAiortc, RelayOnlyThroughCoturn) {
  Coturn turn;
  ASSERT_TRUE(turn.ready()) << "coturn did not come up";
  PeerConnectionConfig config;
  // The user name and password are those the coturn helper starts its server with. The server
  // object is declared first in this test and so outlives the session that uses it.
  config.ice_servers = {{{"turn:" + turn.address() + "?transport=udp"}, "u", "p"}};
  PeerEvents events;
  auto out = run_aiortc({"relay", turn.address()}, events, config);
  if (out.skipped) GTEST_SKIP() << "python3-aiortc missing";
  EXPECT_NE(out.results.find("echoes control=6 file=6 bad=none"), std::string::npos) << out.results;
  EXPECT_NE(out.results.find("pair local=relay"), std::string::npos) << out.results;
  EXPECT_TRUE(events.reached(PeerConnectionState::Connected));
  // Our side gathered a relayed candidate of its own and trickled it.
  expect_echoes(events);
}

// The altered offer is still accepted and answered, so the failure has to come later, from the
// certificate check. Zero echoes, zero frames and no announced channel show that nothing got
// through before the state became Failed.
TEST(PeerAiortc, FingerprintMismatchFailsTheConnection) {
  PeerEvents events;
  auto out = run_aiortc({"nochannel"}, events, {}, true);
  if (out.skipped) GTEST_SKIP() << "python3-aiortc missing";
  EXPECT_TRUE(events.reached(PeerConnectionState::Failed));
  EXPECT_FALSE(events.reached(PeerConnectionState::Connected));
  EXPECT_NE(out.results.find("echoes control=0 file=0"), std::string::npos) << out.results;
  EXPECT_NE(out.results.find("frames video=0 audio=0"), std::string::npos) << out.results;
  EXPECT_EQ(events.channels.size(), 0u);
}

}  // namespace
}  // namespace velmora::rtc

// Our peer connection against headless Chromium as the offering viewer, page served on
// 127.0.0.1: data channels both ways and the H.264 track decoded (framesDecoded > 0).
#include <gtest/gtest.h>

#include "rtc/tests/page_text.hpp"
#include "rtc/tests/peer_harness.hpp"

namespace velmora::rtc {
namespace {

using namespace testing;

TEST(PeerChromium, DataChannelsAndDecodedVideo) {
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium missing";
  Child viewer({"/usr/bin/python3", source_dir() + "/rtc/tests/peers/chromium_viewer.py"});
  // Declared before the peer connection and so destroyed after it: the handlers point into this
  // object and must not outlive it.
  PeerEvents events;
  PeerConnectionConfig config;
  config.host_addresses = {*sorrel::IpAddress::parse("127.0.0.1")};
  auto pc = PeerConnection::create(config, events.handler());
  ASSERT_TRUE(pc) << pc.error().what();
  auto video = (*pc)->add_video_track(0x3001);
  auto audio = (*pc)->add_audio_track(0x4001);
  ASSERT_TRUE(video && audio);

  std::string result;
  bool answered = false;
  MediaWriter media(*video, *audio);
  std::vector<std::string> chromium_candidates;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // The snapshot copies all lines from the start and removes none, so this index remembers how far
  // they were handled. Without it each pass would add the same candidates again.
  std::size_t seen = 0;
  while (result.empty() && std::chrono::steady_clock::now() < deadline && !viewer.ended()) {
    auto lines = viewer.snapshot();
    for (; seen < lines.size(); ++seen) {
      const auto& l = lines[seen];
      // Only the first offer is answered. Descriptions cross the pipe as base64 because SDP spans
      // many lines while the pipe protocol is one message per line.
      if (l.starts_with("OFFER ") && !answered) {
        auto offer = from_base64(l.substr(6));
        ASSERT_TRUE((*pc)->set_remote_description(offer));
        auto answer = (*pc)->create_answer();
        ASSERT_TRUE(answer) << answer.error().what();
        ASSERT_TRUE((*pc)->set_local_description(*answer));
        viewer.write("ANSWER " + to_base64(*answer) + "\n");
        answered = true;
      } else if (l.starts_with("CAND ")) {
        // Chromium hides its addresses behind mDNS names; such candidates are refused and
        // its checks make peer-reflexive ones.
        chromium_candidates.push_back(l.substr(5));
        (void)(*pc)->add_ice_candidate({l.substr(5), "0", 0, std::nullopt});
      } else if (l.starts_with("RESULT ")) {
        result = l.substr(7);
      }
    }
    for (const auto& c : events.candidates.take())
      viewer.write("CAND " + c.candidate + "\n");
    // This one loop serves both signalling and media, so a step that blocked would also hold up
    // the candidates. It ends on a result, on the viewer's exit or after 60 s.
    if ((*pc)->state() == PeerConnectionState::Connected) media.step();
    std::this_thread::sleep_for(33ms);
  }
  (*pc)->close();
  viewer.stop();
  // An empty result means the viewer ended or the time ran out first; the checks below would then
  // only report confusing mismatches.
  ASSERT_FALSE(result.empty()) << "no result from the page";
  RecordProperty("result", result);
  EXPECT_NE(result.find("echoes control=5 file=5 bad=none"), std::string::npos) << result;
  // A count above zero does not begin with the digit 0, so "framesDecoded=12" passes and only a
  // true zero matches the search.
  EXPECT_EQ(result.find("framesDecoded=0"), std::string::npos) << result;
  EXPECT_TRUE(events.reached(PeerConnectionState::Connected));
  // The page sends five messages on each channel, not the six of the aiortc viewer, so the shared
  // size list is not used here.
  EXPECT_EQ(events.messages("control").size(), 5u);
  EXPECT_EQ(events.messages("file").size(), 5u);
}

}  // namespace
}  // namespace velmora::rtc

// aiortc as the offering viewer: its real offer is answered and aiortc accepts the answer.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/testing/files.hpp"
#include "rtc/sdp.hpp"
#include "rtc/src/dtls.hpp"
#include "rtc/tests/peer_harness.hpp"

namespace velmora::rtc {
namespace {

using namespace std::chrono_literals;

TEST(SdpAiortc, AiortcAcceptsTheAnswerToItsOffer) {
  // The test drives the peer over its standard streams: the script prints its offer, reads the
  // answer and prints what it made of it. The path is built from the source directory, so the
  // working directory does not matter.
  testing::Child c({"/usr/bin/python3",
                    velmora::testing::source_dir() + "/rtc/tests/peers/aiortc_answer_check.py"});
  auto offer = c.read_until("END", 60s);
  if (!offer) {
    // stop() ends the child and yields its exit status. Status 77 is how the script says that
    // aiortc is not installed, which skips the test; with any other status the lack of an offer is
    // a failure.
    if (c.stop() == 77) GTEST_SKIP() << "python3-aiortc missing";
    FAIL() << "aiortc gave no offer";
  }

  auto parsed = parse_sdp(*offer);
  ASSERT_TRUE(parsed) << parsed.error().what();
  auto cert = DtlsCertificate::generate();
  ASSERT_TRUE(cert);
  AnswerOptions opt;
  opt.ice_ufrag = "vlmr";
  opt.ice_pwd = "0123456789abcdefghijkl";
  opt.fingerprint = (*cert)->fingerprint();
  opt.video_ssrc = 1001;
  opt.audio_ssrc = 2003;
  opt.cname = "velmora";
  opt.session_id = 7;
  opt.candidates = {"1 1 udp 2130706431 127.0.0.1 40000 typ host"};
  auto answer = create_answer(*parsed, opt);
  ASSERT_TRUE(answer) << answer.error().what();
  ASSERT_NE(answer->video(), nullptr);
  ASSERT_NE(answer->audio(), nullptr);
  ASSERT_NE(answer->data(), nullptr);
  // aiortc offers different ICE credentials per m-line; the bundle uses the first one's.
  EXPECT_EQ(answer->remote_ice_ufrag, parsed->ice_ufrag_of(parsed->media[0]));

  std::string text = answer->sdp;
  c.write(text);
  // Closing the input marks the end of the answer, which has no end marker of its own.
  c.close_input();
  std::string result;
  for (const auto& line : c.lines_with("", 60s))
    result += line + "\n";
  c.stop();
  EXPECT_EQ(result.find("ERROR"), std::string::npos) << result << "\n" << text;
  EXPECT_NE(result.find("remote-ok"), std::string::npos) << result;
  // The payload types come from the answer, not from constants, because the offer chooses the
  // numbers. aiortc must report the same codec under the same number.
  auto vpt = std::to_string(answer->video()->payload_type);
  auto apt = std::to_string(answer->audio()->payload_type);
  EXPECT_NE(result.find("video recvonly video/H264/" + vpt), std::string::npos) << result;
  EXPECT_NE(result.find("audio recvonly audio/opus/" + apt), std::string::npos) << result;
}

}  // namespace
}  // namespace velmora::rtc

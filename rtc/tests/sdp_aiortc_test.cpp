// aiortc as the offering viewer: its real offer is answered and aiortc accepts the answer.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "rtc/dtls.hpp"
#include "rtc/sdp.hpp"

namespace velmora::rtc {
namespace {

struct Child {
  pid_t pid = -1;
  int in = -1;   // its stdin
  int out = -1;  // its stdout
};

Child spawn_python(const std::string& script) {
  int to[2], from[2];
  if (pipe(to) != 0 || pipe(from) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(to[0], 0);
    dup2(from[1], 1);
    close(to[1]);
    close(from[0]);
    execl("/usr/bin/python3", "python3", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(to[0]);
  close(from[1]);
  return {pid, to[1], from[0]};
}

std::string read_until(int fd, std::string_view marker) {
  std::string got;
  char buf[4096];
  while (marker.empty() || got.find(marker) == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

TEST(SdpAiortc, AiortcAcceptsTheAnswerToItsOffer) {
  const char* src = std::getenv("VELMORA_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  Child c = spawn_python(std::string(src) + "/rtc/tests/peers/aiortc_answer_check.py");
  ASSERT_GT(c.pid, 0);
  std::string offer = read_until(c.out, "END\n");
  if (offer.find("END\n") == std::string::npos) {
    close(c.in);
    close(c.out);
    int status = 0;
    waitpid(c.pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "python3-aiortc missing";
    FAIL() << "aiortc gave no offer";
  }
  offer.resize(offer.find("END\n"));

  auto parsed = parse_sdp(offer);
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
  ASSERT_EQ(write(c.in, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(c.in);
  std::string result = read_until(c.out, "");
  close(c.out);
  int status = 0;
  waitpid(c.pid, &status, 0);
  EXPECT_EQ(result.find("ERROR"), std::string::npos) << result << "\n" << text;
  EXPECT_NE(result.find("remote-ok"), std::string::npos) << result;
  auto vpt = std::to_string(answer->video()->payload_type);
  auto apt = std::to_string(answer->audio()->payload_type);
  EXPECT_NE(result.find("video recvonly video/H264/" + vpt), std::string::npos) << result;
  EXPECT_NE(result.find("audio recvonly audio/opus/" + apt), std::string::npos) << result;
}

}  // namespace
}  // namespace velmora::rtc

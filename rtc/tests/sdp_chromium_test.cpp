// Headless Chromium as the offering viewer: its real offer is answered and Chromium accepts
// the answer (set as remote description in a second run of the same page).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "platform/testing/child.hpp"
#include "platform/testing/files.hpp"
#include "rtc/sdp.hpp"
#include "rtc/src/dtls.hpp"
#include "rtc/tests/page_text.hpp"

namespace velmora::rtc {
namespace {

namespace fs = std::filesystem;
using testing::from_base64;
using testing::js_string;

class SdpChromium : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running but TearDown still runs, so dir_ is set only
  // after the check and an empty dir_ means there is nothing to remove.
  void SetUp() override {
    if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium missing";
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("velmora-sdp-chromium-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    std::ifstream in(fs::path(velmora::testing::source_dir()) /
                     "rtc/tests/peers/chromium_offer.html");
    std::stringstream ss;
    ss << in.rdbuf();
    page_ = ss.str();
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Loads the page with the given answer (or none) and returns the text of its result.
  std::string load(const std::string& answer_js, const std::string& name) {
    std::string page = page_;
    // The placeholder is 10 characters long and only its first occurrence is replaced. The answer
    // goes in as JavaScript source, so it must be null or a quoted literal; a page without the
    // placeholder makes replace throw.
    page.replace(page.find("ANSWER_SDP"), 10, answer_js);
    fs::path file = dir_ / name;
    std::ofstream(file) << page;
    std::string cmd =
        "timeout 60 /usr/bin/chromium --headless --disable-gpu --disable-quic --no-first-run "
        "--disable-background-networking --disable-component-update --disable-sync "
        "--allow-loopback-in-peer-connection --enable-logging=stderr --v=0 ";
    // Chromium refuses to start as root with its sandbox on.
    if (geteuid() == 0) cmd += "--no-sandbox ";
    // The order of the redirections matters: stderr, which carries the console log, first takes
    // over the captured output, and only then is stdout dropped. The other way round both would be
    // lost. Each page name gets its own profile, so the second run shares no state with the first.
    cmd += "--user-data-dir=" + (dir_ / ("profile-" + name)).string() + " file://" + file.string() +
           " 2>&1 >/dev/null";
    // The limit of 70 seconds is above the 60 of the timeout command, so a hanging browser is
    // ended by that command first.
    std::string log = velmora::testing::run_command(cmd, std::chrono::seconds(70));
    auto start = log.find("RESULT ");
    if (start == std::string::npos) return "no result in: " + log;
    // Skips the 7 characters of the marker. The text runs to the quote that closes the logged
    // message; base64 keeps the line breaks of the SDP out of the log line.
    start += 7;
    auto end = log.find('"', start);
    return from_base64(std::string_view(log).substr(start, end - start));
  }

  fs::path dir_;
  std::string page_;
};

TEST_F(SdpChromium, ChromiumAcceptsTheAnswerToItsOffer) {
  std::string offer = load("null", "offer.html");
  // When load finds no result it returns a message with the whole log, which fails here and is
  // printed.
  ASSERT_TRUE(offer.starts_with("v=0")) << offer;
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
  auto answer = create_answer(*parsed, opt);
  ASSERT_TRUE(answer) << answer.error().what();
  ASSERT_NE(answer->video(), nullptr);
  EXPECT_TRUE(answer->video()->transport_cc && answer->video()->nack && answer->video()->pli);
  ASSERT_NE(answer->audio(), nullptr);
  ASSERT_NE(answer->data(), nullptr);

  // js_string turns the answer with its line breaks into a literal that can stand in the script.
  std::string result = load(js_string(answer->sdp), "answer.html");
  EXPECT_TRUE(result.starts_with("OK")) << result << "\n" << answer->sdp;
  EXPECT_NE(result.find("0 video recvonly"), std::string::npos) << result;
  EXPECT_NE(result.find("1 audio recvonly"), std::string::npos) << result;
  // Chromium sends at most its own 256 KiB; it takes our larger limit as no constraint.
  EXPECT_NE(result.find("sctp 262144"), std::string::npos) << result;
}

}  // namespace
}  // namespace velmora::rtc

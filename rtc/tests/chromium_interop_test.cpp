// Headless Chromium as the viewer against the agent's secure layers on a real UDP socket on
// 127.0.0.1: its DTLS (BoringSSL), SCTP and H.264 decoder. The answer declares ICE lite, so the
// test only has to answer Chromium's connectivity checks; everything above ICE is the stack's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/testing/child.hpp"
#include "platform/testing/files.hpp"
#include "rtc/h264.hpp"
#include "rtc/rtcp.hpp"
#include "rtc/rtp.hpp"
#include "rtc/sdp.hpp"
#include "rtc/src/datachannel_host.hpp"
#include "rtc/src/dtls.hpp"
#include "rtc/src/srtp.hpp"
#include "rtc/src/stun.hpp"
#include "rtc/tests/page_text.hpp"

namespace velmora::rtc {
namespace {

namespace fs = std::filesystem;
using testing::from_base64;
using testing::js_string;
using Bytes = std::vector<std::uint8_t>;

// Starts headless Chromium twice: once to obtain its offer, then with a page that holds the answer
// built from that offer and the port of the test's socket. Pages report through console messages
// on stderr, which Browser collects and searches for the markers RESULT and FP. The single loop in
// run_viewer sorts datagrams by first byte into connectivity checks, DTLS and SRTCP. DTLS starts
// once a check has shown Chromium's address and the page has logged its fingerprint; on_connected
// then builds the SRTP session, the data channel host and the video sender, and frames flow until
// the page reports its result.
constexpr std::string_view kUfrag = "vlmr";
// Goes into the answer and also keys the check responses, so both uses must stay the same or
// Chromium rejects the responses.
constexpr std::string_view kPwd = "velmora-test-ice-password";

// The success response of an ICE lite agent to a binding request from `from`.
Bytes binding_success(std::span<const std::uint8_t> request, const sockaddr_in& from) {
  auto req = stun::Message::parse(request);
  if (!req) return {};
  auto ok = stun::Message::make(stun::Method::Binding, stun::Class::Success);
  // A STUN client matches a response to its request by the transaction id, so it is copied from
  // the request.
  ok.transaction = req->transaction;
  // Tells Chromium the address its check came from.
  ok.add_xor_address(stun::kXorMappedAddress, sorrel::SocketAddress::from_sockaddr(
                                                  reinterpret_cast<const sockaddr*>(&from)));
  return ok.encode(Bytes(kPwd.begin(), kPwd.end()));
}

using velmora::testing::read_file;

// Owns the browser process and the read end of its stderr. The destructor stops the process, so an
// ASSERT that leaves run_viewer early leaves no browser behind.
struct Browser {
  pid_t pid = -1;
  int err = -1;  // its log output
  std::string log;

  bool start(const fs::path& page, const fs::path& profile) {
    int p[2];
    if (pipe(p) != 0) return false;
    pid = fork();
    if (pid == 0) {
      // The page's console messages arrive on stderr because of --enable-logging=stderr; stdout is
      // thrown away.
      dup2(p[1], 2);
      int null = open("/dev/null", 1);
      dup2(null, 1);
      close(p[0]);
      std::vector<std::string> args = {"/usr/bin/chromium",
                                       "--headless",
                                       "--disable-gpu",
                                       "--disable-quic",
                                       "--no-first-run",
                                       "--disable-background-networking",
                                       "--disable-component-update",
                                       "--disable-sync",
                                       "--allow-loopback-in-peer-connection",
                                       "--enable-logging=stderr",
                                       "--v=0",
                                       "--user-data-dir=" + profile.string()};
      // Chromium refuses to start as root with its sandbox on.
      if (geteuid() == 0) args.push_back("--no-sandbox");
      args.push_back("file://" + page.string());
      // argv points into the strings of `args`, which must not change from here on; execv needs
      // the null at the end.
      std::vector<char*> argv;
      for (auto& a : args)
        argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    // With the parent's write end closed, a read reports the end of output once the browser is
    // gone.
    close(p[1]);
    err = p[0];
    return true;
  }
  void read_some() {
    char buf[8192];
    ssize_t n = read(err, buf, sizeof buf);
    if (n > 0) log.append(buf, static_cast<std::size_t>(n));
  }
  // The text after `marker` up to the end of its line's quoted console message.
  std::optional<std::string> find(std::string_view marker) const {
    // For a log line with "RESULT abc" in quotes this returns abc. Without the closing quote it
    // returns nothing, so a message split over two reads is not handed out half finished. The
    // Base64 payload of RESULT contains no quote itself.
    auto pos = log.find(marker);
    if (pos == std::string::npos) return std::nullopt;
    pos += marker.size();
    auto end = log.find('"', pos);
    if (end == std::string::npos) return std::nullopt;
    return log.substr(pos, end - pos);
  }
  // Can be called twice, as run_viewer and then the destructor do: pid and err are reset, so no
  // signal goes to a process id that may have been reused.
  void stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
      pid = -1;
    }
    if (err >= 0) close(err);
    err = -1;
  }
  ~Browser() { stop(); }
};

class ChromiumInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium missing";
    src_ = velmora::testing::source_dir();
    // The process id keeps test processes running side by side out of each other's files.
    dir_ = fs::temp_directory_path() / ("velmora-chromium-interop-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // TearDown also runs after a skip in SetUp, when dir_ is still empty. The error code form
    // keeps a failed removal from throwing.
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  fs::path src_, dir_;
};

// Runs the viewer page against the stack; with a wrong fingerprint our DTLS refuses Chromium.
void run_viewer(const fs::path& src_, const fs::path& dir_, bool wrong_fingerprint) {
  // Frames to send.
  fs::path frames_file = dir_ / "frames.h264";
  int enc =
      velmora::testing::run({"/usr/bin/python3", (src_ / "rtc/tests/peers/encode_h264.py").string(),
                             "60", frames_file.string()},
                            {}, {}, std::chrono::seconds(60))
          .status;
  // Skipping returns from this function only, which is enough because each test body does nothing
  // after calling it.
  if (enc == 77) GTEST_SKIP() << "python3-av missing";
  ASSERT_EQ(enc, 0);
  std::vector<Bytes> frames;
  {
    std::string all = read_file(frames_file);
    // Each frame has a 4-byte big-endian length in front. A first frame of 300 bytes fills offsets
    // 4 to 303, and the next prefix is read at 304.
    for (std::size_t off = 0; off + 4 <= all.size();) {
      auto* p = reinterpret_cast<const std::uint8_t*>(all.data() + off);
      std::size_t n =
          std::size_t(p[0]) << 24 | std::size_t(p[1]) << 16 | std::size_t(p[2]) << 8 | p[3];
      frames.emplace_back(p + 4, p + 4 + n);
      off += 4 + n;
    }
  }
  // Frame numbers are later taken modulo frames.size(), so an empty list can't go on.
  ASSERT_FALSE(frames.empty());

  // The offer's shape, from a first run of the same transceivers.
  std::string offer_page = read_file(src_ / "rtc/tests/peers/chromium_offer.html");
  // 10 is the length of the placeholder ANSWER_SDP.
  offer_page.replace(offer_page.find("ANSWER_SDP"), 10, "null");
  std::ofstream(dir_ / "offer.html") << offer_page;
  std::string offer;
  {
    // The inner scope ends the first browser before the second one starts; each run has its own
    // profile directory.
    Browser b;
    ASSERT_TRUE(b.start(dir_ / "offer.html", dir_ / "profile-offer"));
    auto give_up = SteadyClock::now() + std::chrono::seconds(30);
    while (!b.find("RESULT ") && SteadyClock::now() < give_up)
      b.read_some();
    auto r = b.find("RESULT ");
    ASSERT_TRUE(r) << b.log;
    offer = from_base64(*r);
  }
  auto parsed = parse_sdp(offer);
  ASSERT_TRUE(parsed) << parsed.error().what();

  // Our side: socket, certificate, answer with ICE lite and our one host candidate.
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  // The port stays 0, so bind picks a free one, and getsockname below reads it back for the
  // candidate line.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  socklen_t len = sizeof local;
  getsockname(sock, reinterpret_cast<sockaddr*>(&local), &len);
  auto cert = *DtlsCertificate::generate();
  AnswerOptions opt;
  opt.ice_ufrag = std::string(kUfrag);
  opt.ice_pwd = std::string(kPwd);
  // Has to belong to the certificate later given to DtlsTransport, since Chromium checks the
  // handshake against it.
  opt.fingerprint = cert->fingerprint();
  opt.video_ssrc = 0x2468ACE1;
  opt.audio_ssrc = 0x13579BDF;
  opt.cname = "velmora";
  opt.session_id = 99;
  // 2130706431 is the usual priority of a host candidate for component 1: 126 * 2^24 + 65535 * 2^8
  // + 255.
  opt.candidates = {"1 1 udp 2130706431 127.0.0.1 " + std::to_string(ntohs(local.sin_port)) +
                    " typ host"};
  opt.end_of_candidates = true;
  auto answer = create_answer(*parsed, opt);
  ASSERT_TRUE(answer) << answer.error().what();
  // `vm` below is a reference obtained through this pointer, so a missing video section must stop
  // the test here.
  ASSERT_NE(answer->video(), nullptr);
  std::string sdp = answer->sdp;
  // 7 is the length of "t=0 0\r\n". Inserting right after that line keeps the attribute at session
  // level, ahead of the media sections.
  sdp.insert(sdp.find("t=0 0\r\n") + 7, "a=ice-lite\r\n");

  std::string page = read_file(src_ / "rtc/tests/peers/chromium_peer.html");
  // The SDP has line breaks, so it goes into the script as a quoted JavaScript string.
  page.replace(page.find("ANSWER_SDP"), 10, js_string(sdp));
  std::ofstream(dir_ / "peer.html") << page;
  Browser browser;
  ASSERT_TRUE(browser.start(dir_ / "peer.html", dir_ / "profile-peer"));

  sockaddr_in peer{};
  bool have_peer = false;
  auto send_to_peer = [&](std::span<const std::uint8_t> d) {
    // Chromium's address is unknown until its first check arrives; what is sent before that is
    // dropped.
    if (have_peer)
      (void)sendto(sock, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  };
  std::unique_ptr<DtlsTransport> dtls;
  std::unique_ptr<SrtpSession> srtp;
  std::unique_ptr<DataChannelHost> host;
  std::unique_ptr<RtpSender> video;
  std::vector<std::shared_ptr<DataChannel>> channels;
  std::size_t echoed = 0, rtcp_in = 0, keyframe_requests = 0;
  bool dtls_failed = false;
  // Captured by reference in the callbacks, which therefore see the time of the current pass of
  // the loop.
  TimePoint now = SteadyClock::now();
  const NegotiatedMedia& vm = *answer->video();

  auto on_connected = [&] {
    // SRTP comes first because the send callbacks of the video sender use it.
    srtp = std::move(*SrtpSession::create(*dtls->srtp_keys()));
    SctpOptions so;
    // Port and message limit are the ones negotiated from Chromium's offer.
    so.remote_port = answer->data()->remote_sctp_port;
    so.remote_max_message_size = answer->data()->remote_max_message_size;
    host = std::move(*DataChannelHost::create(
        DtlsRole::Client, so,
        {.send = [&](std::span<const std::uint8_t> p) { (void)dtls->send(p); },
         .on_channel =
             [&](std::shared_ptr<DataChannel> c) {
               DataChannel* raw = c.get();
               c->set_event_handler([&, raw](DataChannelEvent ev) {
                 if (ev.kind != DataChannelEvent::Kind::Message) return;
                 auto st = ev.binary ? raw->send_binary(ev.data)
                                     : raw->send_text(std::string(ev.data.begin(), ev.data.end()));
                 if (st) ++echoed;
               });
               channels.push_back(std::move(c));
             },
         .on_connected = {},
         .on_closed = {}},
        now));
    RtpSenderConfig vc;
    vc.ssrc = vm.ssrc;
    vc.payload_type = static_cast<std::uint8_t>(vm.payload_type);
    vc.mid = vm.mid;
    vc.cname = "velmora";
    // An extension id is set only if the answer negotiated that extension; otherwise the config
    // keeps its default.
    if (vm.ext_mid) vc.ext_mid = static_cast<std::uint8_t>(*vm.ext_mid);
    if (vm.ext_transport_cc) vc.ext_transport_cc = static_cast<std::uint8_t>(*vm.ext_transport_cc);
    video = std::make_unique<RtpSender>(
        vc, std::make_shared<TransportWideSequence>(),
        RtpSender::Callbacks{.send_rtp =
                                 [&](std::span<const std::uint8_t> p) {
                                   if (auto s = srtp->protect_rtp(p)) send_to_peer(*s);
                                 },
                             .send_rtcp =
                                 [&](std::span<const std::uint8_t> p) {
                                   if (auto s = srtp->protect_rtcp(p)) send_to_peer(*s);
                                 },
                             .on_keyframe_request = [&](bool) { ++keyframe_requests; }});
  };

  RtpPacketizer packetizer(1200, 0, 1, 100, 90000, 5000);
  std::size_t next_frame = 0;
  auto next_frame_at = now;
  auto give_up = now + std::chrono::seconds(60);
  while (!browser.find("RESULT ") && SteadyClock::now() < give_up) {
    now = SteadyClock::now();
    // Waits 10 ms at most, well below the 33 ms between frames, so pacing and timers don't depend
    // on incoming traffic.
    auto deadline = now + std::chrono::milliseconds(10);
    pollfd fds[2] = {{sock, POLLIN, 0}, {browser.err, POLLIN, 0}};
    poll(fds, 2,
         static_cast<int>(
             std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()));
    now = SteadyClock::now();
    if (fds[1].revents) browser.read_some();
    // Needs both the address and the logged fingerprint: the handshake can't be sent without the
    // first or checked without the second. The test for !dtls makes this happen once.
    if (!dtls && have_peer) {
      if (auto fp = browser.find("FP ")) {
        DtlsTransport::Callbacks cb;
        cb.send = send_to_peer;
        cb.on_failed = [&](const Error&) { dtls_failed = true; };
        cb.on_connected = on_connected;
        cb.on_data = [&](std::span<const std::uint8_t> d) {
          if (host) host->handle_packet(d, now);
        };
        std::string expect = *fp;
        if (wrong_fingerprint) expect[0] = expect[0] == 'A' ? 'B' : 'A';
        dtls = std::move(*DtlsTransport::create(cert, DtlsRole::Client,
                                                {*Fingerprint::parse("sha-256 " + expect)}, cb));
        dtls->start(now);
      }
    }
    std::uint8_t buf[65536];
    while (true) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) break;
      std::span<const std::uint8_t> d(buf, static_cast<std::size_t>(n));
      // A STUN header is 20 bytes long and its first byte lies in 0 to 3.
      if (d[0] <= 3 && d.size() >= 20) {
        // Type 0x0001. Other STUN messages are ignored.
        if (d[0] == 0 && d[1] == 1) {  // binding request
          // The source of the first check stays the peer for all later traffic, while each check
          // is answered to its own source address.
          if (!have_peer) {
            peer = from;
            have_peer = true;
          }
          auto resp = binding_success(d, from);
          (void)sendto(sock, resp.data(), resp.size(), 0, reinterpret_cast<sockaddr*>(&from),
                       sizeof from);
        }
      } else if (d[0] >= 20 && d[0] <= 63) {
        // DTLS datagrams that arrive before the transport exists are dropped.
        if (dtls) dtls->handle_datagram(d, now);
      } else if (d[0] >= 128 && d[0] <= 191 && srtp && is_rtcp(d)) {
        auto plain = srtp->unprotect_rtcp(d);
        ASSERT_TRUE(plain) << plain.error().what();
        auto info = parse_rtcp(*plain);
        ASSERT_TRUE(info) << info.error().what();
        ++rtcp_in;
        // `video` is set by now, because on_connected creates it in the same call as srtp.
        video->handle_rtcp(*info, now);
      }
    }
    if (dtls) dtls->handle_timeout(now);
    if (host) host->handle_timeout(now);
    if (video) {
      video->handle_timeout(now);
      if (now >= next_frame_at) {
        // A decoder can only start at a key frame, so playback jumps back to frame 0. Several
        // requests since the last frame lead to one restart.
        if (keyframe_requests > 0) next_frame = 0;  // the first frame is the key frame
        keyframe_requests = 0;
        // 3000 ticks of the 90 kHz video clock are 1/30 s, in step with the 33 ms pace below.
        for (const auto& p : packetizer.packetize(frames[next_frame], 3000))
          ASSERT_TRUE(video->write_rtp(p, now));
        next_frame = (next_frame + 1) % frames.size();
        // Counted from the present time and not from the planned one, so a late pass delays the
        // schedule and causes no burst of frames.
        next_frame_at = now + std::chrono::milliseconds(33);
      }
    }
  }
  auto result = browser.find("RESULT ");
  ASSERT_TRUE(result) << browser.log;
  std::string text = from_base64(*result);
  browser.stop();
  close(sock);
  if (wrong_fingerprint) {
    // Our side must refuse the certificate, so on_connected never ran and neither host nor
    // channels exist, while the page sees its connection fail.
    EXPECT_TRUE(dtls_failed);
    EXPECT_FALSE(host);
    EXPECT_TRUE(channels.empty());
    EXPECT_NE(text.find("text false binary false decoded 0 state failed"), std::string::npos)
        << text;
    return;
  }
  EXPECT_FALSE(dtls_failed);
  EXPECT_NE(text.find("text true binary true"), std::string::npos) << text;
  // Rejects a count of zero; a result such as "decoded 42" doesn't contain this text.
  EXPECT_EQ(text.find("decoded 0"), std::string::npos) << text;
  EXPECT_NE(text.find("state connected"), std::string::npos) << text;
  // One text and one binary message, each echoed once.
  EXPECT_EQ(echoed, 2u);
  EXPECT_GT(rtcp_in, 0u);
  // Guards the dereference in the next check.
  ASSERT_TRUE(video);
  EXPECT_TRUE(video->stats().have_report);
}

TEST_F(ChromiumInterop, DataChannelAndH264VideoThroughChromium) {
  run_viewer(src_, dir_, false);
}

TEST_F(ChromiumInterop, WrongFingerprintFailsTheConnection) {
  run_viewer(src_, dir_, true);
}

}  // namespace
}  // namespace velmora::rtc

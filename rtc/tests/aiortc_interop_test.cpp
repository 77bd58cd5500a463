// aiortc's DTLS and SCTP as the viewer over a real UDP socket on 127.0.0.1: the data channel
// it opens carries messages up to 1 MiB both ways, and a wrong fingerprint fails DTLS.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/testing/files.hpp"
#include "rtc/h264.hpp"
#include "rtc/rtcp.hpp"
#include "rtc/rtp.hpp"
#include "rtc/src/datachannel_host.hpp"
#include "rtc/src/dtls.hpp"
#include "rtc/src/srtp.hpp"
#include "rtc/tests/loopback_udp.hpp"

namespace velmora::rtc {
namespace {

// Runs a Python aiortc script as a child process and drives the DTLS, SCTP and SRTP layers against
// it over one connected loopback UDP socket. Setup goes through pipes: the child's first output
// line gives its port and fingerprint, and the test answers on the child's stdin with its own
// before DTLS starts. Peer owns the child and its pipes; Agent owns the socket and the stack,
// whose callbacks fill the flags and counters that the tests check. The data channel tests loop
// over Agent::turn, while media_to_aiortc has its own loop that also sorts out SRTCP. A child exit
// code of 77 becomes a skipped test.
struct Peer {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string output;

  bool start(const std::string& args, const char* name = "aiortc_dtls_sctp_peer.py") {
    std::string script = velmora::testing::source_dir() + "/rtc/tests/peers/" + name;
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0) return false;
    pid = fork();
    if (pid == 0) {
      dup2(to[0], 0);
      dup2(from[1], 1);
      // The child must drop its copy of the write end of its own stdin, or it would never see end
      // of file there once the parent closes `in`.
      close(to[1]);
      close(from[0]);
      // `exec` replaces the shell, so pid is the Python process itself and signals and the exit
      // status belong to it. The shell splits `args` at spaces, so "1 1000" arrives as two
      // arguments.
      std::string cmd = "exec /usr/bin/python3 " + script + " " + args;
      execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit skips the exit handlers and stdio buffers copied by
      // fork, and 127 differs from the 77 that means skip.
      _exit(127);
    }
    // A pipe ends only when all its write ends are closed, so without closing from[1] here
    // read_some would never report the end and finish would hang.
    close(to[0]);
    close(from[1]);
    in = to[1];
    out = from[0];
    return true;
  }
  // Reads what is available; false at end of output.
  bool read_some() {
    char buf[4096];
    ssize_t n = read(out, buf, sizeof buf);
    if (n <= 0) return false;
    output.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  // Closes stdin first, so a child waiting on it can end, then drains the output before waitpid,
  // because a child blocked on a full pipe would never exit. A child killed by a signal gives -1.
  int finish() {
    if (in >= 0) close(in);
    while (read_some()) {
    }
    close(out);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// Our end of the connection. The callbacks capture `this`, so an Agent has to stay at one address
// while dtls and host exist; host stays null until DTLS connects.
struct Agent {
  int sock = -1;
  std::shared_ptr<const DtlsCertificate> cert = *DtlsCertificate::generate();
  std::unique_ptr<DtlsTransport> dtls;
  std::unique_ptr<DataChannelHost> host;
  std::vector<std::shared_ptr<DataChannel>> channels;
  std::size_t echoed = 0;
  bool closed_event = false;
  bool failed = false;
  // Time for callbacks that are handed none; turn refreshes it before it feeds datagrams in.
  TimePoint now = SteadyClock::now();

  ~Agent() {
    if (sock >= 0) close(sock);
  }

  // Returns the port in host byte order, ready to print. It runs before connect_to because the
  // peer needs our port first.
  std::uint16_t bind_socket() {
    sock = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    return ntohs(testing::bind_loopback(sock).sin_port);
  }

  // Connecting the UDP socket lets plain send and recv work without addresses and makes the kernel
  // drop datagrams from other sources. DTLS is started last, once the callbacks are wired.
  void connect_to(std::uint16_t port, const std::string& fingerprint) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::connect(sock, reinterpret_cast<sockaddr*>(&a), sizeof a);
    DtlsTransport::Callbacks cb;
    cb.send = [this](std::span<const std::uint8_t> d) {
      (void)::send(sock, d.data(), d.size(), 0);
    };
    cb.on_failed = [this](const Error&) { failed = true; };
    cb.on_connected = [this] {
      SctpOptions opt;
      // aiortc announces 64 KiB but takes messages of any size.
      opt.remote_max_message_size = 4 * 1024 * 1024;
      // Built only when DTLS is up, since its packets leave through dtls->send. If creation fails,
      // host stays null and incoming data is ignored.
      auto h = DataChannelHost::create(
          DtlsRole::Client, opt,
          {.send = [this](std::span<const std::uint8_t> p) { (void)dtls->send(p); },
           .on_channel = [this](std::shared_ptr<DataChannel> c) { on_channel(std::move(c)); },
           .on_connected = {},
           .on_closed = {}},
          now);
      if (h) host = std::move(*h);
    };
    cb.on_data = [this](std::span<const std::uint8_t> d) {
      if (host) host->handle_packet(d, now);
    };
    // The peer prints the bare fingerprint value, so the hash name is put in front for the parser.
    dtls = std::move(*DtlsTransport::create(cert, DtlsRole::Client,
                                            {*Fingerprint::parse("sha-256 " + fingerprint)}, cb));
    dtls->start(now);
  }

  void on_channel(std::shared_ptr<DataChannel> c) {
    // The handler holds a raw pointer because the channel owns its handler: a shared_ptr in there
    // would keep the channel alive through itself. `channels` does the owning.
    DataChannel* raw = c.get();
    c->set_event_handler([this, raw](DataChannelEvent ev) {
      if (ev.kind == DataChannelEvent::Kind::Close) closed_event = true;
      if (ev.kind != DataChannelEvent::Kind::Message) return;
      // Echoes text as text and binary as binary, and counts only the messages that the channel
      // accepted for sending.
      auto st = ev.binary ? raw->send_binary(ev.data)
                          : raw->send_text(std::string(ev.data.begin(), ev.data.end()));
      if (st) ++echoed;
    });
    channels.push_back(std::move(c));
  }

  // One turn of the event loop: wait for the socket, the peer's output or a timer.
  void turn(Peer& peer) {
    now = SteadyClock::now();
    // 50 ms is the longest wait, so the caller gets to check its own time limit even when no timer
    // is set. With a DTLS timer due in 12 ms the wait is 12 ms.
    auto deadline = now + std::chrono::milliseconds(50);
    if (dtls && dtls->next_timeout()) deadline = std::min(deadline, *dtls->next_timeout());
    if (host && host->next_timeout()) deadline = std::min(deadline, *host->next_timeout());
    // An overdue timer gives a negative difference, which poll would take as "wait for ever",
    // hence the floor of 0. Fractions are cut, so 0.7 ms left polls with 0.
    int ms = static_cast<int>(std::max<long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()));
    pollfd fds[2] = {{sock, POLLIN, 0}, {peer.out, POLLIN, 0}};
    poll(fds, 2, ms);
    now = SteadyClock::now();
    // Tests revents for any bit, because a peer that has exited may report only a hangup.
    if (fds[1].revents) peer.read_some();
    std::uint8_t buf[65536];
    // Drains the non-blocking socket until recv has nothing more to give; the buffer holds the
    // largest UDP datagram, so none is cut short.
    while (true) {
      ssize_t n = recv(sock, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (dtls) dtls->handle_datagram({buf, static_cast<std::size_t>(n)}, now);
    }
    // Timers run after input, so that a reply which has just arrived is taken into account before
    // anything is resent.
    if (dtls) dtls->handle_timeout(now);
    if (host) host->handle_timeout(now);
  }
};

std::pair<std::uint16_t, std::string> first_line(Peer& p) {
  while (p.output.find('\n') == std::string::npos && p.read_some()) {
  }
  std::istringstream line(p.output.substr(0, p.output.find('\n')));
  std::uint16_t port = 0;
  std::string fp;
  // If the child ended without printing its line, the extraction leaves port at 0, which the
  // callers take as "did not start".
  line >> port >> fp;
  // With no newline, find gives npos and npos + 1 wraps to 0, so nothing is erased and the text
  // remains for the failure message.
  p.output.erase(0, p.output.find('\n') + 1);
  return {port, fp};
}

TEST(AiortcInterop, DataChannelMessagesUpToOneMebibyteBothWays) {
  Peer peer;
  ASSERT_TRUE(peer.start("1 1000 1200 65536 131077 262144 1048576"));
  auto [port, fp] = first_line(peer);
  if (port == 0) {
    int code = peer.finish();
    if (code == 77) GTEST_SKIP() << "python3-aiortc missing";
    FAIL() << "aiortc peer did not start: " << peer.output;
  }
  Agent agent;
  std::string mine =
      std::to_string(agent.bind_socket()) + " " + agent.cert->fingerprint().value + "\n";
  ASSERT_EQ(write(peer.in, mine.data(), mine.size()), static_cast<ssize_t>(mine.size()));
  agent.connect_to(port, fp);
  // The loop ends on the channel's close event; the time limit keeps a stalled peer from hanging
  // the test.
  auto give_up = SteadyClock::now() + std::chrono::seconds(90);
  while (SteadyClock::now() < give_up && !agent.closed_event)
    agent.turn(peer);
  // Has to come before the output checks, since it collects what the child still prints up to its
  // exit.
  int code = peer.finish();
  EXPECT_EQ(code, 0) << peer.output;
  EXPECT_NE(peer.output.find("OK"), std::string::npos) << peer.output;
  EXPECT_FALSE(agent.failed);
  ASSERT_TRUE(agent.dtls->srtp_keys());  // aiortc takes part in DTLS-SRTP too
  // Stops here on a mismatch, because the next check indexes the vector.
  ASSERT_EQ(agent.channels.size(), 1u);
  EXPECT_EQ(agent.channels[0]->label(), "file");
  EXPECT_EQ(agent.echoed, 10u);
  EXPECT_TRUE(agent.closed_event);
}

TEST(AiortcInterop, WrongFingerprintFailsAndNoChannelOpens) {
  Peer peer;
  ASSERT_TRUE(peer.start("1"));
  auto [port, fp] = first_line(peer);
  if (port == 0) {
    int code = peer.finish();
    if (code == 77) GTEST_SKIP() << "python3-aiortc missing";
    FAIL() << "aiortc peer did not start: " << peer.output;
  }
  Agent agent;
  std::string mine =
      std::to_string(agent.bind_socket()) + " " + agent.cert->fingerprint().value + "\n";
  ASSERT_EQ(write(peer.in, mine.data(), mine.size()), static_cast<ssize_t>(mine.size()));
  std::string wrong = fp;
  // Swaps the first hex digit for one that must differ: 'A' becomes 'B', anything else 'A'. The
  // result still parses, so the failure comes from the comparison with the peer's certificate.
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  agent.connect_to(port, wrong);
  auto give_up = SteadyClock::now() + std::chrono::seconds(10);
  while (SteadyClock::now() < give_up && !agent.failed)
    agent.turn(peer);
  EXPECT_TRUE(agent.failed);
  EXPECT_FALSE(agent.host);
  EXPECT_TRUE(agent.channels.empty());
  // The peer is not waited for to end by itself; finish then reaps it and its status is not looked
  // at.
  kill(peer.pid, SIGTERM);
  peer.finish();
}

// The agent's media path into aiortc's receiver: H.264 payloading or Opus samples, RTP header
// writing and SRTP with the exported keys; aiortc decodes the frames, its receiver reports come
// back, and a video packet lost on the way is resent on its NACK.
void media_to_aiortc(bool video, int kFrames) {
  Peer peer;
  ASSERT_TRUE(peer.start(std::string(video ? "video " : "audio ") + std::to_string(kFrames),
                         "aiortc_media_peer.py"));
  while (peer.output.find('\n') == std::string::npos && peer.read_some()) {
  }
  std::istringstream first(peer.output.substr(0, peer.output.find('\n')));
  std::uint16_t port = 0;
  std::string fp, path;
  std::uint32_t ssrc = 0;
  // Four fields separated by spaces: port, fingerprint, the path of the file with the encoded
  // frames, and the SSRC the sender has to use.
  first >> port >> fp >> path >> ssrc;
  if (port == 0) {
    int code = peer.finish();
    if (code == 77) GTEST_SKIP() << "python3-aiortc or python3-av missing";
    FAIL() << "aiortc peer did not start: " << peer.output;
  }
  peer.output.erase(0, peer.output.find('\n') + 1);

  // The encoded frames, each a length-prefixed Annex B access unit.
  std::vector<std::vector<std::uint8_t>> frames;
  {
    std::ifstream in(path, std::ios::binary);
    unsigned char len[4];
    while (in.read(reinterpret_cast<char*>(len), 4)) {
      // Big-endian length: 00 00 01 2C is 300 bytes. Widening before the shift matters, as a first
      // byte of 0x80 or more shifted by 24 would not fit an int.
      std::size_t n =
          std::size_t(len[0]) << 24 | std::size_t(len[1]) << 16 | std::size_t(len[2]) << 8 | len[3];
      std::vector<std::uint8_t> f(n);
      in.read(reinterpret_cast<char*>(f.data()), static_cast<std::streamsize>(n));
      frames.push_back(std::move(f));
    }
  }
  // More frames than asked for are accepted, so the later checks compare with frames.size() and
  // not with kFrames.
  ASSERT_GE(frames.size(), std::size_t(kFrames));

  Agent agent;
  std::string mine =
      std::to_string(agent.bind_socket()) + " " + agent.cert->fingerprint().value + "\n";
  ASSERT_EQ(write(peer.in, mine.data(), mine.size()), static_cast<ssize_t>(mine.size()));

  std::unique_ptr<SrtpSession> srtp;
  RtpSenderConfig vc;
  vc.ssrc = ssrc;
  vc.payload_type = video ? 102 : 111;
  vc.clock_rate = video ? 90000 : 48000;
  vc.mid = video ? "0" : "1";
  vc.cname = "velmora";
  vc.ext_mid = 9;
  // rtp_out counts each video packet passed to send_rtp, resent ones too, so it equals 3 just
  // once. For audio the short circuit leaves it at 0 and nothing is dropped.
  std::size_t rtcp_in = 0, rtp_out = 0;
  RtpSender sender(vc, std::make_shared<TransportWideSequence>(),
                   {.send_rtp =
                        [&](std::span<const std::uint8_t> p) {
                          // Video loses its third packet once; the peer's NACK brings it back.
                          if (video && ++rtp_out == 3) return;
                          if (auto prot = srtp->protect_rtp(p))
                            (void)::send(agent.sock, prot->data(), prot->size(), 0);
                        },
                    .send_rtcp =
                        [&](std::span<const std::uint8_t> p) {
                          if (auto prot = srtp->protect_rtcp(p))
                            (void)::send(agent.sock, prot->data(), prot->size(), 0);
                        },
                    .on_keyframe_request = {}});
  // Media datagrams (RFC 7983: first byte 128..191) bypass DTLS.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ::connect(agent.sock, reinterpret_cast<sockaddr*>(&a), sizeof a);
  DtlsTransport::Callbacks cb;
  cb.send = [&](std::span<const std::uint8_t> d) {
    (void)::send(agent.sock, d.data(), d.size(), 0);
  };
  cb.on_failed = [&](const Error&) { agent.failed = true; };
  // The SRTP keys come out of the finished handshake, so the session can't exist earlier; the loop
  // holds the frames back until it does.
  cb.on_connected = [&] { srtp = std::move(*SrtpSession::create(*agent.dtls->srtp_keys())); };
  agent.dtls = std::move(*DtlsTransport::create(agent.cert, DtlsRole::Client,
                                                {*Fingerprint::parse("sha-256 " + fp)}, cb));
  agent.dtls->start(SteadyClock::now());

  RtpPacketizer packetizer(1200, 0, 1, 4321, 90000, 77777);
  std::size_t sent = 0;
  auto give_up = SteadyClock::now() + std::chrono::seconds(60);
  // Goes on after the last frame is sent, so that NACKs are still answered and reports still read
  // until the peer prints its result.
  while (SteadyClock::now() < give_up && peer.output.find("DECODED") == std::string::npos) {
    auto now = SteadyClock::now();
    if (srtp && sent < frames.size()) {
      if (video) {
        for (const auto& p : packetizer.packetize(frames[sent], 3000))
          ASSERT_TRUE(sender.write_rtp(p, now));
      } else {
        // 20 ms at the 48000 Hz clock is 960 timestamp ticks.
        ASSERT_TRUE(sender.write_sample(frames[sent], std::chrono::milliseconds(20), now));
      }
      ++sent;
    }
    pollfd fds[2] = {{agent.sock, POLLIN, 0}, {peer.out, POLLIN, 0}};
    poll(fds, 2, 20);
    now = SteadyClock::now();
    if (fds[1].revents) peer.read_some();
    std::uint8_t buf[65536];
    while (true) {
      ssize_t n = recv(agent.sock, buf, sizeof buf, 0);
      if (n <= 0) break;
      std::span<const std::uint8_t> d(buf, static_cast<std::size_t>(n));
      // The first byte sorts the datagrams: 20 to 63 is DTLS, 128 to 191 is RTP or RTCP, which
      // is_rtcp tells apart. The recv check above guarantees at least one byte.
      if (d[0] >= 20 && d[0] <= 63) {
        agent.dtls->handle_datagram(d, now);
      } else if (d[0] >= 128 && d[0] <= 191 && srtp && is_rtcp(d)) {
        auto plain = srtp->unprotect_rtcp(d);
        ASSERT_TRUE(plain) << plain.error().what();
        auto info = parse_rtcp(*plain);
        ASSERT_TRUE(info) << info.error().what();
        ++rtcp_in;
        // Lets the sender resend the packets a NACK names and update the statistics checked at the
        // end.
        sender.handle_rtcp(*info, now);
      }
    }
    agent.dtls->handle_timeout(now);
    sender.handle_timeout(now);
  }
  close(peer.in);
  // Keeps finish from closing the same descriptor number a second time.
  peer.in = -1;
  peer.finish();
  EXPECT_FALSE(agent.failed);
  EXPECT_EQ(sent, frames.size());
  auto pos = peer.output.find("DECODED ");
  ASSERT_NE(pos, std::string::npos) << peer.output;
  int decoded = 0, encoded = 0;
  // "DECODED 9 of 10" gives 9 and 10, which passes for video. If the text doesn't match, encoded
  // stays 0 and the next check fails.
  std::sscanf(peer.output.c_str() + pos, "DECODED %d of %d", &decoded, &encoded);
  EXPECT_EQ(static_cast<std::size_t>(encoded), frames.size());
  // aiortc hands a video frame on when the next begins; its audio jitter buffer keeps a few.
  EXPECT_GE(decoded, encoded - (video ? 1 : 5)) << peer.output;
  EXPECT_GT(rtcp_in, 0u);
  EXPECT_TRUE(sender.stats().have_report);
  // The dropped video packet must have caused a resend; audio drops nothing, so its reports must
  // show no loss.
  if (video) {
    EXPECT_GE(sender.stats().retransmitted, 1u);
  } else {
    EXPECT_EQ(sender.stats().cumulative_lost, 0);
  }
}

TEST(AiortcInterop, H264VideoIsDecodedAndALostPacketIsResentOnNack) {
  media_to_aiortc(true, 10);
}

TEST(AiortcInterop, OpusAudioIsDecodedAndReportsComeBack) {
  // 50 frames of 20 ms make one second of audio.
  media_to_aiortc(false, 50);
}

}  // namespace
}  // namespace velmora::rtc

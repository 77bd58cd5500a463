// The WebRTC stack on loopback: data-channel throughput with 128 KiB messages, RTP packets per
// second for a 6 Mbit/s video stream with the process's CPU share, offer-to-connected time, and
// SDP offer-to-answer time for a browser's offer and for the largest offer accepted.
// The viewer end is made of the stack's own DTLS and SCTP parts with a minimal controlling ICE
// side, driven on a thread of its own.
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "rtc/peer_connection.hpp"
#include "rtc/sdp.hpp"
#include "rtc/src/datachannel_host.hpp"
#include "rtc/src/dtls.hpp"
#include "rtc/src/stun.hpp"

namespace velmora::rtc {
namespace {

using namespace std::chrono_literals;
using sorrel::SocketAddress;
using stun::Bytes;

// The benchmarks here connect a PeerConnection to an in-process viewer over loopback UDP, or time
// SDP parsing and answering with no socket at all. Session::open applies the Viewer's offer to the
// PeerConnection, passes the answer to Viewer::start and waits until the connection is up and the
// viewer's data channel has arrived. From start() on, the viewer's own thread drives its ICE, DTLS
// and SCTP in run(). Packets and messages sent by the PeerConnection end as two atomic counters
// there, which the benchmarks read as differences because they are never reset.
class Viewer {
 public:
  Viewer() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Asks for 8 MiB of buffer each way so that bursts wait in the kernel while the thread is busy
    // with DTLS and SCTP. The kernel may grant less.
    int big = 8 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    // The socket was bound to port 0, so the kernel chose the port. It is read back here because
    // offer() has to name it in the candidate line.
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    cert_ = *DtlsCertificate::generate();
  }
  // The thread is joined before host_ is touched, since run() uses host_ without a lock. The
  // socket is closed last because closing the SCTP side may still send through dtls_ and fd_.
  ~Viewer() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    if (host_) host_->close();
    close(fd_);
  }

  // Both sections repeat the same ICE and DTLS lines, and the candidate stands only in the video
  // section, as BUNDLE puts both on one transport. The offer says actpass while start() creates
  // the DTLS side as server, so the connection relies on the answer choosing the active role.
  std::string offer() const {
    std::string common = "c=IN IP4 0.0.0.0\r\na=ice-ufrag:" + ufrag_ + "\r\na=ice-pwd:" + pwd_ +
                         "\r\na=fingerprint:" + cert_->fingerprint().to_string() +
                         "\r\na=setup:actpass\r\n";
    return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
           "m=video 9 UDP/TLS/RTP/SAVPF 102\r\n" +
           common +
           "a=mid:0\r\na=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
           "a=recvonly\r\na=rtcp-mux\r\na=rtpmap:102 H264/90000\r\na=rtcp-fb:102 nack\r\n"
           "a=rtcp-fb:102 nack pli\r\na=fmtp:102 "
           "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
           "a=candidate:1 1 udp 2130706431 127.0.0.1 " +
           std::to_string(port_) +
           " typ host\r\n"
           "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n" +
           common + "a=mid:1\r\na=sctp-port:5000\r\na=max-message-size:16777216\r\n";
  }

  // Must run after the answer exists and once only. The thread is started last, so run() finds
  // agent_, the agent's credentials and dtls_ already set and needs no lock for them.
  void start(const std::string& answer, std::uint16_t agent_port) {
    auto a = *parse_sdp(answer);
    agent_ufrag_ = *a.ice_ufrag_of(a.media[0]);
    agent_pwd_ = *a.ice_pwd_of(a.media[0]);
    agent_ = *SocketAddress::parse("127.0.0.1:" + std::to_string(agent_port));
    DtlsTransport::Callbacks cb;
    cb.send = [this](std::span<const std::uint8_t> d) { send(d); };
    // SCTP packets travel inside DTLS, so the SCTP side is created only when the handshake is
    // done. Until then host_ is null, and both on_data and run() test for that.
    cb.on_connected = [this] {
      SctpOptions o;
      o.remote_max_message_size = 16 << 20;
      host_ = std::move(*DataChannelHost::create(
          DtlsRole::Server, o,
          {.send = [this](std::span<const std::uint8_t> p) { (void)dtls_->send(p); },
           .on_channel = {},
           .on_connected = [this] { opened_ = true; },
           .on_closed = {}},
          SteadyClock::now()));
    };
    cb.on_failed = [](const Error&) {};
    cb.on_data = [this](std::span<const std::uint8_t> d) {
      if (host_) host_->handle_packet(d, SteadyClock::now());
    };
    dtls_ = std::move(*DtlsTransport::create(cert_, DtlsRole::Server, a.all_fingerprints(), cb));
    thread_ = std::thread([this] { run(); });
  }

  std::atomic<std::uint64_t> received_bytes{0};
  std::atomic<std::uint64_t> rtp_packets{0};

 private:
  void send(std::span<const std::uint8_t> d) {
    sockaddr_storage ss;
    auto len = agent_.to_sockaddr(ss);
    sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  }

  // The username is the receiver's fragment, then the sender's: with agent fragment "abcd" it is
  // "abcd:bnch". The message is keyed with the agent's password, as ICE requires of a request.
  // Each check carries USE-CANDIDATE, so a single success is enough to nominate the pair.
  void check() {
    auto m = stun::Message::make(stun::Method::Binding, stun::Class::Request);
    m.add_string(stun::kUsername, agent_ufrag_ + ":" + ufrag_);
    m.add_u32(stun::kPriority, 1853824767);
    m.add_u64(stun::kIceControlling, 7);
    m.add(stun::kUseCandidate, {});
    send(m.encode(Bytes(agent_pwd_.begin(), agent_pwd_.end())));
  }

  // Each round sends a check if one is due, drains the socket, then serves the timers. Checks
  // repeat every 50 ms until one succeeds, which covers a lost datagram. The 1 ms poll limits how
  // late a timer is served on an idle socket and how long the destructor waits for the thread.
  void run() {
    Bytes buf(65536);
    auto next_check = SteadyClock::now();
    while (running_) {
      auto now = SteadyClock::now();
      if (!nominated_ && now >= next_check) {
        check();
        next_check = now + 50ms;
      }
      pollfd p{fd_, POLLIN, 0};
      poll(&p, 1, 1);
      // Reads until the socket is empty, so that a burst costs one poll and one timer pass rather
      // than one per datagram. An empty datagram ends the loop as well, so d[0] below always
      // exists.
      while (true) {
        sockaddr_storage from;
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) break;
        std::span<const std::uint8_t> d(buf.data(), static_cast<std::size_t>(n));
        now = SteadyClock::now();
        if (stun::is_stun(d)) {
          auto m = stun::Message::parse(d);
          if (!m) continue;
          // The agent's own checks need replies too. The reply repeats the transaction ID so the
          // agent can match it, and is keyed with the viewer's password, the one belonging to the
          // side that was asked.
          if (m->cls == stun::Class::Request) {
            auto ok = stun::Message::make(stun::Method::Binding, stun::Class::Success);
            ok.transaction = m->transaction;
            ok.add_xor_address(stun::kXorMappedAddress, agent_);
            send(ok.encode(Bytes(pwd_.begin(), pwd_.end())));
          } else if (m->cls == stun::Class::Success) {
            nominated_ = true;
          }
        } else if (d[0] >= 20 && d[0] <= 63) {
          dtls_->handle_datagram(d, now);
        } else if (d[0] >= 128 && d[0] <= 191) {
          ++rtp_packets;
        }
      }
      now = SteadyClock::now();
      if (dtls_->next_timeout() && *dtls_->next_timeout() <= now) dtls_->handle_timeout(now);
      if (host_) {
        host_->handle_timeout(now);
        // The viewer opens the channel, and the agent later sends its bulk data back over it. If
        // open() fails, channel_ stays null and the next round tries again.
        if (opened_ && !channel_) {
          auto c = host_->open("bench");
          if (c) {
            channel_ = *c;
            channel_->set_event_handler([this](DataChannelEvent ev) {
              if (ev.kind == DataChannelEvent::Kind::Message) received_bytes += ev.data.size();
            });
          }
        }
      }
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  // ICE asks for at least 4 characters in the fragment and 22 in the password; these have 4 and
  // 23.
  std::string ufrag_ = "bnch";
  std::string pwd_ = "benchpassword0123456789";
  std::string agent_ufrag_, agent_pwd_;
  SocketAddress agent_;
  std::shared_ptr<const DtlsCertificate> cert_;
  std::unique_ptr<DtlsTransport> dtls_;
  // Declared after dtls_ so that it is destroyed first: its send callback uses dtls_.
  std::unique_ptr<DataChannelHost> host_;
  std::shared_ptr<DataChannel> channel_;
  // Atomic because the destructor clears it from another thread. nominated_ can be a plain bool,
  // as only run() touches it.
  std::atomic<bool> running_{true};
  bool nominated_ = false;
  bool opened_ = false;
  std::thread thread_;
};

struct Session {
  Viewer viewer;
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<VideoTrack> video;
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<DataChannel> channel;
  std::optional<SteadyClock::time_point> connected_at;
  SteadyClock::time_point offered_at;

  // Returns false if a step of the negotiation fails or the connection and the channel are not
  // both there within 10 s. The viewer starts only after the local description is set, because it
  // needs the answer and the agent's port.
  bool open() {
    PeerConnectionHandler h;
    h.on_state = [this](PeerConnectionState s) {
      std::lock_guard g(mu);
      // Only the first Connected is recorded, so a later state change cannot move the measured
      // time.
      if (s == PeerConnectionState::Connected && !connected_at) connected_at = SteadyClock::now();
      cv.notify_all();
    };
    h.on_data_channel = [this](std::shared_ptr<DataChannel> c) {
      std::lock_guard g(mu);
      channel = std::move(c);
      cv.notify_all();
    };
    PeerConnectionConfig config;
    config.host_addresses = {*sorrel::IpAddress::parse("127.0.0.1")};
    auto p = PeerConnection::create(config, h);
    if (!p) return false;
    pc = *p;
    video = *pc->add_video_track(0x5001);
    // The clock starts after the PeerConnection and its track are made, so their setup is not part
    // of the offer-to-connected time.
    offered_at = SteadyClock::now();
    if (!pc->set_remote_description(viewer.offer())) return false;
    auto answer = pc->create_answer();
    if (!answer || !pc->set_local_description(*answer)) return false;
    viewer.start(*answer, pc->local_address().port);
    std::unique_lock g(mu);
    // The channel and the Connected state may come in either order, so the predicate asks for
    // both. The handlers set them under mu, so no wake-up is missed.
    return cv.wait_for(g, 10s, [&] { return channel && connected_at; });
  }
  // Closing here, in the destructor's body, happens while the mutex, the condition variable and
  // the viewer still exist; the handlers hold a pointer to this object.
  ~Session() {
    if (pc) pc->close();
  }
};

// User plus system time of the whole process, so the viewer's thread is included and a share
// computed from it can exceed 100%. For example, 1 s user and 500000 µs system give 1.5.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// An offer shaped like a browser's: H.264, VP8, VP9 and AV1 video with RTX and feedback, Opus
// and the usual audio codecs, and the data channel.
std::string browser_offer() {
  std::string common =
      "c=IN IP4 0.0.0.0\r\na=ice-ufrag:hUqx\r\na=ice-pwd:QaH2q0rHk0Kf2jvp3R9GrVjp\r\n"
      "a=ice-options:trickle\r\na=fingerprint:sha-256 "
      "4F:0D:6A:1E:6B:57:8D:16:8E:7B:02:7C:23:9F:55:8A:01:4E:AF:90:1D:9F:9B:D2:1B:4E:AF:58:5D:9C:"
      "77:A1\r\na=setup:actpass\r\n";
  std::string video = "m=video 9 UDP/TLS/RTP/SAVPF";
  std::string lines;
  const char* names[] = {"VP8", "VP9", "H264", "H264", "H264", "H264", "AV1", "H264"};
  for (int i = 0; i < 8; ++i) {
    // Codecs take even payload types and their RTX the next odd one: i = 2 gives H264 on 100 and
    // RTX on 101 with apt=100.
    int pt = 96 + 2 * i;
    video += fmt::format(" {} {}", pt, pt + 1);
    lines += fmt::format("a=rtpmap:{} {}/90000\r\n", pt, names[i]);
    for (const char* fb : {"goog-remb", "transport-cc", "ccm fir", "nack", "nack pli"})
      lines += fmt::format("a=rtcp-fb:{} {}\r\n", pt, fb);
    // Indexes 2 to 5 cover the four pairs of packetization mode and profile: 2 is mode 0 with
    // 42001f, 3 is mode 1 with 42001f, 4 and 5 are the same modes with 42e01f. Index 7 repeats the
    // pair of 5.
    if (std::string_view(names[i]) == "H264")
      lines += fmt::format(
          "a=fmtp:{} level-asymmetry-allowed=1;packetization-mode={};profile-level-id={}\r\n", pt,
          i % 2, i < 4 ? "42001f" : "42e01f");
    lines += fmt::format("a=rtpmap:{} rtx/90000\r\na=fmtp:{} apt={}\r\n", pt + 1, pt + 1, pt);
  }
  std::string sdp =
      "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "a=group:BUNDLE 0 1 2\r\na=extmap-allow-mixed\r\na=msid-semantic: WMS\r\n" +
      video + "\r\n" + common +
      "a=mid:0\r\na=extmap:1 urn:ietf:params:rtp-hdrext:toffset\r\n"
      "a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
      "a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
      "a=extmap:10 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id\r\n"
      "a=extmap:11 urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id\r\n"
      "a=recvonly\r\na=rtcp-mux\r\na=rtcp-rsize\r\n" +
      lines + "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126\r\n" + common +
      "a=mid:1\r\na=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid\r\na=recvonly\r\na=rtcp-mux\r\n"
      "a=rtpmap:111 opus/48000/2\r\na=rtcp-fb:111 transport-cc\r\n"
      "a=fmtp:111 minptime=10;useinbandfec=1\r\na=rtpmap:63 red/48000/2\r\n"
      "a=fmtp:63 111/111\r\na=rtpmap:9 G722/8000\r\na=rtpmap:0 PCMU/8000\r\n"
      "a=rtpmap:8 PCMA/8000\r\na=rtpmap:13 CN/8000\r\na=rtpmap:110 telephone-event/48000\r\n"
      "a=rtpmap:126 telephone-event/8000\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n" +
      common + "a=mid:2\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
  return sdp;
}

// The costliest offer within the limits: every payload type with its full share of wildcard
// feedback lines, and header extensions for every line left.
std::string largest_offer() {
  std::string sdp = browser_offer();
  std::string m = "m=video 9 UDP/TLS/RTP/SAVPF";
  for (std::size_t pt = 0; pt < kMaxFormats; ++pt)
    m += " " + std::to_string(pt);
  sdp += m +
         "\r\na=ice-ufrag:hUqx\r\na=ice-pwd:QaH2q0rHk0Kf2jvp3R9GrVjp\r\n"
         "a=fingerprint:sha-256 00:11\r\na=mid:3\r\na=recvonly\r\n";
  for (std::size_t pt = 0; pt < kMaxFormats; ++pt)
    sdp += fmt::format("a=rtpmap:{} VP8/90000\r\n", pt);
  // Counted after the fixed part is complete; from here each added line must raise the count, or
  // the filling loop below would miss the line limit.
  std::size_t lines = std::count(sdp.begin(), sdp.end(), '\n');
  for (std::size_t i = 0; i < kMaxFeedback; ++i, ++lines)
    sdp += "a=rtcp-fb:* nack\r\n";
  // The longest line added here has 50 bytes, so a reserve of 60 keeps the text below kMaxSdpSize.
  // The ids run from 1 to 255 and start over: 254 gives 255, 255 gives 1.
  for (; lines < kMaxSdpLines && sdp.size() + 60 < kMaxSdpSize; ++lines)
    sdp += fmt::format("a=extmap:{} urn:ietf:params:rtp-hdrext:sdes:mid\r\n", lines % 255 + 1);
  return sdp;
}

// The offer is built by the caller, outside the timing; each iteration parses it afresh and makes
// a new answer. A rejected offer is reported as an error, so that a quick refusal cannot pass for
// a good time.
void offer_to_answer(benchmark::State& state, const std::string& offer) {
  AnswerOptions o;
  o.ice_ufrag = "ufrg";
  o.ice_pwd = "passwordpasswordpassword";
  // 95 characters is the length of a SHA-256 fingerprint text: 32 pairs of hex digits and 31
  // colons.
  o.fingerprint = {"sha-256", std::string(95, 'A')};
  o.cname = "velmora";
  for (auto _ : state) {
    auto parsed = parse_sdp(offer);
    if (!parsed) {
      state.SkipWithError(parsed.error().what().c_str());
      return;
    }
    auto answer = create_answer(*parsed, o);
    if (!answer) {
      state.SkipWithError(answer.error().what().c_str());
      return;
    }
    benchmark::DoNotOptimize(answer->sdp.data());
  }
  state.counters["offer_bytes"] = double(offer.size());
}

void BM_SdpBrowserOfferToAnswer(benchmark::State& state) {
  offer_to_answer(state, browser_offer());
}
BENCHMARK(BM_SdpBrowserOfferToAnswer)->Unit(benchmark::kMicrosecond);

void BM_SdpLargestOfferToAnswer(benchmark::State& state) {
  offer_to_answer(state, largest_offer());
}
BENCHMARK(BM_SdpLargestOfferToAnswer)->Unit(benchmark::kMicrosecond);

// The counter holds the mean from offer to connection. The benchmark's own time is longer, as it
// also covers making and tearing down the session.
void BM_OfferToConnected(benchmark::State& state) {
  double total_ms = 0;
  int n = 0;
  for (auto _ : state) {
    Session s;
    if (!s.open()) {
      state.SkipWithError("no connection");
      return;
    }
    total_ms += std::chrono::duration<double, std::milli>(*s.connected_at - s.offered_at).count();
    ++n;
  }
  state.counters["offer_to_connected_ms"] = total_ms / n;
}
BENCHMARK(BM_OfferToConnected)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_DataChannelThroughput(benchmark::State& state) {
  Session s;
  if (!s.open()) {
    state.SkipWithError("no connection");
    return;
  }
  Bytes message(128 * 1024, 0x5a);
  // 256 MiB, which is 2048 messages of 128 KiB.
  const std::uint64_t total = 256ull << 20;
  for (auto _ : state) {
    std::uint64_t base = s.viewer.received_bytes.load();
    auto start = SteadyClock::now();
    std::uint64_t sent = 0;
    while (sent < total) {
      // Keeps the channel's queue filled but bounded: a message is added only at 4 MiB or less, so
      // the queue peaks at about 4 MiB plus one message.
      if (s.channel->buffered_amount() > (4u << 20)) {
        std::this_thread::sleep_for(100us);
        continue;
      }
      if (!s.channel->send_binary(message)) break;
      sent += message.size();
    }
    // Sending ends when the last message is queued, not when it arrives, so the time runs on until
    // the viewer has everything. The 60 s limit counts from the start of sending and also ends the
    // wait if a send failed.
    while (s.viewer.received_bytes.load() - base < total && SteadyClock::now() - start < 60s)
      std::this_thread::sleep_for(200us);
    double secs = std::chrono::duration<double>(SteadyClock::now() - start).count();
    state.SetIterationTime(secs);
    // Computed from the bytes that arrived, so the rate holds even if the wait ran out. MB here
    // means 1e6 bytes.
    state.counters["MB_per_s"] = double(s.viewer.received_bytes.load() - base) / secs / 1e6;
  }
}
BENCHMARK(BM_DataChannelThroughput)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_RtpVideo6Mbps(benchmark::State& state) {
  Session s;
  if (!s.open()) {
    state.SkipWithError("no connection");
    return;
  }
  // 6 Mbit/s of 1200-byte payloads: 625 packets per second, written in 5 ms slices.
  const int per_second = 6'000'000 / 8 / 1200;
  const auto duration = 2s;
  for (auto _ : state) {
    std::uint64_t before = s.viewer.rtp_packets.load();
    double cpu0 = cpu_seconds();
    auto start = SteadyClock::now();
    RtpPacket p;
    p.payload.assign(1200, 0x41);
    std::uint64_t written = 0;
    while (SteadyClock::now() - start < duration) {
      // The number due comes from the total time elapsed, not from the number of sleeps, so a
      // sleep that runs long is made up in the next round. After 5 ms 3 packets are due, after 10
      // ms 6.
      auto due = std::uint64_t(std::chrono::duration<double>(SteadyClock::now() - start).count() *
                               per_second);
      for (; written < due; ++written) {
        p.sequence = static_cast<std::uint16_t>(written);
        // Twenty packets form one frame: packets 0 to 19 have timestamp 0 and the marker is on 19,
        // then packet 20 starts the frame at 3000.
        p.timestamp = static_cast<std::uint32_t>(written / 20 * 3000);
        p.marker = written % 20 == 19;
        (void)s.video->write_rtp(p);
      }
      std::this_thread::sleep_for(5ms);
    }
    // The wall time is taken before the pause that lets the last packets arrive, so the pause does
    // not lower the rates.
    double wall = std::chrono::duration<double>(SteadyClock::now() - start).count();
    std::this_thread::sleep_for(50ms);
    state.counters["packets_per_s"] = double(written) / wall;
    state.counters["received_per_s"] = double(s.viewer.rtp_packets.load() - before) / wall;
    state.counters["cpu_pct"] = (cpu_seconds() - cpu0) / wall * 100;

    // Unpaced: how many packets per second the sending path takes.
    auto t0 = SteadyClock::now();
    double c0 = cpu_seconds();
    const int burst = 20000;
    // Sequence numbers go on from the paced part so that none repeats. Arrival is not checked
    // here: the result is how fast write_rtp takes packets, not how many the viewer gets.
    for (int i = 0; i < burst; ++i) {
      p.sequence = static_cast<std::uint16_t>(written + i);
      (void)s.video->write_rtp(p);
    }
    double bw = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    state.counters["max_packets_per_s"] = burst / bw;
    state.counters["max_cpu_pct"] = (cpu_seconds() - c0) / bw * 100;
  }
}
BENCHMARK(BM_RtpVideo6Mbps)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora::rtc

BENCHMARK_MAIN();

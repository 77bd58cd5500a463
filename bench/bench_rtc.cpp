// The WebRTC stack on loopback: data-channel throughput with 128 KiB messages, RTP packets per
// second for a 6 Mbit/s video stream with the process's CPU share, and offer-to-connected time.
// The viewer end is made of the stack's own DTLS and SCTP parts with a minimal controlling ICE
// side, driven on a thread of its own.
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "rtc/datachannel.hpp"
#include "rtc/dtls.hpp"
#include "rtc/peer_connection.hpp"
#include "rtc/sdp.hpp"
#include "rtc/stun.hpp"

namespace velmora::rtc {
namespace {

using namespace std::chrono_literals;
using sorrel::SocketAddress;
using stun::Bytes;

class Viewer {
 public:
  Viewer() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int big = 8 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    cert_ = *DtlsCertificate::generate();
  }
  ~Viewer() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    if (host_) host_->close();
    close(fd_);
  }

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

  void start(const std::string& answer, std::uint16_t agent_port) {
    auto a = *parse_sdp(answer);
    agent_ufrag_ = *a.ice_ufrag_of(a.media[0]);
    agent_pwd_ = *a.ice_pwd_of(a.media[0]);
    agent_ = *SocketAddress::parse("127.0.0.1:" + std::to_string(agent_port));
    DtlsTransport::Callbacks cb;
    cb.send = [this](std::span<const std::uint8_t> d) { send(d); };
    cb.on_connected = [this] {
      SctpOptions o;
      o.remote_max_message_size = 16 << 20;
      host_ = std::move(*DataChannelHost::create(
          DtlsRole::Server, o,
          {.send = [this](std::span<const std::uint8_t> p) { (void)dtls_->send(p); },
           .on_channel = {},
           .on_connected = [this] { opened_ = true; },
           .on_closed = {}},
          Clock::now()));
    };
    cb.on_failed = [](const Error&) {};
    cb.on_data = [this](std::span<const std::uint8_t> d) {
      if (host_) host_->handle_packet(d, Clock::now());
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

  void check() {
    auto m = stun::Message::make(stun::Method::Binding, stun::Class::Request);
    m.add_string(stun::kUsername, agent_ufrag_ + ":" + ufrag_);
    m.add_u32(stun::kPriority, 1853824767);
    m.add_u64(stun::kIceControlling, 7);
    m.add(stun::kUseCandidate, {});
    send(m.encode(Bytes(agent_pwd_.begin(), agent_pwd_.end())));
  }

  void run() {
    Bytes buf(65536);
    auto next_check = Clock::now();
    while (running_) {
      auto now = Clock::now();
      if (!nominated_ && now >= next_check) {
        check();
        next_check = now + 50ms;
      }
      pollfd p{fd_, POLLIN, 0};
      poll(&p, 1, 1);
      while (true) {
        sockaddr_storage from;
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) break;
        std::span<const std::uint8_t> d(buf.data(), static_cast<std::size_t>(n));
        now = Clock::now();
        if (stun::is_stun(d)) {
          auto m = stun::Message::parse(d);
          if (!m) continue;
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
      now = Clock::now();
      if (dtls_->next_timeout() && *dtls_->next_timeout() <= now) dtls_->handle_timeout(now);
      if (host_) {
        host_->handle_timeout(now);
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
  std::string ufrag_ = "bnch";
  std::string pwd_ = "benchpassword0123456789";
  std::string agent_ufrag_, agent_pwd_;
  SocketAddress agent_;
  std::shared_ptr<const DtlsCertificate> cert_;
  std::unique_ptr<DtlsTransport> dtls_;
  std::unique_ptr<DataChannelHost> host_;
  std::shared_ptr<DataChannel> channel_;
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
  std::optional<Clock::time_point> connected_at;
  Clock::time_point offered_at;

  bool open() {
    PeerConnectionHandler h;
    h.on_state = [this](PeerConnectionState s) {
      std::lock_guard g(mu);
      if (s == PeerConnectionState::Connected && !connected_at) connected_at = Clock::now();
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
    offered_at = Clock::now();
    if (!pc->set_remote_description(viewer.offer())) return false;
    auto answer = pc->create_answer();
    if (!answer || !pc->set_local_description(*answer)) return false;
    viewer.start(*answer, pc->local_address().port);
    std::unique_lock g(mu);
    return cv.wait_for(g, 10s, [&] { return channel && connected_at; });
  }
  ~Session() {
    if (pc) pc->close();
  }
};

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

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
  const std::uint64_t total = 256ull << 20;
  for (auto _ : state) {
    std::uint64_t base = s.viewer.received_bytes.load();
    auto start = Clock::now();
    std::uint64_t sent = 0;
    while (sent < total) {
      if (s.channel->buffered_amount() > (4u << 20)) {
        std::this_thread::sleep_for(100us);
        continue;
      }
      if (!s.channel->send_binary(message)) break;
      sent += message.size();
    }
    while (s.viewer.received_bytes.load() - base < total && Clock::now() - start < 60s)
      std::this_thread::sleep_for(200us);
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(secs);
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
    auto start = Clock::now();
    RtpPacket p;
    p.payload.assign(1200, 0x41);
    std::uint64_t written = 0;
    while (Clock::now() - start < duration) {
      auto due =
          std::uint64_t(std::chrono::duration<double>(Clock::now() - start).count() * per_second);
      for (; written < due; ++written) {
        p.sequence = static_cast<std::uint16_t>(written);
        p.timestamp = static_cast<std::uint32_t>(written / 20 * 3000);
        p.marker = written % 20 == 19;
        (void)s.video->write_rtp(p);
      }
      std::this_thread::sleep_for(5ms);
    }
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(50ms);
    state.counters["packets_per_s"] = double(written) / wall;
    state.counters["received_per_s"] = double(s.viewer.rtp_packets.load() - before) / wall;
    state.counters["cpu_pct"] = (cpu_seconds() - cpu0) / wall * 100;

    // Unpaced: how many packets per second the sending path takes.
    auto t0 = Clock::now();
    double c0 = cpu_seconds();
    const int burst = 20000;
    for (int i = 0; i < burst; ++i) {
      p.sequence = static_cast<std::uint16_t>(written + i);
      (void)s.video->write_rtp(p);
    }
    double bw = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["max_packets_per_s"] = burst / bw;
    state.counters["max_cpu_pct"] = (cpu_seconds() - c0) / bw * 100;
  }
}
BENCHMARK(BM_RtpVideo6Mbps)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora::rtc

BENCHMARK_MAIN();

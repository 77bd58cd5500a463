// In-memory throughput of the secure layers: data channel messages through SCTP and DTLS, and
// SRTP protection of video packets.
#include <benchmark/benchmark.h>

#include <deque>

#include "rtc/rtp.hpp"
#include "rtc/src/datachannel_host.hpp"
#include "rtc/src/dtls.hpp"
#include "rtc/src/srtp.hpp"

namespace {

using namespace velmora::rtc;
using Bytes = std::vector<std::uint8_t>;

// The data channel benchmark runs a DTLS client and server with SCTP on top in one thread, and the
// SRTP benchmark passes packets from an RtpSender straight into protect_rtp. Each End queues its
// outgoing datagrams in its own wire, and pump() carries them to the other side. Time is a local
// variable that moves only when both queues are empty, so timers cost no real waiting. End b opens
// the channel, and end a sends the measured messages back over it.
struct End {
  std::unique_ptr<DtlsTransport> dtls;
  std::unique_ptr<DataChannelHost> host;
  std::deque<Bytes> wire;
  std::vector<std::shared_ptr<DataChannel>> channels;
  std::size_t received = 0;
};

void BM_DataChannelOverDtls(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  TimePoint now = SteadyClock::now();
  auto ca = *DtlsCertificate::generate();
  auto cb = *DtlsCertificate::generate();
  End a, b;
  auto make = [&](End& e, std::shared_ptr<const DtlsCertificate> cert, DtlsRole role,
                  Fingerprint peer) {
    DtlsTransport::Callbacks c;
    // Queued rather than delivered at once, so handling a datagram at one end never calls into the
    // other from inside a callback.
    c.send = [&e](std::span<const std::uint8_t> d) { e.wire.emplace_back(d.begin(), d.end()); };
    c.on_connected = [&e, role, &now] {
      SctpOptions o;
      o.remote_max_message_size = 1 << 20;
      e.host = std::move(*DataChannelHost::create(
          role, o,
          {.send = [&e](std::span<const std::uint8_t> p) { (void)e.dtls->send(p); },
           .on_channel =
               [&e](std::shared_ptr<DataChannel> ch) {
                 ch->set_event_handler([&e](DataChannelEvent ev) { e.received += ev.data.size(); });
                 e.channels.push_back(std::move(ch));
               },
           .on_connected = {},
           .on_closed = {}},
          now));
    };
    c.on_data = [&e, &now](std::span<const std::uint8_t> d) {
      if (e.host) e.host->handle_packet(d, now);
    };
    e.dtls = std::move(*DtlsTransport::create(cert, role, {peer}, c));
  };
  make(a, ca, DtlsRole::Client, cb->fingerprint());
  make(b, cb, DtlsRole::Server, ca->fingerprint());
  // Carries datagrams both ways until nothing is left, including the replies made on the way. If
  // there was nothing to carry, it moves the clock 5 ms and runs the SCTP timers; without that
  // step the loops waiting on a timer would never end.
  auto pump = [&] {
    bool moved = false;
    while (!a.wire.empty() || !b.wire.empty()) {
      moved = true;
      while (!a.wire.empty()) {
        auto d = std::move(a.wire.front());
        a.wire.pop_front();
        b.dtls->handle_datagram(d, now);
      }
      while (!b.wire.empty()) {
        auto d = std::move(b.wire.front());
        b.wire.pop_front();
        a.dtls->handle_datagram(d, now);
      }
    }
    if (!moved) {
      now += std::chrono::milliseconds(5);
      if (a.host) a.host->handle_timeout(now);
      if (b.host) b.host->handle_timeout(now);
    }
  };
  // Only the client starts; the server answers its first message.
  a.dtls->start(now);
  while (!(a.host && b.host && a.host->connected() && b.host->connected()))
    pump();
  auto ch = *b.host->open("file");
  ch->set_event_handler([&b](DataChannelEvent ev) { b.received += ev.data.size(); });
  while (a.channels.empty())
    pump();
  auto sender = a.channels[0];
  Bytes msg(size, 0x42);
  std::size_t expected = 0;
  for (auto _ : state) {
    (void)sender->send_binary(msg);
    expected += size;
    // Draining the queue inside the timed loop makes each iteration pay for encryption, transfer
    // and decryption, and keeps messages from piling up.
    while (sender->buffered_amount() > 0)
      pump();
  }
  // What is still under way after the last iteration is delivered here, before the ends are
  // destroyed.
  while (b.received < expected)
    pump();
  state.SetBytesProcessed(static_cast<std::int64_t>(expected));
}
BENCHMARK(BM_DataChannelOverDtls)->Arg(128 * 1024)->Unit(benchmark::kMicrosecond);

void BM_SrtpProtectVideo(benchmark::State& state) {
  SrtpKeys keys{static_cast<SrtpProfile>(state.range(0)), {}, {}};
  // Key and salt together: 16 + 12 = 28 bytes for AES-128-GCM, 16 + 14 = 30 for the AES counter
  // mode profile.
  std::size_t len = keys.profile == SrtpProfile::AeadAes128Gcm ? 28 : 30;
  keys.local = Bytes(len, 1);
  keys.remote = Bytes(len, 2);
  auto srtp = *SrtpSession::create(keys);
  RtpSenderConfig c;
  c.ssrc = 1;
  c.payload_type = 102;
  c.ext_mid = 9;
  c.ext_transport_cc = 4;
  c.mid = "0";
  std::size_t bytes = 0;
  RtpSender sender(c, nullptr,
                   {.send_rtp =
                        [&](std::span<const std::uint8_t> p) {
                          auto out = srtp->protect_rtp(p);
                          // Counts the protected packet, so the reported bytes include header,
                          // extensions and authentication tag besides the 1160 bytes of payload.
                          bytes += out->size();
                        },
                    .send_rtcp = {},
                    .on_keyframe_request = {}});
  Bytes payload(1160, 7);
  auto now = SteadyClock::now();
  for (auto _ : state)
    (void)sender.write_packet(payload, 0, false, now);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_SrtpProtectVideo)
    ->Arg(static_cast<int>(SrtpProfile::AeadAes128Gcm))
    ->Arg(static_cast<int>(SrtpProfile::Aes128CmSha1_80));

}  // namespace

BENCHMARK_MAIN();

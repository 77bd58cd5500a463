// The secure layers composed as a peer connection composes them: SCTP data channels inside
// DTLS application data, SRTP keyed by the DTLS handshake, over one in-memory datagram link.
#include <deque>

#include <gtest/gtest.h>

#include "rtc/rtp.hpp"
#include "rtc/src/datachannel_host.hpp"
#include "rtc/src/dtls.hpp"
#include "rtc/src/srtp.hpp"

namespace velmora::rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One peer with its layers and what came out of them. The callbacks made in wire_up hold a
// reference to it, so it must stay at the same address and outlive them.
struct Endpoint {
  std::unique_ptr<DtlsTransport> dtls;
  std::unique_ptr<DataChannelHost> channels;
  std::unique_ptr<SrtpSession> srtp;
  std::deque<Bytes> wire;  // datagrams out
  std::vector<std::shared_ptr<DataChannel>> announced;
  std::vector<Bytes> messages;
  std::vector<Bytes> rtp_in;
  bool dtls_failed = false;
  // Points at the test's own time variable, so callbacks without a time argument see each advance.
  const TimePoint* clock = nullptr;
  std::size_t largest = 0;
};

// Connects the layers of one endpoint. DTLS exists from the end of this call; SRTP and the channel
// host are made once the handshake completes, since the SRTP keys come from it. The time is kept
// by address and must outlive the endpoint.
void wire_up(Endpoint& e, std::shared_ptr<const DtlsCertificate> cert, DtlsRole role,
             Fingerprint peer, const TimePoint& now) {
  e.clock = &now;
  DtlsTransport::Callbacks cb;
  cb.send = [&e](std::span<const std::uint8_t> d) { e.wire.emplace_back(d.begin(), d.end()); };
  cb.on_failed = [&e](const Error&) { e.dtls_failed = true; };
  cb.on_connected = [&e, role] {
    e.srtp = std::move(*SrtpSession::create(*e.dtls->srtp_keys()));
    SctpOptions opt;
    opt.remote_max_message_size = 1024 * 1024;
    auto host = DataChannelHost::create(
        role, opt,
        {.send = [&e](std::span<const std::uint8_t> p) { (void)e.dtls->send(p); },
         .on_channel =
             [&e](std::shared_ptr<DataChannel> c) {
               c->set_event_handler([&e](DataChannelEvent ev) {
                 if (ev.kind == DataChannelEvent::Kind::Message) e.messages.push_back(ev.data);
               });
               e.announced.push_back(std::move(c));
             },
         .on_connected = {},
         .on_closed = {}},
        *e.clock);
    ASSERT_TRUE(host);
    e.channels = std::move(*host);
  };
  // Application data that arrives before the host exists is dropped.
  cb.on_data = [&e](std::span<const std::uint8_t> d) {
    if (e.channels) e.channels->handle_packet(d, *e.clock);
  };
  e.dtls = std::move(*DtlsTransport::create(std::move(cert), role, {std::move(peer)}, cb));
}

// RFC 7983 demultiplexing of one datagram.
void deliver(Endpoint& to, const Bytes& d, TimePoint now) {
  if (d.empty()) return;
  to.largest = std::max(to.largest, d.size());
  // DTLS record types fall in 20 to 63; RTP's version 2 in the top two bits gives 128 to 191. A
  // first byte of 22 goes to DTLS and 0x80 to SRTP, but media that comes before the keys exist is
  // dropped.
  if (d[0] >= 20 && d[0] <= 63) {
    to.dtls->handle_datagram(d, now);
  } else if (d[0] >= 128 && d[0] <= 191 && to.srtp) {
    if (auto plain = to.srtp->unprotect_rtp(d)) to.rtp_in.push_back(std::move(*plain));
  }
}

TEST(Stack, DataChannelsAndSrtpOverOneDtlsAssociation) {
  auto now = SteadyClock::now();
  auto agent_cert = *DtlsCertificate::generate();
  auto viewer_cert = *DtlsCertificate::generate();
  Endpoint agent, viewer;
  wire_up(agent, agent_cert, DtlsRole::Client, viewer_cert->fingerprint(), now);
  wire_up(viewer, viewer_cert, DtlsRole::Server, agent_cert->fingerprint(), now);
  // Only the client side is started; the server side acts on what reaches it.
  agent.dtls->start(now);

  // Carries datagrams both ways until the condition holds or 20000 rounds have passed, and returns
  // whether it held. Time moves only when both queues are empty, 5 ms at a step, so the channel
  // timers fire without real waiting.
  auto pump = [&](auto done) {
    for (int i = 0; i < 20000 && !done(); ++i) {
      if (agent.wire.empty() && viewer.wire.empty()) {
        now += std::chrono::milliseconds(5);
        for (auto* e : {&agent, &viewer})
          if (e->channels) e->channels->handle_timeout(now);
        continue;
      }
      while (!agent.wire.empty()) {
        auto d = std::move(agent.wire.front());
        agent.wire.pop_front();
        deliver(viewer, d, now);
      }
      while (!viewer.wire.empty()) {
        auto d = std::move(viewer.wire.front());
        viewer.wire.pop_front();
        deliver(agent, d, now);
      }
    }
    return done();
  };
  ASSERT_TRUE(pump([&] { return agent.channels && viewer.channels; }));
  // A host exists as soon as DTLS connects; the SCTP association inside it still needs its own
  // handshake.
  ASSERT_TRUE(pump([&] { return agent.channels->connected() && viewer.channels->connected(); }));

  auto control = viewer.channels->open("control");
  ASSERT_TRUE(control);
  ASSERT_TRUE(pump([&] { return agent.announced.size() == 1; }));
  EXPECT_EQ(agent.announced[0]->label(), "control");
  Bytes big(1024 * 1024);
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = std::uint8_t(i * 13);
  ASSERT_TRUE((*control)->send_binary(big));
  ASSERT_TRUE(agent.announced[0]->send_text("hello"));
  // The handler is set after the send but before the next pump, so the reply cannot arrive unseen.
  std::vector<Bytes> viewer_got;
  (*control)->set_event_handler([&](DataChannelEvent ev) {
    if (ev.kind == DataChannelEvent::Kind::Message) viewer_got.push_back(ev.data);
  });
  ASSERT_TRUE(pump([&] { return agent.messages.size() == 1 && viewer_got.size() == 1; }));
  EXPECT_EQ(agent.messages[0], big);
  EXPECT_EQ(viewer_got[0], (Bytes{'h', 'e', 'l', 'l', 'o'}));

  // Media from the agent, protected with the exported keys, opened by the viewer.
  RtpSenderConfig vc;
  vc.ssrc = 0x1235;
  vc.payload_type = 102;
  RtpSender video(vc, nullptr,
                  {.send_rtp =
                       [&](std::span<const std::uint8_t> p) {
                         // SRTP goes on the same wire next to the DTLS records, not inside them.
                         agent.wire.push_back(*agent.srtp->protect_rtp(p));
                       },
                   .send_rtcp = {},
                   .on_keyframe_request = {}});
  // 1100 bytes leaves room for the RTP header and the SRTP tag under 1200, and one packet is
  // expected from it.
  ASSERT_TRUE(video.write_packet(Bytes(1100, 7), 90000, true, now));
  ASSERT_TRUE(pump([&] { return viewer.rtp_in.size() == 1; }));
  auto p = RtpPacket::parse(viewer.rtp_in[0]);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->payload, Bytes(1100, 7));
  EXPECT_FALSE(agent.dtls_failed || viewer.dtls_failed);
  // Every datagram fits the 1200-byte path MTU, DTLS and SRTP overheads included.
  EXPECT_LE(agent.largest, 1200u);
  EXPECT_LE(viewer.largest, 1200u);
}

}  // namespace
}  // namespace velmora::rtc

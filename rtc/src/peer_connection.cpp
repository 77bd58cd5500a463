/*
 * Joins ICE, DTLS, SRTP and SCTP into one peer connection over a single IPv4 UDP socket, served by
 * one background thread. Received datagrams go from the socket to the ICE agent, which hands what
 * is not STUN to DTLS or, for RTCP, through SRTP to the RTP senders. Outgoing data takes the
 * reverse path and is batched before it reaches the socket. The expected order is remote
 * description, answer, local description; DTLS starts once the local description is set and ICE is
 * connected, and finishing DTLS creates SRTP and the data channels. One recursive mutex guards the
 * shared state for callers and loop alike.
 */
#include "rtc/peer_connection.hpp"

#include "rtc/src/bytes.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <thread>

#include "platform/log.hpp"
#include "platform/os.hpp"
#include "rtc/sdp.hpp"
#include "rtc/src/datachannel_host.hpp"
#include "rtc/src/demux.hpp"
#include "rtc/src/dtls.hpp"
#include "rtc/src/ice.hpp"
#include "rtc/src/srtp.hpp"

namespace velmora::rtc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using sorrel::IpAddress;
using sorrel::SocketAddress;

constexpr std::string_view kIceTarget = "rtc::ice";
constexpr std::size_t kReceiveBuffer = 65536;
// usrsctp's timers are advanced in 10 ms steps; sends from other threads do not re-arm our
// timer, so the loop wakes at least this often while SCTP runs.
constexpr Duration kSctpTick = 10ms;

std::vector<IpAddress> usable_ipv4_addresses() {
  std::vector<IpAddress> out, loopback;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface may be listed without an address, so the pointer is tested before the family is
    // read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_RUNNING)) continue;
    auto a = SocketAddress::from_sockaddr(i->ifa_addr);
    if (a.ip.bytes[0] == 169 && a.ip.bytes[1] == 254) continue;  // link-local
    (i->ifa_flags & IFF_LOOPBACK ? loopback : out).push_back(a.ip);
  }
  freeifaddrs(list);
  return out.empty() ? loopback : out;
}

struct ServerUrl {
  bool turn = false;
  std::string host;
  std::uint16_t port = 3478;
};

// "stun:host[:port]" or "turn:host[:port][?transport=udp]"; TLS and TCP are not supported.
std::optional<ServerUrl> parse_url(std::string_view url) {
  ServerUrl out;
  if (url.starts_with("stun:")) {
    url.remove_prefix(5);
  } else if (url.starts_with("turn:")) {
    out.turn = true;
    url.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  if (auto q = url.find('?'); q != std::string_view::npos) {
    auto query = url.substr(q + 1);
    url = url.substr(0, q);
    if (query != "transport=udp") return std::nullopt;
  }
  auto colon = url.rfind(':');
  if (colon != std::string_view::npos && url.find(']') == std::string_view::npos) {
    unsigned port = 0;
    for (char c : url.substr(colon + 1)) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + unsigned(c - '0');
    }
    // Port 0 also covers a trailing colon with no digits after it, so "stun:host:" is refused
    // instead of falling back to the default.
    if (port == 0 || port > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(port);
    url = url.substr(0, colon);
  }
  out.host = std::string(url);
  return out.host.empty() ? std::nullopt : std::optional(out);
}

// Blocks the calling thread while the name is looked up, and uses the first IPv4 address returned.
// No service name is passed to the lookup, so the port has to be filled in afterwards.
std::optional<SocketAddress> resolve_v4(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
  auto a = SocketAddress::from_sockaddr(res->ai_addr);
  freeaddrinfo(res);
  a.port = port;
  return a;
}

}  // namespace

// State behind the public class. The callbacks given to the ICE, DTLS, RTP and SCTP objects
// capture this struct by raw pointer, so it must not move and has to outlive them.
struct PeerConnection::Impl {
  PeerConnectionConfig config;
  PeerConnectionHandler handler;
  // Recursive because the user's handlers are called with the lock held and may call back into the
  // connection on the same thread; a plain mutex would deadlock there. It is shared by pointer
  // with the data channel host.
  std::shared_ptr<std::recursive_mutex> lock = std::make_shared<std::recursive_mutex>();

  // Declared before the work guard, socket and timer, since members are destroyed in reverse order
  // and those three need the context to still exist.
  asio::io_context io;
  // Keeps io.run() from returning when no handler is pending; close() releases it.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::ip::udp::socket socket{io};
  asio::steady_timer timer{io};
  std::thread thread;
  sorrel::UdpState udp;
  // The bound address with its real port, written in create() before the thread starts and not
  // changed afterwards.
  SocketAddress local;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kReceiveBuffer);

  std::shared_ptr<const DtlsCertificate> cert;
  std::string ufrag = IceAgent::random_ice_string(8);
  std::string pwd = IceAgent::random_ice_string(24);
  std::uint64_t session_id = 0;
  // Used and then incremented by each create_answer() call, so successive answers carry 2, 3, 4
  // and so on.
  std::uint64_t answer_version = 2;
  IceConfig ice_config;

  std::unique_ptr<IceAgent> ice;
  std::unique_ptr<DtlsTransport> dtls;
  std::unique_ptr<SrtpSession> srtp;
  std::unique_ptr<DataChannelHost> channels;
  // One counter shared by the video and audio senders, because transport-wide sequence numbers run
  // across all streams of the transport, not per SSRC.
  std::shared_ptr<TransportWideSequence> twcc = std::make_shared<TransportWideSequence>();
  // Holding an SSRC means a track was added; the matching sender appears later, when the local
  // description is set and the answer says that media is sent.
  std::optional<std::uint32_t> video_ssrc, audio_ssrc;
  std::unique_ptr<RtpSender> video, audio;

  std::optional<SessionDescription> remote;
  std::optional<std::string> remote_text, local_text;
  std::optional<Answer> answer;
  std::vector<std::string> answered_candidates;  // sent in the answer, not trickled again
  bool local_set = false;
  std::vector<IceCandidate> pending_candidates;  // gathered before the local description

  IceState ice_state = IceState::New;
  PeerConnectionState state = PeerConnectionState::New;
  bool closed = false;

  TimePoint now() const { return SteadyClock::now(); }

  // Folds the ICE and DTLS states into one, with the first matching test winning: closed, then
  // failed, then disconnected. ICE connected with DTLS still in its handshake therefore reports
  // Connecting, and losing ICE after the handshake reports Disconnected. The handler runs only
  // when the result differs from the last one.
  void update_state() {
    PeerConnectionState s;
    DtlsState d = dtls ? dtls->state() : DtlsState::New;
    if (closed || d == DtlsState::Closed || ice_state == IceState::Closed)
      s = PeerConnectionState::Closed;
    else if (ice_state == IceState::Failed || d == DtlsState::Failed)
      s = PeerConnectionState::Failed;
    else if (ice_state == IceState::Disconnected)
      s = PeerConnectionState::Disconnected;
    else if (ice_state == IceState::Connected && d == DtlsState::Connected)
      s = PeerConnectionState::Connected;
    else if (ice_state == IceState::Checking || ice_state == IceState::Connected)
      s = PeerConnectionState::Connecting;
    else
      s = PeerConnectionState::New;
    if (s == state) return;
    state = s;
    if (handler.on_state) handler.on_state(s);
  }

  // Until the local description is set, candidates are held back, since the remote side has no
  // answer to attach them to. Afterwards each is compared as SDP text with those already written
  // into the answer, so a replayed candidate is not signalled twice.
  void emit_candidate(const IceCandidate& c) {
    if (!local_set) {
      pending_candidates.push_back(c);
      return;
    }
    auto text = c.to_sdp();
    if (std::ranges::find(answered_candidates, text) != answered_candidates.end()) return;
    if (!handler.on_ice_candidate) return;
    CandidateInit init{text, std::nullopt, std::nullopt, ufrag};
    if (answer && !answer->media.empty()) {
      // Trickled candidates are all attributed to the first media section, the same section whose
      // ICE credentials and candidates are taken from the offer.
      init.sdp_mid = answer->media.front().mid;
      init.sdp_mline_index = 0;
    }
    handler.on_ice_candidate(init);
  }

  // Outgoing datagrams are gathered while one event is served and leave together: runs of
  // equal-sized datagrams to one destination go out as one segmented send.
  struct Batch {
    SocketAddress to;
    std::optional<IpAddress> source;
    std::vector<std::uint8_t> bytes;
    // Size of the first datagram in the batch; later ones may be equal or, for the last, smaller.
    std::size_t segment = 0;
    std::size_t count = 0;
    bool last_short = false;  // the last datagram is smaller; nothing may follow it
  };
  Batch batch;
  // True while a flush is queued on the loop, so a burst of writes from other threads posts one
  // job rather than one per datagram.
  bool flush_posted = false;
  static constexpr std::size_t kBatchBytes = 60000;

  // Adds a datagram to the current batch, or sends that batch and starts another. With sizes 1200,
  // 1200, 500 and 1200 to one destination, the first three share a batch; the 500 marks its end,
  // so the fourth starts a new one. A larger datagram than the first also forces a new batch,
  // because a segmented send splits the bytes at one fixed size.
  void send_datagram(const SocketAddress& to, std::span<const std::uint8_t> bytes,
                     const std::optional<IpAddress>& source) {
    // The socket is IPv4; a wildcard or foreign source address is left to the kernel.
    std::optional<IpAddress> src;
    if (source && !source->v6 && source->bytes[0] != 0) src = source;
    bool fits = batch.count > 0 && batch.to == to && batch.source == src && !batch.last_short &&
                bytes.size() <= batch.segment && batch.count < udp.max_segments &&
                batch.bytes.size() + bytes.size() <= kBatchBytes;
    if (!fits) {
      flush();
      batch.to = to;
      batch.source = src;
      batch.segment = bytes.size();
    }
    batch.bytes.insert(batch.bytes.end(), bytes.begin(), bytes.end());
    ++batch.count;
    batch.last_short = bytes.size() < batch.segment;
    // Without segmentation support batching gains nothing, so the datagram leaves at once. On the
    // loop's own thread no flush is posted, because the receive and timer handlers flush when they
    // finish.
    if (udp.max_segments <= 1) {
      flush();
    } else if (!flush_posted && std::this_thread::get_id() != thread.get_id()) {
      // Sent from another thread (a data channel or track write): the loop sends it.
      flush_posted = true;
      asio::post(io, [this] {
        std::lock_guard g(*lock);
        flush_posted = false;
        flush();
      });
    }
  }

  // Sends the batch and empties it whether or not the send worked: a failure is logged and the
  // datagrams are dropped, as UDP loss would drop them. Needs the lock, like the batch itself.
  void flush() {
    if (batch.count == 0) return;
    sorrel::OutgoingDatagram d{batch.to, batch.bytes, std::nullopt, std::nullopt, batch.source};
    if (batch.count > 1) d.segment_size = batch.segment;
    auto s = sorrel::send_udp(socket.native_handle(), udp, d);
    if (!s && batch.count > 1) {
      // The system refused the segmented send: one datagram at a time.
      s = {};
      // Recovers the datagram borders from the segment size: 2900 bytes with segment 1200 are sent
      // as 1200, 1200 and 500. The loop stops at the first failure.
      for (std::size_t at = 0; at < batch.bytes.size() && s; at += batch.segment) {
        d.contents = std::span<const std::uint8_t>(batch.bytes)
                         .subspan(at, std::min(batch.segment, batch.bytes.size() - at));
        d.segment_size.reset();
        s = sorrel::send_udp(socket.native_handle(), udp, d);
      }
    }
    if (!s) log::debug(kIceTarget, "send to {}: {}", batch.to.to_string(), s.error().what());
    batch.bytes.clear();
    batch.count = 0;
  }

  // Called once, for the first remote description; later offers keep the same agent. The agent is
  // stored before gathering starts, and candidates found during gather() come back through
  // emit_candidate().
  void make_ice() {
    IceConfig c = ice_config;
    c.local_ufrag = ufrag;
    c.local_pwd = pwd;
    ice = std::make_unique<IceAgent>(
        std::move(c),
        IceAgent::Callbacks{
            .send = [this](const SocketAddress& to, std::span<const std::uint8_t> b,
                           const std::optional<IpAddress>& src) { send_datagram(to, b, src); },
            .on_candidate = [this](const IceCandidate& cand) { emit_candidate(cand); },
            .on_gathering_done = {},
            .on_state = [this](IceState s) { on_ice_state(s); },
            .on_data = [this](std::span<const std::uint8_t> d) { on_transport_data(d); }});
    auto hosts = config.host_addresses.empty() ? usable_ipv4_addresses() : config.host_addresses;
    ice->gather(hosts, local.port, now());
  }

  // Half of the DTLS start rule: if the transport already exists it is started here, and if ICE
  // connects first, make_dtls() starts it instead. The test for New keeps a reconnect after a
  // disconnection from starting the handshake again.
  void on_ice_state(IceState s) {
    ice_state = s;
    if (s == IceState::Connected && dtls && dtls->state() == DtlsState::New) dtls->start(now());
    update_state();
  }

  // Receives what came over a validated ICE path. RTP that is not RTCP is dropped, since this side
  // only sends media. RTCP that cannot be unprotected or parsed is dropped too, and before DTLS
  // has produced keys there is no SRTP session to open it with.
  void on_transport_data(std::span<const std::uint8_t> d) {
    switch (classify_packet(d)) {
      case PacketKind::Dtls:
        if (dtls) dtls->handle_datagram(d, now());
        break;
      case PacketKind::Rtp:
        if (srtp && is_rtcp(d)) {
          auto plain = srtp->unprotect_rtcp(d);
          if (!plain) break;
          auto info = parse_rtcp(*plain);
          if (!info) break;
          if (video) video->handle_rtcp(*info, now());
          if (audio) {
            audio->handle_rtcp(*info, now());
            // The loss handler gets a fraction, not a count: fraction_lost is in units of 1/256,
            // so 64 is reported as 0.25. Reports about other SSRCs are skipped.
            for (const auto& r : info->reports)
              if (r.ssrc == audio->ssrc() && handler.on_audio_loss)
                handler.on_audio_loss(r.fraction_lost / 256.0);
          }
        }
        break;
      default:
        break;
    }
  }

  // Drops the packet if no SRTP session exists, protection fails or ICE has no selected pair. The
  // caller is not told, because for real-time media the loss is handled like loss on the network.
  void send_protected_rtp(std::span<const std::uint8_t> p) {
    if (!srtp || !ice) return;
    if (auto out = srtp->protect_rtp(p)) (void)ice->send(*out, now());
  }

  void send_protected_rtcp(std::span<const std::uint8_t> p) {
    if (!srtp || !ice) return;
    if (auto out = srtp->protect_rtcp(p)) (void)ice->send(*out, now());
  }

  // Builds a sender from what was negotiated. Header extension ids are set only if the answer has
  // them, and without NACK the history is set to size 0, as no retransmission will be asked for.
  std::unique_ptr<RtpSender> make_sender(const NegotiatedMedia& m, std::uint32_t clock_rate) {
    RtpSenderConfig c;
    c.ssrc = m.ssrc;
    c.payload_type = static_cast<std::uint8_t>(m.payload_type);
    c.clock_rate = clock_rate;
    c.mid = m.mid;
    c.cname = "velmora";
    if (m.ext_mid) c.ext_mid = static_cast<std::uint8_t>(*m.ext_mid);
    if (m.ext_transport_cc) c.ext_transport_cc = static_cast<std::uint8_t>(*m.ext_transport_cc);
    if (!m.nack) c.history_size = 0;
    return std::make_unique<RtpSender>(
        c, twcc,
        RtpSender::Callbacks{
            .send_rtp = [this](std::span<const std::uint8_t> p) { send_protected_rtp(p); },
            .send_rtcp = [this](std::span<const std::uint8_t> p) { send_protected_rtcp(p); },
            .on_keyframe_request =
                [this](bool) {
                  if (handler.on_keyframe_request) handler.on_keyframe_request();
                }});
  }

  // Needs a created answer, because the fingerprints the peer's certificate is checked against
  // come from it. This side takes the client role, so it is the one to open the handshake.
  Status make_dtls() {
    auto t = DtlsTransport::create(
        cert, DtlsRole::Client, answer->remote_fingerprints,
        DtlsTransport::Callbacks{.send =
                                     [this](std::span<const std::uint8_t> d) {
                                       if (ice) (void)ice->send(d, now());
                                     },
                                 .on_connected = [this] { on_dtls_connected(); },
                                 .on_failed =
                                     [this](const Error& e) {
                                       log::debug("rtc::dtls", "DTLS failed: {}", e.what());
                                       update_state();
                                     },
                                 .on_data =
                                     [this](std::span<const std::uint8_t> d) {
                                       if (channels) channels->handle_packet(d, now());
                                     },
                                 .on_closed = [this] { update_state(); }});
    if (!t) return std::unexpected(t.error());
    dtls = std::move(*t);
    if (ice_state == IceState::Connected) dtls->start(now());
    return {};
  }

  // Sets up what depends on the handshake: SRTP from the exported keys, and SCTP if the answer has
  // a data section. A failure in either is logged and the connection goes on without it. The state
  // is updated last, so a handler told of Connected can write media or use channels right away.
  void on_dtls_connected() {
    if (auto keys = dtls->srtp_keys()) {
      if (auto s = SrtpSession::create(*keys))
        srtp = std::move(*s);
      else
        log::error("rtc::dtls", "SRTP set-up failed: {}", s.error().what());
    }
    if (const NegotiatedMedia* data = answer ? answer->data() : nullptr) {
      SctpOptions o;
      o.remote_port = data->remote_sctp_port;
      o.remote_max_message_size = data->remote_max_message_size;
      auto host = DataChannelHost::create(
          DtlsRole::Client, o,
          DataChannelHost::Callbacks{.send =
                                         [this](std::span<const std::uint8_t> p) {
                                           if (dtls) (void)dtls->send(p);
                                         },
                                     .on_channel =
                                         [this](std::shared_ptr<DataChannel> c) {
                                           if (handler.on_data_channel)
                                             handler.on_data_channel(std::move(c));
                                         },
                                     .on_connected = {},
                                     .on_closed = {}},
          now(), lock);
      if (host)
        channels = std::move(*host);
      else
        log::error("rtc::sctp", "SCTP set-up failed: {}", host.error().what());
    }
    update_state();
  }

  // Returns the earliest deadline of the parts that exist, or nothing if none has one. Once data
  // channels exist, it is at most one tick away: with ICE due in 5 s and video in 40 ms, the loop
  // still wakes after 10 ms.
  std::optional<TimePoint> next_deadline() const {
    std::optional<TimePoint> t;
    auto take = [&t](std::optional<TimePoint> x) {
      if (x && (!t || *x < *t)) t = x;
    };
    if (ice) take(ice->next_timeout());
    if (dtls) take(dtls->next_timeout());
    if (channels) {
      take(channels->next_timeout());
      take(now() + kSctpTick);
    }
    if (video) take(video->next_timeout());
    if (audio) take(audio->next_timeout());
    return t;
  }

  // Setting a new expiry cancels the wait already pending, whose handler then gets an error and
  // returns, so calling this repeatedly leaves one live wait. With no deadline the timer is set to
  // the far future and waits to be re-armed.
  void arm_timer() {
    if (closed) return;
    auto t = next_deadline();
    timer.expires_at(t ? *t : TimePoint::max());
    timer.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      std::lock_guard g(*lock);
      on_timer();
    });
  }

  // From threads other than the loop's: the deadlines may have moved.
  void rearm_later() {
    asio::post(io, [this] {
      std::lock_guard g(*lock);
      arm_timer();
    });
  }

  // ICE and the data channels are served on each wake, while DTLS and the senders are called only
  // when their own deadline has passed. Packets produced on the way are flushed before the timer
  // is armed from the new deadlines.
  void on_timer() {
    if (closed) return;
    auto t = now();
    if (ice) ice->handle_timeout(t);
    if (dtls && dtls->next_timeout() && *dtls->next_timeout() <= t) dtls->handle_timeout(t);
    if (channels) channels->handle_timeout(t);
    if (video && video->next_timeout() && *video->next_timeout() <= t) video->handle_timeout(t);
    if (audio && audio->next_timeout() && *audio->next_timeout() <= t) audio->handle_timeout(t);
    flush();
    arm_timer();
  }

  // Waits for readiness only; the reading is done by drain(). A wait fires once, so the handler
  // starts the next one, after re-arming the timer because received packets can move the
  // deadlines.
  void wait_readable() {
    socket.async_wait(asio::ip::udp::socket::wait_read,
                      [this](const boost::system::error_code& ec) {
                        if (ec) return;
                        std::lock_guard g(*lock);
                        if (closed) return;
                        drain();
                        flush();
                        arm_timer();
                        wait_readable();
                      });
  }

  // Reads until nothing is waiting, with a cap of 256 receive calls so that steady traffic cannot
  // keep the loop from flushing and serving timers. Before the first remote description there is
  // no agent, and what arrives is read and discarded.
  void drain() {
    for (int i = 0; i < 256; ++i) {
      std::span<std::uint8_t> b(buffer);
      sorrel::ReceivedDatagram slot;
      auto n = sorrel::recv_udp(socket.native_handle(), udp, std::span(&b, 1), std::span(&slot, 1));
      if (!n) {
        log::debug(kIceTarget, "receive: {}", n.error().what());
        return;
      }
      if (*n == 0) return;
      SocketAddress to{slot.destination.value_or(local.ip), local.port};
      // The system may merge several datagrams into one buffer, and the stride tells where they
      // divide: length 2900 with stride 1200 yields 1200, 1200 and 500. A stride of 0 means a
      // single datagram. An empty one has stride 0 but also length 0, so the loop below does not
      // run.
      std::size_t stride = slot.stride ? slot.stride : slot.length;
      for (std::size_t at = 0; at < slot.length && ice; at += stride) {
        auto d =
            std::span<const std::uint8_t>(buffer).subspan(at, std::min(stride, slot.length - at));
        ice->handle_datagram(slot.source, to, d, now());
        // Handling a datagram can reach a user handler that closes the connection, so this is
        // checked before the next one is handled.
        if (closed) return;
      }
    }
  }
};

// Binds the socket, resolves the servers and makes the certificate before the thread starts, so
// these steps run without the lock. It can block on name lookups. On an early return the
// destructor closes a connection whose thread was never started.
Result<std::shared_ptr<PeerConnection>> PeerConnection::create(PeerConnectionConfig config,
                                                               PeerConnectionHandler handler) {
  std::shared_ptr<PeerConnection> pc(new PeerConnection());
  pc->impl_ = std::make_unique<Impl>();
  Impl& m = *pc->impl_;
  m.config = std::move(config);
  m.handler = std::move(handler);
  m.session_id = random_value<decltype(m.session_id)>();
  // Clears the top two bits, which keeps the id below 2^62 and so within a signed 64-bit integer.
  m.session_id >>= 2;

  auto bind = SocketAddress::parse(m.config.bind_address);
  if (!bind || bind->ip.v6) return fail("bad bind address {}", m.config.bind_address);
  boost::system::error_code ec;
  m.socket.open(asio::ip::udp::v4(), ec);
  if (!ec) platform::close_on_exec(m.socket.native_handle());  // Asio's sockets are not
  if (!ec)
    m.socket.bind(
        asio::ip::udp::endpoint(asio::ip::make_address_v4(bind->ip.to_string()), bind->port), ec);
  if (ec) return fail("bind UDP socket {}: {}", m.config.bind_address, ec.message());
  // Room for bursts of SCTP and video; a refusal keeps the system's sizes.
  m.socket.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
  m.socket.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
  auto udp = sorrel::open_udp_state(m.socket.native_handle());
  if (!udp) return std::unexpected(std::move(udp.error()).context("prepare UDP socket"));
  m.udp = *udp;
  auto ep = m.socket.local_endpoint(ec);
  m.local = SocketAddress{*IpAddress::parse(ep.address().to_string()), ep.port()};

  // A server that cannot be parsed or resolved, or a TURN server lacking a user name or
  // credential, is skipped rather than failing the connection; host candidates can still work.
  for (const auto& server : m.config.ice_servers)
    for (const auto& url : server.urls) {
      auto u = parse_url(url);
      if (!u) {
        log::debug(kIceTarget, "ignoring ICE server {}", url);
        continue;
      }
      auto addr = resolve_v4(u->host, u->port);
      if (!addr) {
        log::debug(kIceTarget, "cannot resolve ICE server {}", url);
        continue;
      }
      if (u->turn) {
        if (!server.username || !server.credential) continue;
        m.ice_config.turn_servers.push_back({*addr, *server.username, *server.credential});
      } else {
        m.ice_config.stun_servers.push_back(*addr);
      }
    }

  auto cert = DtlsCertificate::generate();
  if (!cert) return std::unexpected(std::move(cert.error()).context("DTLS certificate"));
  m.cert = *cert;
  // The first wait is registered before the thread runs; from then on the handler renews it.
  m.wait_readable();
  m.thread = std::thread([&m] { m.io.run(); });
  return pc;
}

PeerConnection::~PeerConnection() {
  close();
}

Result<std::shared_ptr<VideoTrack>> PeerConnection::add_video_track(std::uint32_t ssrc) {
  std::lock_guard g(*impl_->lock);
  if (impl_->video_ssrc) return fail("video track already added");
  impl_->video_ssrc = ssrc;
  return std::shared_ptr<VideoTrack>(new VideoTrack(weak_from_this(), ssrc));
}

Result<std::shared_ptr<AudioTrack>> PeerConnection::add_audio_track(std::uint32_t ssrc) {
  std::lock_guard g(*impl_->lock);
  if (impl_->audio_ssrc) return fail("audio track already added");
  impl_->audio_ssrc = ssrc;
  return std::shared_ptr<AudioTrack>(new AudioTrack(weak_from_this(), ssrc));
}

Status PeerConnection::set_remote_description(std::string_view sdp) {
  // Parsed before the lock is taken: the loop and the channels do not wait for it.
  auto offer = parse_sdp(sdp);
  if (!offer) return std::unexpected(offer.error());
  return set_remote_description(std::move(*offer), std::string(sdp));
}

// Credentials and candidates are read from the first media section only. The checks come before
// anything is stored, so a refused offer leaves the previous description in place. A candidate
// that is malformed or refused by the agent does not fail the offer.
Status PeerConnection::set_remote_description(SessionDescription offer, std::string sdp) {
  std::lock_guard g(*impl_->lock);
  Impl& m = *impl_;
  if (m.closed) return fail("peer connection is closed");
  if (offer.media.empty()) return fail("offer has no media");
  auto ufrag = offer.ice_ufrag_of(offer.media.front());
  auto pwd = offer.ice_pwd_of(offer.media.front());
  if (!ufrag || !pwd) return fail("offer has no ICE credentials");
  m.remote = std::move(offer);
  m.remote_text = std::move(sdp);
  if (!m.ice) m.make_ice();
  m.ice->set_remote_credentials(*ufrag, *pwd);
  for (const auto& text : m.remote->media.front().candidates) {
    auto c = IceCandidate::parse(text);
    if (c)
      (void)m.ice->add_remote_candidate(*c, m.now());
    else
      log::debug(kIceTarget, "ignoring offered candidate: {}", c.error().what());
  }
  m.rearm_later();
  return {};
}

// Includes the candidates gathered so far and remembers their text, so that emit_candidate()
// trickles just the later ones. A stored remote description implies that the agent exists, as both
// are set under one lock. A track that was not added is passed as SSRC 0.
Result<std::string> PeerConnection::create_answer() {
  std::lock_guard g(*impl_->lock);
  Impl& m = *impl_;
  if (!m.remote) return fail("no remote description");
  AnswerOptions o;
  o.ice_ufrag = m.ufrag;
  o.ice_pwd = m.pwd;
  o.fingerprint = m.cert->fingerprint();
  o.video_ssrc = m.video_ssrc.value_or(0);
  o.audio_ssrc = m.audio_ssrc.value_or(0);
  o.cname = "velmora";
  o.session_id = m.session_id;
  o.session_version = m.answer_version++;
  o.max_message_size = SctpOptions{}.max_message_size;  // what the association reassembles
  std::vector<std::string> texts;
  for (const auto& c : m.ice->local_candidates()) {
    auto text = c.to_sdp();
    texts.push_back(text);
    o.candidates.push_back(text.substr(10));  // without "candidate:"
  }
  auto a = rtc::create_answer(*m.remote, o);
  if (!a) return std::unexpected(a.error());
  m.answer = std::move(*a);
  m.answered_candidates = std::move(texts);
  return m.answer->sdp;
}

// Accepts only the exact text of the latest created answer. The first call creates the senders and
// DTLS; later calls only pass a changed message size limit to the data channels.
Status PeerConnection::set_local_description(std::string_view sdp) {
  std::lock_guard g(*impl_->lock);
  Impl& m = *impl_;
  if (!m.answer || m.answer->sdp != sdp) return fail("local description is not the created answer");
  bool first = !m.local_set;
  m.local_text = std::string(sdp);
  m.local_set = true;
  if (first) {
    // RTP clocks: 90 kHz for video and 48 kHz for Opus, where a 20 ms frame advances the timestamp
    // by 960.
    if (const auto* v = m.answer->video(); v && v->sending) m.video = m.make_sender(*v, 90000);
    if (const auto* a = m.answer->audio(); a && a->sending) m.audio = m.make_sender(*a, 48000);
    if (auto s = m.make_dtls(); !s) return s;
    // The flag local_set must already be true here, or emit_candidate() would put these back into
    // the pending list.
    for (const auto& c : std::exchange(m.pending_candidates, {}))
      m.emit_candidate(c);
  } else if (m.channels) {
    if (const auto* d = m.answer->data())
      m.channels->set_remote_max_message_size(d->remote_max_message_size);
  }
  m.update_state();
  m.rearm_later();
  return {};
}

std::optional<std::string> PeerConnection::local_description() const {
  std::lock_guard g(*impl_->lock);
  return impl_->local_text;
}

std::optional<std::string> PeerConnection::remote_description() const {
  std::lock_guard g(*impl_->lock);
  return impl_->remote_text;
}

// Empty until the DTLS handshake has completed, so a caller does not see a certificate before it
// was verified as part of the handshake.
std::optional<std::vector<std::uint8_t>> PeerConnection::remote_certificate() const {
  std::lock_guard g(*impl_->lock);
  const auto& dtls = impl_->dtls;
  if (!dtls || dtls->state() != DtlsState::Connected || dtls->peer_certificate().empty())
    return std::nullopt;
  return dtls->peer_certificate();
}

Status PeerConnection::add_ice_candidate(const CandidateInit& init) {
  std::lock_guard g(*impl_->lock);
  Impl& m = *impl_;
  if (!m.ice) return fail("no remote description");
  std::string_view text = init.candidate;
  // An empty string signals the end of the peer's candidates; it is accepted and needs no action.
  if (text.empty()) return {};
  // Turns away a late candidate that belongs to other credentials than the current offer's.
  // Without a user name fragment the check is skipped.
  if (init.username_fragment && m.remote) {
    auto ufrag = m.remote->ice_ufrag_of(m.remote->media.front());
    if (ufrag && *init.username_fragment != *ufrag) return fail("candidate of another ICE session");
  }
  auto c = IceCandidate::parse(text);
  if (!c) return std::unexpected(c.error());
  auto s = m.ice->add_remote_candidate(*c, m.now());
  m.rearm_later();
  return s;
}

PeerConnectionState PeerConnection::state() const {
  std::lock_guard g(*impl_->lock);
  return impl_->state;
}

sorrel::SocketAddress PeerConnection::local_address() const {
  return impl_->local;
}

// May be called repeatedly. Layers are closed from the top down because each one's farewell
// travels through the one below, and the batch is flushed while the socket is still in use.
void PeerConnection::close() {
  if (!impl_) return;
  {
    std::lock_guard g(*impl_->lock);
    Impl& m = *impl_;
    if (!m.closed) {
      auto t = m.now();
      if (m.channels) m.channels->close();
      if (m.dtls) m.dtls->close();
      if (m.ice) m.ice->close(t);
      m.flush();
      m.closed = true;
      // A connection that never started (its creation failed) reports nothing.
      if (m.thread.joinable()) m.update_state();
      m.work.reset();
      boost::system::error_code ec;
      m.timer.cancel();
      m.socket.cancel(ec);
    }
  }
  // Joined after the lock is released, since a loop handler may be waiting for that lock and the
  // join would never end. A call from a handler on the loop's own thread skips this, as a thread
  // cannot join itself.
  if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) {
    impl_->io.stop();
    impl_->thread.join();
  }
}

// The track holds a weak reference, so it does not keep the connection alive. Packets written
// before the sender and SRTP exist are dropped with success, letting a source run before the
// connection is up.
Status VideoTrack::write_rtp(const RtpPacket& packet) {
  auto pc = pc_.lock();
  if (!pc) return fail("peer connection is gone");
  std::lock_guard g(*pc->impl_->lock);
  auto& m = *pc->impl_;
  if (m.closed) return fail("peer connection is closed");
  if (!m.video || !m.srtp) return {};
  auto s = m.video->write_rtp(packet, m.now());
  return s;
}

Status VideoTrack::write_rtp(std::span<const std::uint8_t> bytes) {
  auto p = RtpPacket::parse(bytes);
  if (!p) return std::unexpected(p.error());
  return write_rtp(*p);
}

// Returns default statistics if the connection is gone or the sender has not been created yet.
RtpSenderStats VideoTrack::stats() const {
  auto pc = pc_.lock();
  if (!pc) return {};
  std::lock_guard g(*pc->impl_->lock);
  return pc->impl_->video ? pc->impl_->video->stats() : RtpSenderStats{};
}

// Follows the same rules as the video write: an error once the connection is closed or gone, and a
// silent drop until SRTP is ready.
Status AudioTrack::write_sample(std::span<const std::uint8_t> opus,
                                std::chrono::microseconds duration) {
  auto pc = pc_.lock();
  if (!pc) return fail("peer connection is gone");
  std::lock_guard g(*pc->impl_->lock);
  auto& m = *pc->impl_;
  if (m.closed) return fail("peer connection is closed");
  if (!m.audio || !m.srtp) return {};
  return m.audio->write_sample(opus, duration, m.now());
}

RtpSenderStats AudioTrack::stats() const {
  auto pc = pc_.lock();
  if (!pc) return {};
  std::lock_guard g(*pc->impl_->lock);
  return pc->impl_->audio ? pc->impl_->audio->stats() : RtpSenderStats{};
}

}  // namespace velmora::rtc

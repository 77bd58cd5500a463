/*
 * Runs SCTP associations on usrsctp in its threadless mode, with packets carried by the caller.
 * Packets enter through handle_packet and time through handle_timeout; usrsctp hands its own
 * packets to Usrsctp::output, which files them in the Outbox of the association until that
 * association drains them into its send callback. Outgoing messages queue until usrsctp has room,
 * and received pieces are joined per stream before delivery. The stack, its timers and the
 * registry are shared across the process under locks. Impl has no lock of its own, so calls on one
 * association must not overlap.
 */
#include "rtc/src/sctp.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <usrsctp.h>

#include "platform/log.hpp"

namespace velmora::rtc {
namespace {

constexpr std::string_view kTarget = "rtc::sctp";
// Shortest time between two timer runs of one association, and so the rate at which next_timeout
// asks to be called.
constexpr auto kTick = std::chrono::milliseconds(10);
constexpr std::size_t kBuffer = 4 * 1024 * 1024;  // usrsctp send and receive buffers
// Smaller than the send buffer, so a large message can go in piece by piece as room appears.
constexpr std::size_t kSlice = 256 * 1024;        // largest slice handed to usrsctp at once
// DTLS record header, nonce and tag, and the SCTP common header that usrsctp adds to its
// path MTU for AF_CONN.
constexpr std::size_t kDtlsOverhead = 52;

// Packets usrsctp produced for one association, waiting for the association's own thread.
struct Outbox {
  // Needed because usrsctp's timers are shared: a tick made by one association can produce packets
  // for another, perhaps on another thread.
  std::mutex mutex;
  std::deque<std::vector<std::uint8_t>> packets;
};

// usrsctp's process-wide state: initialised while any association exists.
class Usrsctp {
 public:
  // Returns the living owner or makes a new one. The lock is held through the constructor, so two
  // first associations cannot both initialise the stack.
  static std::shared_ptr<Usrsctp> acquire() {
    std::lock_guard lock(owner_mutex());
    auto& weak = current();
    if (auto lib = weak.lock()) return lib;
    auto lib = std::shared_ptr<Usrsctp>(new Usrsctp());
    weak = lib;
    return lib;
  }

  ~Usrsctp() {
    std::lock_guard lock(owner_mutex());
    // A new owner may have been made while this one was going; it keeps the stack.
    if (current().lock()) return;
    // Fails while closed sockets linger inside usrsctp; then it stays initialised for the next
    // owner.
    if (usrsctp_finish() == 0) initialised() = false;
  }

  // Registers an outbox and returns the number that stands for the association as its usrsctp
  // address. A number, unlike a pointer, can be looked up after the association is gone without
  // touching freed memory.
  std::uintptr_t add(std::shared_ptr<Outbox> outbox) {
    std::lock_guard lock(registry_mutex());
    std::uintptr_t id = next_id()++;
    registry()[id] = std::move(outbox);
    return id;
  }

  void remove(std::uintptr_t id) {
    std::lock_guard lock(registry_mutex());
    registry().erase(id);
  }

  // Advances usrsctp's timers by the time passed since the last advance of any association.
  void tick(TimePoint now) {
    // Held while the timers run. Packets they produce go through output, which takes other locks,
    // so this does not deadlock.
    std::lock_guard lock(tick_mutex_);
    // The first call only sets the starting point; no time has passed yet.
    if (!last_tick_) last_tick_ = now;
    // Only whole milliseconds are handed over and the rest is carried along: after 10.7 ms usrsctp
    // gets 10, and 0.7 ms counts towards the next call. A `now` behind the last tick changes
    // nothing.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *last_tick_).count();
    if (ms <= 0) return;
    usrsctp_handle_timers(static_cast<std::uint32_t>(ms));
    *last_tick_ += std::chrono::milliseconds(ms);
  }

 private:
  Usrsctp() {
    // The stack can outlive its last owner when usrsctp_finish fails, and must not be initialised
    // twice.
    if (!initialised()) {
      // Port 0 turns off UDP encapsulation. Without threads usrsctp does no timed work by itself,
      // so retransmissions depend on tick.
      usrsctp_init_nothreads(0, &Usrsctp::output, nullptr);
      // WebRTC peers speak plain SCTP with stream reconfiguration and partial reliability;
      // AUTH and ASCONF only lengthen the handshake with peers that ignore them.
      usrsctp_sysctl_set_sctp_ecn_enable(0);
      usrsctp_sysctl_set_sctp_auth_enable(0);
      usrsctp_sysctl_set_sctp_asconf_enable(0);
      usrsctp_sysctl_set_sctp_pr_enable(1);
      usrsctp_sysctl_set_sctp_reconfig_enable(1);
      usrsctp_sysctl_set_sctp_nrsack_enable(0);
      usrsctp_sysctl_set_sctp_pktdrop_enable(0);
      usrsctp_sysctl_set_sctp_initial_cwnd(10);
      // The timer values here are in milliseconds: the retransmission timeout starts at 1 s and
      // stays between 200 ms and 10 s.
      usrsctp_sysctl_set_sctp_rto_max_default(10000);
      usrsctp_sysctl_set_sctp_max_chunks_on_queue(10 * 1024);
      usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
      usrsctp_sysctl_set_sctp_rto_min_default(200);
      usrsctp_sysctl_set_sctp_rto_initial_default(1000);
      usrsctp_sysctl_set_sctp_init_rto_max_default(10000);
      usrsctp_sysctl_set_sctp_sendspace(kBuffer);
      usrsctp_sysctl_set_sctp_recvspace(kBuffer);
      initialised() = true;
    }
  }

  // Called by usrsctp with the registered number as `addr`. It copies the packet, since the buffer
  // is usrsctp's, and does not call the association directly, as that would run user code inside
  // the stack.
  static int output(void* addr, void* buffer, std::size_t length, std::uint8_t, std::uint8_t) {
    std::shared_ptr<Outbox> box;
    {
      std::lock_guard lock(registry_mutex());
      auto it = registry().find(reinterpret_cast<std::uintptr_t>(addr));
      // The association has been removed; its late packet is dropped and reported as sent.
      if (it == registry().end()) return 0;
      // The shared pointer keeps the outbox alive after the registry lock is released, even if
      // remove runs meanwhile.
      box = it->second;
    }
    auto* p = static_cast<const std::uint8_t*>(buffer);
    std::lock_guard lock(box->mutex);
    box->packets.emplace_back(p, p + length);
    return 0;
  }

  // The shared state lives in function-local statics, which are built on first use. owner_mutex
  // guards current() and initialised(); registry_mutex guards registry() and next_id().
  static std::mutex& owner_mutex() {
    static std::mutex m;
    return m;
  }
  static std::weak_ptr<Usrsctp>& current() {
    static std::weak_ptr<Usrsctp> w;
    return w;
  }
  static bool& initialised() {
    static bool b = false;
    return b;
  }
  static std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
  }
  static std::map<std::uintptr_t, std::shared_ptr<Outbox>>& registry() {
    static std::map<std::uintptr_t, std::shared_ptr<Outbox>> r;
    return r;
  }
  static std::uintptr_t& next_id() {
    // Starts at 1 because Impl takes id 0 to mean "not registered".
    static std::uintptr_t id = 1;
    return id;
  }

  std::mutex tick_mutex_;
  std::optional<TimePoint> last_tick_;
};

// One message on its way to usrsctp. `offset` marks how much has been accepted, so a send that
// stops for lack of room resumes there.
struct Outgoing {
  std::uint16_t stream;
  std::uint32_t ppid;
  std::vector<std::uint8_t> data;
  std::size_t offset = 0;
  SctpReliability reliability;
};

}  // namespace

// State of one association. `closed` is final: nothing sets it back. Bytes move from `queue` into
// usrsctp in flush_queue, while arriving pieces gather in `partial` until their message is
// complete.
struct SctpAssociation::Impl {
  std::shared_ptr<Usrsctp> lib;
  std::shared_ptr<Outbox> outbox = std::make_shared<Outbox>();
  std::uintptr_t id = 0;
  struct socket* sock = nullptr;
  SctpOptions options;
  Callbacks cb;
  bool connected = false;
  bool closed = false;
  bool receiving = true;
  bool polling = false;  // inside poll_receive (a handler may switch receiving)
  std::deque<Outgoing> queue;
  // Bytes per stream that usrsctp has not accepted yet. Must match what is left in `queue`, since
  // both buffered_amount and delayed resets rely on it.
  std::map<std::uint16_t, std::size_t> buffered;
  std::map<std::uint16_t, std::vector<std::uint8_t>> partial;
  // Streams whose current message was too large; the rest of it is skipped up to its end.
  std::map<std::uint16_t, bool> discarding;
  // Streams to reset once their queued bytes have been handed over.
  std::set<std::uint16_t> pending_resets;
  // Gathers a notification that arrives in several reads.
  std::vector<std::uint8_t> notification;
  std::vector<std::uint8_t> rbuf = std::vector<std::uint8_t>(64 * 1024);
  TimePoint next_tick;
  TimePoint now{};           // of the latest packet or timeout
  log::Repeats oversized{};  // messages above what we accept

  // The socket goes first, while its address is still registered. `lib` is released after this
  // body, so the stack is not shut down before the socket is closed.
  ~Impl() {
    if (sock) usrsctp_close(sock);
    if (id) {
      usrsctp_deregister_address(reinterpret_cast<void*>(id));
      lib->remove(id);
    }
  }

  void* addr() const { return reinterpret_cast<void*>(id); }

  // Hands waiting packets to the send callback in order. The lock is released before each
  // callback, so other threads can file packets and the callback can call back in. Once `closed`
  // is set, packets are discarded.
  void drain_outbox() {
    while (true) {
      std::vector<std::uint8_t> p;
      {
        std::lock_guard lock(outbox->mutex);
        if (outbox->packets.empty()) return;
        p = std::move(outbox->packets.front());
        outbox->packets.pop_front();
      }
      if (cb.send && !closed) cb.send(p);
    }
  }

  // Ends the association from the peer's or the stack's side. The flags are set before the
  // callback, so a handler sees the final state and on_closed runs at most once. The socket stays
  // open until close or the destructor.
  void lose(const char* why) {
    if (closed) return;
    log::debug(kTarget, "SCTP association ended: {}", why);
    closed = true;
    connected = false;
    if (cb.on_closed) cb.on_closed();
  }

  void handle_notification(std::span<const std::uint8_t> n) {
    // Each event is checked against its own size before its fields are read.
    if (n.size() < sizeof(sctp_notification::sn_header)) return;
    const auto* note = reinterpret_cast<const sctp_notification*>(n.data());
    switch (note->sn_header.sn_type) {
      case SCTP_ASSOC_CHANGE: {
        if (n.size() < sizeof(sctp_assoc_change)) return;
        switch (note->sn_assoc_change.sac_state) {
          case SCTP_COMM_UP:
            // Guards against a repeated event, so on_connected runs once. Messages queued before
            // this point go out in the flush_queue that follows in after_input.
            if (!connected && !closed) {
              connected = true;
              log::debug(kTarget, "SCTP association up");
              if (cb.on_connected) cb.on_connected();
            }
            break;
          case SCTP_COMM_LOST:
            lose("communication lost");
            break;
          case SCTP_SHUTDOWN_COMP:
            lose("shut down");
            break;
          case SCTP_CANT_STR_ASSOC:
            lose("cannot start the association");
            break;
          default:
            break;
        }
        break;
      }
      case SCTP_PARTIAL_DELIVERY_EVENT: {
        // An abandoned partial message (its lifetime or retransmissions ran out): what came
        // of it is dropped, so the stream's next message starts afresh.
        // usrsctp writes the stream and sequence numbers as 16-bit fields (20 bytes in all),
        // where its header declares 32-bit ones.
        constexpr std::size_t kIndication = offsetof(sctp_pdapi_event, pdapi_indication);
        constexpr std::size_t kStream = offsetof(sctp_pdapi_event, pdapi_stream);
        if (n.size() < kStream + 2) return;
        std::uint32_t indication;
        std::memcpy(&indication, n.data() + kIndication, sizeof indication);
        if (indication != SCTP_PARTIAL_DELIVERY_ABORTED) return;
        std::uint16_t stream16;
        std::uint32_t stream32;
        std::memcpy(&stream16, n.data() + kStream, sizeof stream16);
        // An event of the full declared size is read with the 32-bit field and narrowed; the
        // shorter form keeps the 16 bits already read.
        if (n.size() >= sizeof(sctp_pdapi_event)) {
          std::memcpy(&stream32, n.data() + kStream, sizeof stream32);
          stream16 = static_cast<std::uint16_t>(stream32);
        }
        auto stream = stream16;
        log::debug(kTarget, "partial message on stream {} abandoned", stream);
        partial.erase(stream);
        discarding.erase(stream);
        break;
      }
      case SCTP_STREAM_RESET_EVENT: {
        const auto& ev = note->sn_strreset_event;
        if (n.size() < sizeof(sctp_stream_reset_event)) return;
        if (ev.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) return;
        // Reacts when the peer resets its sending side. The report that our own reset has finished
        // does not have this flag and is ignored.
        if (!(ev.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)) return;
        std::size_t len = std::min<std::size_t>(ev.strreset_length, n.size());
        // The stream numbers follow the fixed part, two bytes each: 4 bytes beyond it mean two
        // streams.
        std::size_t count = (len - sizeof(sctp_stream_reset_event)) / sizeof(std::uint16_t);
        // Tests `closed` on each turn, because a handler may close the association part way
        // through the list.
        for (std::size_t i = 0; i < count && !closed; ++i) {
          std::uint16_t s;
          std::memcpy(&s, n.data() + sizeof(sctp_stream_reset_event) + i * 2, 2);
          partial.erase(s);
          discarding.erase(s);
          if (cb.on_stream_reset) cb.on_stream_reset(s);
        }
        break;
      }
      default:
        break;
    }
  }

  // Stops nested reading. A handler that calls set_receiving(true) gets back here while its
  // message may still lie in `rbuf`, and another read would overwrite it. The outer loop carries
  // on by itself.
  void poll_receive() {
    if (polling) return;
    polling = true;
    poll_messages();
    polling = false;
  }

  void poll_messages() {
    // The conditions are tested again after each message, since a handler may close the
    // association or pause it. While paused, data and notifications both stay in usrsctp, and its
    // filling receive buffer slows the peer down.
    while (sock && !closed && receiving) {
      sctp_rcvinfo info{};
      socklen_t infolen = sizeof info;
      unsigned int infotype = 0;
      int flags = 0;
      sockaddr_conn from{};
      socklen_t fromlen = sizeof from;
      ssize_t n = usrsctp_recvv(sock, rbuf.data(), rbuf.size(), reinterpret_cast<sockaddr*>(&from),
                                &fromlen, &info, &infolen, &infotype, &flags);
      if (n < 0) {
        // These errors just mean that there is nothing to read yet or that the handshake is still
        // running.
        if (errno != EWOULDBLOCK && errno != EAGAIN && errno != ENOTCONN)
          log::debug(kTarget, "SCTP receive failed: {}", std::strerror(errno));
        return;
      }
      if (n == 0) {
        lose("the peer shut the association down");
        return;
      }
      std::span<const std::uint8_t> got(rbuf.data(), static_cast<std::size_t>(n));
      if (flags & MSG_NOTIFICATION) {
        notification.insert(notification.end(), got.begin(), got.end());
        // A notification is handled only when complete. It is moved out first, so the buffer is
        // empty for the next one.
        if (flags & MSG_EOR) {
          auto note = std::move(notification);
          notification.clear();
          handle_notification(note);
        }
        continue;
      }
      // The stream and protocol numbers come from the receive information turned on in create;
      // without it both are taken as 0.
      std::uint16_t stream = infotype == SCTP_RECVV_RCVINFO ? info.rcv_sid : 0;
      std::uint32_t ppid = infotype == SCTP_RECVV_RCVINFO ? ntohl(info.rcv_ppid) : 0;
      bool eor = flags & MSG_EOR;
      // Skips the rest of an oversized message; its last piece clears the mark, so the next
      // message is received normally.
      if (discarding[stream]) {
        if (eor) discarding.erase(stream);
        continue;
      }
      auto& buf = partial[stream];
      // Checked before the piece is added, so a message in progress never holds more than the
      // limit. A message of exactly the limit passes.
      if (buf.size() + got.size() > options.max_message_size) {
        oversized.event(log::Level::Warn, kTarget, now, {},
                        "dropping a message on stream {} above {} bytes", stream,
                        options.max_message_size);
        partial.erase(stream);
        // If this was already the last piece there is nothing left to skip, and a mark would
        // swallow the next message.
        if (!eor) discarding[stream] = true;
        continue;
      }
      // A message that came in one read is delivered straight from `rbuf` without a copy, so the
      // span is valid only during the callback.
      if (eor && buf.empty()) {
        if (cb.on_message) cb.on_message(stream, ppid, got);
        continue;
      }
      buf.insert(buf.end(), got.begin(), got.end());
      if (eor) {
        // Moved out and erased before the callback, so a handler that re-enters finds no leftover
        // of this message.
        auto message = std::move(buf);
        partial.erase(stream);
        if (cb.on_message) cb.on_message(stream, ppid, message);
      }
    }
  }

  // Feeds queued messages to usrsctp in order until it has no room, then performs resets that have
  // become possible. Does nothing before the association is up. A message that is blocked at the
  // front holds back those on other streams too.
  void flush_queue() {
    while (connected && !closed && !queue.empty()) {
      Outgoing& m = queue.front();
      std::size_t remaining = m.data.size() - m.offset;
      std::size_t slice = std::min(remaining, kSlice);
      // Only the last slice carries the end-of-record flag. A message of 600 KiB goes as 256, 256
      // and 88 KiB, and the peer still gets one message.
      bool last = slice == remaining;
      sctp_sendv_spa spa{};
      spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
      spa.sendv_sndinfo.snd_sid = m.stream;
      spa.sendv_sndinfo.snd_ppid = htonl(m.ppid);
      spa.sendv_sndinfo.snd_flags = static_cast<std::uint16_t>(
          (last ? SCTP_EOR : 0) | (m.reliability.unordered ? SCTP_UNORDERED : 0));
      if (m.reliability.policy != SctpReliability::Policy::Reliable) {
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        // `value` is a number of retransmissions under the first policy and a lifetime in
        // milliseconds under the other.
        spa.sendv_prinfo.pr_policy = m.reliability.policy == SctpReliability::Policy::Rexmit
                                         ? SCTP_PR_SCTP_RTX
                                         : SCTP_PR_SCTP_TTL;
        spa.sendv_prinfo.pr_value = m.reliability.value;
      }
      ssize_t n = usrsctp_sendv(sock, m.data.data() + m.offset, slice, nullptr, 0, &spa, sizeof spa,
                                SCTP_SENDV_SPA, 0);
      if (n == 0) break;  // no room yet
      if (n < 0) {
        if (errno == EWOULDBLOCK || errno == EAGAIN) break;
        log::warn(kTarget, "SCTP send on stream {} failed: {}", m.stream, std::strerror(errno));
        // The message is dropped. What was accepted earlier has already been subtracted, so only
        // the remainder comes off, and the count stays in step with the queue.
        buffered[m.stream] -= remaining;
        queue.pop_front();
        continue;
      }
      // Advances by what usrsctp took, which can be less than the slice.
      m.offset += static_cast<std::size_t>(n);
      buffered[m.stream] -= static_cast<std::size_t>(n);
      if (m.offset == m.data.size()) queue.pop_front();
    }
    if (!pending_resets.empty()) reset_drained_streams();
  }

  void reset_now(std::uint16_t stream) {
    // The structure ends in a list of stream numbers, so room for one entry is added behind it.
    std::vector<std::uint8_t> buf(sizeof(sctp_reset_streams) + sizeof(std::uint16_t));
    auto* srs = reinterpret_cast<sctp_reset_streams*>(buf.data());
    srs->srs_assoc_id = SCTP_ALL_ASSOC;
    srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    // Must not be 0, because an empty list asks for all streams to be reset.
    srs->srs_number_streams = 1;
    std::memcpy(buf.data() + sizeof(sctp_reset_streams), &stream, sizeof stream);
    if (usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_RESET_STREAMS, buf.data(),
                           static_cast<socklen_t>(buf.size())) != 0)
      log::debug(kTarget, "cannot reset SCTP stream {}: {}", stream, std::strerror(errno));
  }

  void reset_drained_streams() {
    for (auto it = pending_resets.begin(); it != pending_resets.end();) {
      // Streams that still have queued bytes stay in the set for a later flush.
      if (buffered[*it] == 0 && connected && !closed) {
        reset_now(*it);
        it = pending_resets.erase(it);
      } else {
        ++it;
      }
    }
  }

  // The order matters. The first drain sends replies to the input at once; reading may raise
  // on_connected or let handlers queue messages; the flush then uses any room the input has freed,
  // and the second drain sends what reading and flushing produced.
  void after_input() {
    drain_outbox();
    poll_receive();
    flush_queue();
    drain_outbox();
  }
};

// Sets up the socket and starts the handshake. The first packet goes to the send callback before
// this returns, so that callback must already work. On failure the unfinished object is destroyed,
// and ~Impl undoes whatever was set up.
Result<std::unique_ptr<SctpAssociation>> SctpAssociation::create(SctpOptions options,
                                                                 Callbacks callbacks,
                                                                 TimePoint now) {
  std::unique_ptr<SctpAssociation> a(new SctpAssociation());
  a->impl_ = std::make_shared<Impl>();
  Impl& im = *a->impl_;
  im.lib = Usrsctp::acquire();
  im.options = options;
  im.cb = std::move(callbacks);
  im.next_tick = now + kTick;
  // Must come before the connect below, whose first packet is routed through this registration.
  im.id = im.lib->add(im.outbox);
  usrsctp_register_address(im.addr());

  // No receive callback is given, so messages are fetched by poll_messages.
  im.sock = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (!im.sock) return fail("cannot create the SCTP socket: {}", std::strerror(errno));
  auto opt = [&](int level, int name, const void* value, socklen_t len,
                 const char* what) -> Status {
    if (usrsctp_setsockopt(im.sock, level, name, value, len) != 0)
      return fail("cannot set SCTP option {}: {}", what, std::strerror(errno));
    return {};
  };
  // Without this the connect, read and send calls would block the caller's thread.
  if (usrsctp_set_non_blocking(im.sock, 1) != 0)
    return fail("cannot make the SCTP socket non-blocking: {}", std::strerror(errno));
  // Lingering for 0 seconds makes closing abort the association at once and not wait for unsent
  // data.
  linger lg{1, 0};
  int one = 1;
  int buffer = static_cast<int>(kBuffer);
  sctp_assoc_value reset{};
  reset.assoc_id = SCTP_FUTURE_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  sctp_initmsg init{};
  init.sinit_num_ostreams = 1024;
  init.sinit_max_instreams = 1024;
  sctp_paddrparams pp{};
  // The path MTU is fixed and not probed. An `mtu` of 1200 leaves 1148 bytes for usrsctp.
  pp.spp_flags = SPP_PMTUD_DISABLE;
  pp.spp_pathmtu = static_cast<std::uint32_t>(options.mtu - kDtlsOverhead);
  // All the options are applied while the list is built, and the loop then returns the first
  // failure. Each message has captured its own error text by then.
  for (auto st :
       {opt(SOL_SOCKET, SO_LINGER, &lg, sizeof lg, "SO_LINGER"),
        opt(SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer, "SO_SNDBUF"),
        opt(SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer, "SO_RCVBUF"),
        opt(IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset,
            "SCTP_ENABLE_STREAM_RESET"),
        opt(IPPROTO_SCTP, SCTP_RECVRCVINFO, &one, sizeof one, "SCTP_RECVRCVINFO"),
        opt(IPPROTO_SCTP, SCTP_EXPLICIT_EOR, &one, sizeof one, "SCTP_EXPLICIT_EOR"),
        opt(IPPROTO_SCTP, SCTP_NODELAY, &one, sizeof one, "SCTP_NODELAY"),
        opt(IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init, "SCTP_INITMSG"),
        opt(IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &pp, sizeof pp, "SCTP_PEER_ADDR_PARAMS")})
    if (!st) return std::unexpected(st.error());
  for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SENDER_DRY_EVENT,
                             SCTP_PARTIAL_DELIVERY_EVENT}) {
    sctp_event ev{};
    ev.se_assoc_id = SCTP_FUTURE_ASSOC;
    ev.se_type = type;
    ev.se_on = 1;
    if (auto st = opt(IPPROTO_SCTP, SCTP_EVENT, &ev, sizeof ev, "SCTP_EVENT"); !st)
      return std::unexpected(st.error());
  }

  // The address is the registered number. Local and remote share it and differ only in port, so
  // usrsctp passes this number to output, and handle_packet uses it to feed packets in.
  sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(options.local_port);
  local.sconn_addr = im.addr();
  if (usrsctp_bind(im.sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    return fail("cannot bind the SCTP socket: {}", std::strerror(errno));
  sockaddr_conn remote = local;
  remote.sconn_port = htons(options.remote_port);
  // A non-blocking connect normally reports EINPROGRESS. The actual result arrives later as an
  // association change notification.
  if (usrsctp_connect(im.sock, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 &&
      errno != EINPROGRESS)
    return fail("cannot start the SCTP association: {}", std::strerror(errno));
  im.drain_outbox();
  return a;
}

SctpAssociation::~SctpAssociation() = default;

void SctpAssociation::handle_packet(std::span<const std::uint8_t> packet, TimePoint now) {
  Impl& im = *impl_;
  if (im.closed || !im.sock) return;
  im.now = now;
  // Brings the timers up to date before the packet is processed.
  im.lib->tick(now);
  usrsctp_conninput(im.addr(), packet.data(), packet.size(), 0);
  im.after_input();
}

std::optional<TimePoint> SctpAssociation::next_timeout() const noexcept {
  // A closed association needs no more timer calls.
  if (impl_->closed) return std::nullopt;
  return impl_->next_tick;
}

void SctpAssociation::handle_timeout(TimePoint now) {
  Impl& im = *impl_;
  im.now = now;
  if (im.closed || now < im.next_tick) return;
  im.lib->tick(now);
  // Counts from `now`, so a late call is not followed by several in a row; tick accounts for the
  // time that really passed.
  im.next_tick = now + kTick;
  im.after_input();
}

// Success means queued, not delivered. Messages may be sent before the association is up and wait
// in the queue until then.
Status SctpAssociation::send(std::uint16_t stream, std::uint32_t ppid,
                             std::span<const std::uint8_t> message, SctpReliability reliability) {
  Impl& im = *impl_;
  if (im.closed) return fail("the SCTP association is closed");
  if (message.empty()) return fail("an SCTP message cannot be empty");
  if (message.size() > im.options.remote_max_message_size)
    return fail("a message of {} bytes exceeds the peer's limit of {} bytes", message.size(),
                im.options.remote_max_message_size);
  im.queue.push_back(Outgoing{stream, ppid, {message.begin(), message.end()}, 0, reliability});
  // Counted before flush_queue, which subtracts the bytes as usrsctp accepts them.
  im.buffered[stream] += message.size();
  im.flush_queue();
  im.drain_outbox();
  return {};
}

std::size_t SctpAssociation::buffered_amount(std::uint16_t stream) const noexcept {
  // Looks up with find, since operator[] would add an entry and could throw.
  auto it = impl_->buffered.find(stream);
  return it == impl_->buffered.end() ? 0 : it->second;
}

// Resets our sending side of a stream. The call has no effect before the association is up.
void SctpAssociation::reset_stream(std::uint16_t stream) {
  Impl& im = *impl_;
  if (im.closed || !im.connected) return;
  // Messages queued on the stream go out first; the reset follows the last of them.
  if (im.buffered[stream] > 0) {
    im.pending_resets.insert(stream);
    return;
  }
  im.reset_now(stream);
  im.drain_outbox();
}

// Ends the association from our side without calling on_closed. Calling it again is harmless.
void SctpAssociation::close() {
  Impl& im = *impl_;
  if (im.sock) {
    usrsctp_close(im.sock);  // lingering 0: an ABORT goes out
    // Cleared before the drain, so a send callback that calls back in does not meet the closed
    // socket.
    im.sock = nullptr;
    im.drain_outbox();
  }
  // Set after the drain, because drain_outbox discards packets once this is true and the ABORT
  // would not reach the peer.
  im.closed = true;
  im.connected = false;
}

void SctpAssociation::set_receiving(bool on) {
  Impl& im = *impl_;
  if (im.receiving == on) return;
  im.receiving = on;
  // Delivers what usrsctp held during the pause, so on_message may run inside this call.
  if (on && !im.closed && im.sock) im.after_input();
}

bool SctpAssociation::connected() const noexcept {
  return impl_->connected;
}
bool SctpAssociation::closed() const noexcept {
  return impl_->closed;
}
// Applies to later calls of send; messages already queued are not checked again.
void SctpAssociation::set_remote_max_message_size(std::size_t size) noexcept {
  impl_->options.remote_max_message_size = size;
}

}  // namespace velmora::rtc

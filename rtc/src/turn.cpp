/*
 * Keeps an allocation alive on a TURN server and carries datagrams to and from peers through it.
 * Nothing here waits or reads a clock: the caller passes in received datagrams and the time, and
 * uses next_timeout to learn when handle_timeout is due. Requests wait in pending_, keyed by
 * transaction id, until an answer or the end of their retransmissions takes them out. start has to
 * come first, since permit and send_to do nothing before the relayed address is known. After a
 * failure or close nothing more is sent.
 */
#include "rtc/src/turn.hpp"

#include <algorithm>

#include "platform/log.hpp"

namespace velmora::rtc {
namespace {

using namespace std::chrono_literals;
using stun::Class;
using stun::Message;
using stun::Method;

constexpr std::string_view kTarget = "rtc::ice";
constexpr BackoffPolicy kBackoff{250ms, 2s, 7};
constexpr Duration kPermissionRefresh = 4min;  // permissions last 5 minutes
constexpr Duration kChannelRefresh = 9min;     // channel bindings last 10 minutes
// A permission or channel request that was never answered is tried again after this.
constexpr Duration kRetryAfter = 30s;
// CreatePermission requests in flight at once.
constexpr std::size_t kPermissionsInFlight = 8;
// The shortest wait before a refresh, whatever lifetime the server names.
constexpr Duration kMinRefresh = 5s;

}  // namespace

TurnClient::TurnClient(sorrel::SocketAddress server, std::string username, std::string password,
                       Callbacks callbacks)
    : server_(std::move(server)),
      username_(std::move(username)),
      password_(std::move(password)),
      cb_(std::move(callbacks)) {}

// The first request goes out without credentials; the server's 401 brings the realm and nonce with
// which handle_response sends it again.
void TurnClient::start(TimePoint now) {
  auto m = Message::make(Method::Allocate, Class::Request);
  m.add(stun::kRequestedTransport, {17, 0, 0, 0});  // UDP
  submit(Kind::Allocate, std::move(m), now);
}

void TurnClient::submit(Kind kind, Message request, TimePoint now, sorrel::SocketAddress peer,
                        std::uint16_t channel) {
  if (failed_ || closed_) return;
  Pending p{kind, std::move(request), Retransmission(kBackoff), 0, peer, channel};
  auto id = p.request.transaction;
  // Stored before it is sent, so that transmit records the send in the map's own copy.
  auto [it, _] = pending_.emplace(id, std::move(p));
  transmit(it->second, now);
}

void TurnClient::transmit(Pending& p, TimePoint now) {
  // Credentials go on a copy at each send, so the stored request stays bare and a retransmission
  // carries the newest nonce. Realm and key are in place whenever a nonce is, so the nonce alone
  // is tested.
  Message m = p.request;
  stun::Bytes bytes;
  if (!nonce_.empty()) {
    m.add_string(stun::kUsername, username_);
    m.add_string(stun::kRealm, realm_);
    m.add_string(stun::kNonce, nonce_);
    bytes = m.encode(key_, true);
  } else {
    bytes = m.encode({}, true);
  }
  p.retransmission.sent(now);
  cb_.send(bytes);
}

// Reports once and clears pending_. Callers return straight afterwards, because their iterators
// and references into that map are no longer valid.
void TurnClient::fail(Error e) {
  if (failed_) return;
  failed_ = true;
  pending_.clear();
  log::debug(kTarget, "TURN {} failed: {}", server_.to_string(), e.what());
  if (cb_.on_failed) cb_.on_failed(e);
}

void TurnClient::handle_datagram(std::span<const std::uint8_t> d, TimePoint now) {
  // A first byte of 0x40 to 0x4F opens a channel frame: two bytes of number, two of length, then
  // the data. STUN messages have their top two bits zero and cannot start this way.
  if (d.size() >= 4 && d[0] >= 0x40 && d[0] <= 0x4F) {
    std::uint16_t number = static_cast<std::uint16_t>(d[0] << 8 | d[1]);
    std::size_t len = static_cast<std::size_t>(d[2] << 8 | d[3]);
    auto it = by_number_.find(number);
    if (it == by_number_.end() || len > d.size() - 4) return;
    if (cb_.on_data) cb_.on_data(it->second, d.subspan(4, len));
    return;
  }
  auto m = Message::parse(d);
  if (!m) return;
  if (m->cls == Class::Indication && m->method == Method::Data) {
    auto peer = m->xor_address(stun::kXorPeerAddress);
    auto* data = m->find(stun::kData);
    if (peer && data && cb_.on_data) cb_.on_data(*peer, data->value);
    return;
  }
  if (m->cls == Class::Success || m->cls == Class::Error) handle_response(*m, d, now);
}

bool TurnClient::authentic(const Message& m, std::span<const std::uint8_t> raw) const {
  // Before credentials are known nothing can be checked; afterwards only the challenges
  // (401, 438) come without MESSAGE-INTEGRITY (RFC 8489 section 9.2.5).
  if (key_.empty()) return true;
  if (m.cls == Class::Error) {
    int code = m.error_code().value_or(0);
    if ((code == 401 || code == 438) && !m.has_integrity) return true;
  }
  return stun::check_integrity(raw, key_);
}

void TurnClient::set_refresh(const Message& m, TimePoint now) {
  // Without a LIFETIME, 600 seconds are assumed. The refresh comes a minute early, or at half time
  // for short lifetimes: 600 s gives 540, 100 s gives 50, and 4 s gives 2, which is raised to 5.
  auto lifetime = std::chrono::seconds(m.u32(stun::kLifetime).value_or(600));
  Duration wait = lifetime <= 120s ? Duration(lifetime / 2) : Duration(lifetime - 60s);
  refresh_at_ = now + std::max(wait, kMinRefresh);
}

void TurnClient::handle_response(const Message& m, std::span<const std::uint8_t> raw,
                                 TimePoint now) {
  // A repeated answer finds no entry, since the first accepted one removed it.
  auto it = pending_.find(m.transaction);
  if (it == pending_.end()) return;
  // A forged answer leaves the request waiting for the real one.
  if (!authentic(m, raw)) {
    log::debug(kTarget, "TURN answer from {} fails its integrity check", server_.to_string());
    return;
  }
  // Taken out of the map first, as the code below may add entries, clear the map or call back.
  Pending p = std::move(it->second);
  pending_.erase(it);
  if (m.cls == Class::Error) {
    int code = m.error_code().value_or(0);
    // The count travels with the retries as 0, 1, 2, so a third challenge in a row is treated as a
    // refusal.
    if ((code == 401 || code == 438) && p.auth_retries < 2) {
      auto realm = m.string(stun::kRealm);
      auto nonce = m.string(stun::kNonce);
      // A 401 to credentials under the same nonce means they are wrong.
      bool rejected = code == 401 && !nonce_.empty() && nonce && *nonce == nonce_;
      if (nonce && (realm || !realm_.empty()) && !rejected) {
        // An answer without a realm keeps the known one. The key is derived from the realm, so it
        // is computed after this.
        if (realm) realm_ = *realm;
        nonce_ = *nonce;
        key_ = stun::long_term_key(username_, realm_, password_);
        Message again = p.request;
        // The retry is a new transaction, so a late answer to the old one no longer matches.
        again.transaction = Message::make(p.request.method, Class::Request).transaction;
        // Addresses are XOR-ed with the transaction id, so they are encoded again.
        for (auto& a : again.attributes)
          if (a.type == stun::kXorPeerAddress) {
            Message tmp;
            tmp.transaction = again.transaction;
            tmp.add_xor_address(stun::kXorPeerAddress, p.peer);
            a.value = tmp.attributes[0].value;
          }
        Pending retry{p.kind, std::move(again), Retransmission(kBackoff), p.auth_retries + 1,
                      p.peer, p.channel};
        auto id = retry.request.transaction;
        auto [r, _] = pending_.emplace(id, std::move(retry));
        transmit(r->second, now);
        return;
      }
    }
    switch (p.kind) {
      case Kind::Allocate:
        fail(Error(fmt::format("TURN allocation refused with {}", code)));
        return;
      case Kind::Refresh:
        if (!closed_) fail(Error(fmt::format("TURN refresh refused with {}", code)));
        return;
      case Kind::Permission:
        // Forgetting the address lets a later permit ask again, and the freed slot goes to another
        // one that is waiting.
        permissions_.erase(p.peer.ip.to_string());
        request_due_permissions(now);
        return;
      case Kind::Channel:
        if (auto c = channels_.find(p.peer.to_string()); c != channels_.end()) {
          c->second.second.pending = false;
          c->second.second.refresh_at = now + kRetryAfter;
        }
        return;
    }
    return;
  }
  switch (p.kind) {
    case Kind::Allocate: {
      auto relayed = m.xor_address(stun::kXorRelayedAddress);
      auto mapped = m.xor_address(stun::kXorMappedAddress);
      if (!relayed) {
        fail(Error("TURN allocation without a relayed address"));
        return;
      }
      // Set before on_allocated runs, so the callback can already call permit or send_to.
      relayed_ = relayed;
      set_refresh(m, now);
      log::debug(kTarget, "TURN allocation {} on {}", relayed->to_string(), server_.to_string());
      if (cb_.on_allocated) cb_.on_allocated(*relayed, mapped.value_or(sorrel::SocketAddress{}));
      break;
    }
    case Kind::Refresh:
      if (m.u32(stun::kLifetime) == 0u) {
        fail(Error("the TURN server ended the allocation"));
        return;
      }
      set_refresh(m, now);
      break;
    case Kind::Permission:
      if (auto q = permissions_.find(p.peer.ip.to_string()); q != permissions_.end()) {
        q->second.pending = false;
        q->second.refresh_at = now + kPermissionRefresh;
      }
      // The answer freed one of the 8 slots, so a waiting address can take it.
      request_due_permissions(now);
      break;
    case Kind::Channel:
      if (auto c = channels_.find(p.peer.to_string()); c != channels_.end()) {
        c->second.second.pending = false;
        c->second.second.bound = true;
        c->second.second.refresh_at = now + kChannelRefresh;
      }
      break;
  }
}

void TurnClient::request_permission(const sorrel::IpAddress& ip, Permission& p, TimePoint now) {
  auto m = Message::make(Method::CreatePermission, Class::Request);
  // A permission applies to an IP address, so the port is left at 0.
  sorrel::SocketAddress peer{ip, 0};
  m.add_xor_address(stun::kXorPeerAddress, peer);
  // Marked before sending, so request_due_permissions passes over it until it is answered or given
  // up.
  p.pending = true;
  submit(Kind::Permission, std::move(m), now, peer);
}

std::size_t TurnClient::permissions_in_flight() const {
  return static_cast<std::size_t>(std::ranges::count_if(
      pending_, [](const auto& kv) { return kv.second.kind == Kind::Permission; }));
}

// Serves new permissions and refreshes alike. With 20 addresses due and none in flight, 8 requests
// go out and 12 wait until slots are freed.
void TurnClient::request_due_permissions(TimePoint now) {
  if (failed_ || closed_) return;
  std::size_t in_flight = permissions_in_flight();
  for (auto& [ip, p] : permissions_) {
    if (in_flight >= kPermissionsInFlight) return;
    if (p.pending || p.refresh_at > now) continue;
    if (auto addr = sorrel::IpAddress::parse(ip)) {
      request_permission(*addr, p, now);
      ++in_flight;
    }
  }
}

// Ignored before the allocation exists, so the caller has to ask again afterwards. An address
// already listed is left to its own schedule; a new one is due at once.
void TurnClient::permit(const sorrel::IpAddress& ip, TimePoint now) {
  if (!relayed_ || permissions_.contains(ip.to_string())) return;
  permissions_[ip.to_string()] = Permission{false, now};
  request_due_permissions(now);
}

void TurnClient::bind_channel(const sorrel::SocketAddress& peer, Channel& c, TimePoint now) {
  auto m = Message::make(Method::ChannelBind, Class::Request);
  // The number fills the upper two bytes and the rest is zero: 0x4000 becomes 0x40000000. A
  // refresh repeats the same number.
  m.add_u32(stun::kChannelNumber, std::uint32_t{c.number} << 16);
  m.add_xor_address(stun::kXorPeerAddress, peer);
  c.pending = true;
  submit(Kind::Channel, std::move(m), now, peer, c.number);
}

void TurnClient::send_to(const sorrel::SocketAddress& peer, std::span<const std::uint8_t> data,
                         TimePoint now) {
  if (!relayed_ || failed_ || closed_) return;
  auto key = peer.to_string();
  auto it = channels_.find(key);
  // The first datagram to a peer claims a channel number. Once 0x4FFF is used up, a new peer gets
  // no channel and stays on Send indications.
  if (it == channels_.end() && next_channel_ <= 0x4FFF) {
    Channel c{next_channel_++, false, false, now};
    // Mapped before the server confirms, so a channel frame that overtakes the answer still finds
    // its peer.
    by_number_[c.number] = peer;
    it = channels_.emplace(key, std::pair{peer, c}).first;
    bind_channel(peer, it->second.second, now);
    // The binding also installs the permission.
    permissions_[peer.ip.to_string()].refresh_at = now + kPermissionRefresh;
  }
  if (it != channels_.end() && it->second.second.bound) {
    stun::Bytes frame;
    frame.reserve(4 + data.size());
    std::uint16_t n = it->second.second.number;
    frame.push_back(static_cast<std::uint8_t>(n >> 8));
    frame.push_back(static_cast<std::uint8_t>(n));
    frame.push_back(static_cast<std::uint8_t>(data.size() >> 8));
    frame.push_back(static_cast<std::uint8_t>(data.size()));
    frame.insert(frame.end(), data.begin(), data.end());
    cb_.send(frame);
    return;
  }
  // Used while no binding is confirmed, so the first datagram goes out without waiting. An
  // indication gets no answer and is therefore not put in pending_.
  auto m = Message::make(Method::Send, Class::Indication);
  m.add_xor_address(stun::kXorPeerAddress, peer);
  m.add(stun::kData, stun::Bytes(data.begin(), data.end()));
  cb_.send(m.encode({}, false));
}

std::optional<TimePoint> TurnClient::next_timeout() const {
  if (failed_ || closed_) return std::nullopt;
  // Empty before the allocation succeeds and while a periodic Refresh is in flight; pending_ then
  // supplies the next time.
  std::optional<TimePoint> t = refresh_at_;
  auto take = [&t](TimePoint x) {
    if (!t || x < *t) t = x;
  };
  for (const auto& [_, p] : pending_)
    take(p.retransmission.next());
  // Waiting permissions are due once a request in flight is over.
  if (permissions_in_flight() < kPermissionsInFlight)
    for (const auto& [_, p] : permissions_)
      if (!p.pending) take(p.refresh_at);
  for (const auto& [_, c] : channels_)
    if (!c.second.pending) take(c.second.refresh_at);
  return t;
}

void TurnClient::handle_timeout(TimePoint now) {
  if (failed_ || closed_) return;
  for (auto it = pending_.begin(); it != pending_.end();) {
    Pending& p = it->second;
    if (!p.retransmission.due(now)) {
      ++it;
      continue;
    }
    if (p.retransmission.exhausted()) {
      // Moved out first, since p refers to the entry about to be erased.
      Pending lost = std::move(p);
      it = pending_.erase(it);
      if (lost.kind == Kind::Allocate || lost.kind == Kind::Refresh) {
        fail(Error("TURN server does not answer"));
        return;
      }
      given_up(lost, now);
      continue;
    }
    transmit(p, now);
    ++it;
  }
  if (refresh_at_ && *refresh_at_ <= now) {
    // Cleared so that a single Refresh is started; its answer sets the next time.
    refresh_at_.reset();
    auto m = Message::make(Method::Refresh, Class::Request);
    m.add_u32(stun::kLifetime, 600);
    submit(Kind::Refresh, std::move(m), now);
  }
  // Comes after the loop above, which may have freed slots by giving up on requests.
  request_due_permissions(now);
  for (auto& [_, entry] : channels_)
    if (!entry.second.pending && entry.second.refresh_at <= now)
      bind_channel(entry.first, entry.second, now);
}

void TurnClient::given_up(const Pending& lost, TimePoint now) {
  log::debug(kTarget, "TURN {} does not answer for {}; trying again later", server_.to_string(),
             lost.peer.to_string());
  if (lost.kind == Kind::Permission) {
    if (auto q = permissions_.find(lost.peer.ip.to_string()); q != permissions_.end())
      q->second = Permission{false, now + kRetryAfter};
  } else if (lost.kind == Kind::Channel) {
    if (auto c = channels_.find(lost.peer.to_string()); c != channels_.end()) {
      // The server's binding may have run out: data goes in Send indications meanwhile.
      c->second.second.pending = false;
      // With bound cleared, a later successful answer is what moves the peer back to channel
      // frames.
      c->second.second.bound = false;
      c->second.second.refresh_at = now + kRetryAfter;
    }
  }
}

void TurnClient::close(TimePoint now) {
  if (closed_) return;
  if (relayed_ && !failed_) {
    auto m = Message::make(Method::Refresh, Class::Request);
    // A lifetime of 0 asks the server to release the allocation. The request is sent once and kept
    // out of pending_, so a lost packet is not repeated.
    m.add_u32(stun::kLifetime, 0);
    Pending p{Kind::Refresh, std::move(m), Retransmission(kBackoff), 0, {}, 0};
    transmit(p, now);
  }
  closed_ = true;
  pending_.clear();
}

}  // namespace velmora::rtc

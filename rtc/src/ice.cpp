/*
 * Runs the controlled side of ICE: it gathers host, server-reflexive and relayed candidates, pairs
 * them with the peer's, checks the pairs and carries data over the one the peer nominates. It owns
 * no socket or timer; the caller passes in datagrams and the time, and calls handle_timeout when
 * next_timeout falls due. Candidates, pairs and relays refer to each other by index into vectors
 * that only grow, so an index stays valid for the agent's life. Checks go out only after the
 * remote credentials are set, but incoming requests are answered before that. Once a pair is
 * selected, periodic consent checks decide whether the connection lives on.
 */
#include "rtc/src/ice.hpp"

#include "rtc/src/bytes.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "platform/log.hpp"

namespace velmora::rtc {
namespace {

using namespace std::chrono_literals;
using sorrel::IpAddress;
using sorrel::SocketAddress;
using stun::Class;
using stun::Message;
using stun::Method;

constexpr std::string_view kTarget = "rtc::ice";
constexpr BackoffPolicy kBackoff{200ms, 1600ms, 7};

// These are the type preferences recommended by the ICE standard. A relayed candidate gets 0, so
// it ranks below every direct path whatever its local preference.
std::uint32_t type_preference(CandidateType t) {
  switch (t) {
    case CandidateType::Host:
      return 126;
    case CandidateType::PeerReflexive:
      return 110;
    case CandidateType::ServerReflexive:
      return 100;
    case CandidateType::Relayed:
      return 0;
  }
  return 0;
}

std::string_view type_name(CandidateType t) {
  switch (t) {
    case CandidateType::Host:
      return "host";
    case CandidateType::PeerReflexive:
      return "prflx";
    case CandidateType::ServerReflexive:
      return "srflx";
    case CandidateType::Relayed:
      return "relay";
  }
  return "host";
}

// The type fills the top byte, the local preference the next 16 bits and 256 minus component 1 the
// lowest byte. A first host candidate gets 126 << 24 | 65535 << 8 | 255 = 2130706431.
std::uint32_t candidate_priority(CandidateType t, std::uint32_t local_pref) {
  return type_preference(t) << 24 | (local_pref & 0xFFFF) << 8 | (256 - 1);
}

// Both agents must compute the same value for a pair, hence the arguments go by role and not by
// local and remote. The lower priority dominates: for 2 and 1 the result is (1 << 32) + 4 + 1 =
// 4294967301.
std::uint64_t pair_priority(std::uint32_t controlling, std::uint32_t controlled) {
  std::uint64_t g = controlling, d = controlled;
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

// Runs of spaces count as one separator, so no field is ever empty.
std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < s.size()) {
    while (at < s.size() && s[at] == ' ')
      ++at;
    std::size_t end = s.find(' ', at);
    if (end == std::string_view::npos) end = s.size();
    if (end > at) out.push_back(s.substr(at, end - at));
    at = end;
  }
  return out;
}

// The whole text must be a number that fits T: an empty string, "12a", or "70000" for a 16-bit
// port gives nullopt.
template <class T>
std::optional<T> number(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string IceCandidate::to_sdp() const {
  std::string out = fmt::format("candidate:{} {} udp {} {} {} typ {}", foundation, component,
                                priority, address.ip.to_string(), address.port, type_name(type));
  if (related) out += fmt::format(" raddr {} rport {}", related->ip.to_string(), related->port);
  return out;
}

// Takes the line with or without the "a=" and "candidate:" prefixes and a trailing line break, so
// both an SDP attribute and the output of to_sdp can be read.
Result<IceCandidate> IceCandidate::parse(std::string_view text) {
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (text.starts_with("candidate:")) text.remove_prefix(10);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  auto t = split(text);
  // The fixed fields are foundation, component, transport, priority, address, port, "typ" and the
  // type, which makes eight the minimum and puts "typ" at index 6.
  if (t.size() < 8 || t[6] != "typ") return fail("malformed candidate \"{}\"", text);
  IceCandidate c;
  c.foundation = std::string(t[0]);
  auto component = number<std::uint32_t>(t[1]);
  auto priority = number<std::uint32_t>(t[3]);
  auto port = number<std::uint16_t>(t[5]);
  if (!component || !priority || !port) return fail("malformed candidate \"{}\"", text);
  std::string transport(t[2]);
  for (char& ch : transport)
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (transport != "udp") return fail("unsupported candidate transport {}", t[2]);
  auto ip = IpAddress::parse(t[4]);
  if (!ip) return fail("unresolved candidate address {}", t[4]);
  c.component = *component;
  c.priority = *priority;
  c.address = SocketAddress{*ip, *port};
  if (t[7] == "host")
    c.type = CandidateType::Host;
  else if (t[7] == "srflx")
    c.type = CandidateType::ServerReflexive;
  else if (t[7] == "prflx")
    c.type = CandidateType::PeerReflexive;
  else if (t[7] == "relay")
    c.type = CandidateType::Relayed;
  else
    return fail("unknown candidate type {}", t[7]);
  std::optional<IpAddress> raddr;
  std::optional<std::uint16_t> rport;
  // What follows comes in name and value pairs. Unknown names are skipped, and a raddr or rport
  // that is missing or unreadable costs only the related address, not the candidate.
  for (std::size_t i = 8; i + 1 < t.size(); i += 2) {
    if (t[i] == "raddr") raddr = IpAddress::parse(t[i + 1]);
    if (t[i] == "rport") rport = number<std::uint16_t>(t[i + 1]);
  }
  if (raddr && rport) c.related = SocketAddress{*raddr, *rport};
  return c;
}

// The alphabet has 64 characters and 256 is a multiple of 64, so the modulo favours none of them.
// A byte of 200 gives 200 % 64 = 8, the letter I.
std::string IceAgent::random_ice_string(std::size_t length) {
  static constexpr std::string_view chars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> r(length);
  random_fill(r);
  std::string out;
  for (auto b : r)
    out.push_back(chars[b % chars.size()]);
  return out;
}

IceAgent::IceAgent(IceConfig config, Callbacks callbacks)
    : config_(std::move(config)), cb_(std::move(callbacks)) {
  tiebreaker_ = random_value<decltype(tiebreaker_)>();
}

IceAgent::~IceAgent() = default;

// Closed is final and Failed can only become Closed, so late answers cannot revive a dead agent.
// The callback runs only on a real change and after state_ is updated.
void IceAgent::set_state(IceState s) {
  if (state_ == s || state_ == IceState::Closed) return;
  if (state_ == IceState::Failed && s != IceState::Closed) return;
  state_ = s;
  log::debug(kTarget, "ICE state {}", static_cast<int>(s));
  if (cb_.on_state) cb_.on_state(s);
}

// A candidate with a known address and type is dropped without a callback. local_turn_ grows
// together with local_, because the two are read with the same index.
void IceAgent::add_local(IceCandidate c) {
  for (const auto& l : local_)
    if (l.address == c.address && l.type == c.type) return;
  c.foundation = std::to_string(local_.size() + 1);
  local_.push_back(c);
  local_turn_.push_back(std::nullopt);
  if (cb_.on_candidate) cb_.on_candidate(c);
}

void IceAgent::gather(const std::vector<IpAddress>& hosts, std::uint16_t port, TimePoint now) {
  now_ = now;
  // Gathering happens once; a later call only updates now_.
  if (gathering_) return;
  gathering_ = true;
  port_ = port;
  for (const auto& ip : hosts) {
    IceCandidate c;
    c.address = SocketAddress{ip, port};
    c.type = CandidateType::Host;
    // The local preference falls by one with each candidate, 65535, 65534 and so on, so addresses
    // listed earlier win among those of the same type.
    c.priority = candidate_priority(c.type, static_cast<std::uint32_t>(65535 - local_.size()));
    add_local(c);
    // Remote candidates may have arrived before gathering began, so they are paired here as well
    // as in add_remote_candidate.
    for (std::size_t r = 0; r < remote_.size(); ++r)
      ensure_pair(local_.size() - 1, r);
  }
  for (const auto& server : config_.stun_servers) {
    auto m = Message::make(Method::Binding, Class::Request);
    // The encoded bytes are kept because a resend must carry the same transaction ID, by which
    // handle_datagram finds the query again.
    ServerQuery q{server, m.encode({}, true), Retransmission(kBackoff)};
    q.retransmission.sent(now);
    cb_.send(server, q.bytes, std::nullopt);
    queries_.emplace(m.transaction, std::move(q));
  }
  for (const auto& server : config_.turn_servers) {
    std::size_t index = turns_.size();
    TurnClient::Callbacks tcb;
    tcb.send = [this, addr = server.address](std::span<const std::uint8_t> d) {
      cb_.send(addr, d, std::nullopt);
    };
    // The lambdas hold the index because turns_ may reallocate as it grows. They also hold this,
    // so the agent must stay at one address.
    tcb.on_allocated = [this, index](const SocketAddress& relayed, const SocketAddress& mapped) {
      on_relay_allocated(index, relayed, mapped);
    };
    tcb.on_failed = [this](const Error& e) {
      log::debug(kTarget, "no relayed candidate: {}", e.what());
      ++turns_settled_;
      maybe_done_gathering();
    };
    tcb.on_data = [this, index](const SocketAddress& peer, std::span<const std::uint8_t> d) {
      on_relay_data(index, peer, d, now_);
    };
    turns_.push_back(std::make_unique<TurnClient>(server.address, server.username, server.password,
                                                  std::move(tcb)));
    // The client is already stored when it starts, since on_relay_allocated reaches it through
    // turns_.
    turns_.back()->start(now);
  }
  // Without any server nothing would report back later, so completion is tested here too.
  maybe_done_gathering();
}

// Gathering ends once no server query is open and each relay has either allocated or failed.
// gathering_done_ makes the callback run a single time.
void IceAgent::maybe_done_gathering() {
  if (gathering_done_ || !gathering_ || !queries_.empty() || turns_settled_ < turns_.size()) return;
  gathering_done_ = true;
  if (cb_.on_gathering_done) cb_.on_gathering_done();
}

void IceAgent::on_relay_allocated(std::size_t turn, const SocketAddress& relayed,
                                  const SocketAddress& mapped) {
  IceCandidate c;
  c.address = relayed;
  c.type = CandidateType::Relayed;
  c.related = mapped;
  c.priority = candidate_priority(c.type, static_cast<std::uint32_t>(65535 - local_.size()));
  add_local(c);
  std::size_t index = local_.size() - 1;
  local_turn_[index] = turn;
  for (std::size_t r = 0; r < remote_.size(); ++r) {
    // A TURN server drops traffic from peers without a permission, so each known remote address
    // gets one before checks are sent to it.
    turns_[turn]->permit(remote_[r].address.ip, now_);
    ensure_pair(index, r);
  }
  ++turns_settled_;
  maybe_done_gathering();
}

void IceAgent::set_remote_credentials(std::string ufrag, std::string pwd) {
  remote_ufrag_ = std::move(ufrag);
  remote_pwd_ = std::move(pwd);
}

// The address family is part of the key, so IPv4 and IPv6 addresses with equal bytes do not
// collide: port 5000 gives 5000 for IPv4 and 65536 + 5000 = 70536 for IPv6.
IceAgent::AddressKey IceAgent::key_of(const SocketAddress& a) {
  return {a.ip.bytes, std::uint32_t{a.ip.v6} << 16 | a.port};
}

std::optional<std::size_t> IceAgent::find_remote(const SocketAddress& a) const {
  auto it = remote_index_.find(key_of(a));
  if (it == remote_index_.end()) return std::nullopt;
  return it->second;
}

// The limit covers signalled candidates and those learned from requests alike, so neither source
// can grow the list without bound. Callers look the address up with find_remote first, as a
// duplicate would take over its index entry.
std::optional<std::size_t> IceAgent::add_remote(const IceCandidate& c) {
  if (remote_.size() >= config_.max_remote_candidates) return std::nullopt;
  remote_.push_back(c);
  remote_index_[key_of(c.address)] = remote_.size() - 1;
  return remote_.size() - 1;
}

Status IceAgent::add_remote_candidate(const IceCandidate& c, TimePoint now) {
  now_ = now;
  if (state_ == IceState::Closed || state_ == IceState::Failed) return fail("ICE agent is closed");
  if (c.component != 1) return fail("candidate for component {}", c.component);
  if (auto known = find_remote(c.address)) {
    // A peer-reflexive candidate learned earlier keeps its pairs; it takes the signalled type.
    if (remote_[*known].type == CandidateType::PeerReflexive) {
      remote_[*known].type = c.type;
      remote_[*known].foundation = c.foundation;
    }
    return {};
  }
  auto index = add_remote(c);
  if (!index) return fail("more than {} remote candidates", config_.max_remote_candidates);
  for (std::size_t l = 0; l < local_.size(); ++l) {
    if (auto t = local_turn_[l]) turns_[*t]->permit(c.address.ip, now);
    ensure_pair(l, *index);
  }
  // The first remote candidate starts the clock for checking_timeout.
  if (state_ == IceState::New) {
    checking_since_ = now;
    set_state(IceState::Checking);
  }
  return {};
}

// Returns the existing pair or makes one. If the two cannot be paired the result is pairs_.size(),
// an index out of range that callers must test for before using it.
std::size_t IceAgent::ensure_pair(std::size_t local, std::size_t remote) {
  if (auto it = pair_index_.find({local, remote}); it != pair_index_.end()) return it->second;
  const auto& l = local_[local];
  const auto& r = remote_[remote];
  // Server-reflexive candidates are checked through their base; families must match.
  if (l.type == CandidateType::ServerReflexive || l.address.ip.v6 != r.address.ip.v6)
    return pairs_.size();
  Pair p{local, remote};
  // The peer is the controlling side, so its candidate's priority comes first.
  p.priority = pair_priority(r.priority, l.priority);
  pairs_.push_back(p);
  pair_index_[{local, remote}] = pairs_.size() - 1;
  // Pacing may have stopped for lack of work; a new pair starts it again without moving a slot
  // already set.
  if (!next_pace_) next_pace_ = now_;
  return pairs_.size() - 1;
}

// Only the IP is compared, not the port. Server-reflexive and relayed candidates do not count, as
// they are not addresses a local socket receives on.
std::optional<std::size_t> IceAgent::base_for(const SocketAddress& local) const {
  for (std::size_t i = 0; i < local_.size(); ++i)
    if (local_[i].type == CandidateType::Host && local_[i].address.ip == local.ip) return i;
  return std::nullopt;
}

// Relayed candidates send through their TURN client. The others pass their own IP to the callback,
// so the datagram leaves from the address the pair was formed with.
void IceAgent::send_from(std::size_t base, const SocketAddress& to,
                         std::span<const std::uint8_t> bytes, TimePoint now) {
  if (auto t = local_turn_[base]) {
    turns_[*t]->send_to(to, bytes, now);
  } else {
    cb_.send(to, bytes, local_[base].address.ip);
  }
}

void IceAgent::transmit(const Pair& p, std::span<const std::uint8_t> bytes, TimePoint now) {
  send_from(p.local, remote_[p.remote].address, bytes, now);
}

void IceAgent::handle_datagram(const SocketAddress& from, const SocketAddress& local,
                               std::span<const std::uint8_t> d, TimePoint now) {
  now_ = now;
  if (state_ == IceState::Closed) return;
  bool is_stun = stun::is_stun(d);
  if (is_stun) {
    auto m = Message::parse(d);
    if (!m) return;
    if (auto q = queries_.find(m->transaction); q != queries_.end()) {
      // An answer from another address, or an error, leaves the query open, and it is resent until
      // its retransmissions run out.
      if (m->cls == Class::Success && q->second.server == from) {
        if (auto mapped = m->xor_address(stun::kXorMappedAddress)) {
          auto base = base_for(local);
          IceCandidate c;
          c.address = *mapped;
          c.type = CandidateType::ServerReflexive;
          c.related = base ? local_[*base].address : SocketAddress{local.ip, port_};
          c.priority =
              candidate_priority(c.type, static_cast<std::uint32_t>(65535 - local_.size()));
          // A mapped address equal to one of our own means there is no translation on the path,
          // and the candidate would add nothing.
          bool same_as_host = false;
          for (const auto& l : local_)
            same_as_host |= l.address == c.address;
          if (!same_as_host) add_local(c);
        }
        queries_.erase(q);
        maybe_done_gathering();
      }
      return;
    }
  }
  // TURN servers are told apart by source address and not by format, because relayed data may
  // arrive in channel framing that is not STUN.
  for (auto& t : turns_)
    if (t->server() == from) {
      t->handle_datagram(d, now);
      return;
    }
  auto base = base_for(local);
  if (!base) return;
  if (is_stun) {
    handle_stun(from, *base, d, now);
    return;
  }
  deliver_data(*base, from, d);
}

// Finds the local candidate that belongs to this relay, then treats the inner datagram like one
// received directly. Until the relay has a candidate, its data is dropped.
void IceAgent::on_relay_data(std::size_t turn, const SocketAddress& peer,
                             std::span<const std::uint8_t> d, TimePoint now) {
  std::optional<std::size_t> base;
  for (std::size_t i = 0; i < local_.size(); ++i)
    if (local_turn_[i] == turn) base = i;
  if (!base) return;
  if (stun::is_stun(d)) {
    handle_stun(peer, *base, d, now);
    return;
  }
  deliver_data(*base, peer, d);
}

void IceAgent::deliver_data(std::size_t base, const SocketAddress& peer,
                            std::span<const std::uint8_t> d) {
  auto remote = find_remote(peer);
  if (!remote) return;
  auto it = pair_index_.find({base, *remote});
  if (it == pair_index_.end()) return;
  const Pair& p = pairs_[it->second];
  // Data is accepted on any pair where our check succeeded or the peer sent an authenticated
  // request, not just on the selected one, since the peer may start sending before our own check
  // completes.
  if (p.state != PairState::Succeeded && !p.peer_checked) return;
  if (cb_.on_data) cb_.on_data(d);
}

void IceAgent::handle_stun(const SocketAddress& from, std::size_t base,
                           std::span<const std::uint8_t> d, TimePoint now) {
  // The raw bytes travel along with the parsed message because the integrity check is computed
  // over them. Indications fall through both branches and get no reply.
  auto m = Message::parse(d);
  if (!m || m->method != Method::Binding) return;
  if (m->cls == Class::Request)
    handle_request(*m, d, from, base, now);
  else if (m->cls == Class::Success || m->cls == Class::Error)
    handle_check_response(*m, d, from, base, now);
}

void IceAgent::reply_error(std::size_t base, const SocketAddress& to, const Message& request,
                           int code, std::string_view reason, TimePoint now) {
  // Anyone can send a request: the unsigned replies are few, and never larger than it.
  if (now - error_window_ >= 1s) {
    error_window_ = now;
    error_replies_ = 0;
  }
  if (error_replies_ >= config_.error_replies_per_second) return;
  ++error_replies_;
  auto reply = Message::make(Method::Binding, Class::Error);
  reply.transaction = request.transaction;
  reply.add_error(code, reason);
  send_from(base, to, reply.encode({}, true), now);
}

void IceAgent::handle_request(const Message& m, std::span<const std::uint8_t> raw,
                              const SocketAddress& from, std::size_t base, TimePoint now) {
  auto username = m.string(stun::kUsername);
  auto priority = m.u32(stun::kPriority);
  stun::Bytes key(config_.local_pwd.begin(), config_.local_pwd.end());
  if (!username || !m.has_integrity || !priority) {
    reply_error(base, from, m, 400, "Bad Request", now);
    return;
  }
  // Before the peer's credentials are known only our half of USERNAME can be checked.
  bool user_ok = remote_ufrag_.empty() ? username->starts_with(config_.local_ufrag + ":")
                                       : *username == config_.local_ufrag + ":" + remote_ufrag_;
  if (!user_ok || !stun::check_integrity(raw, key)) {
    reply_error(base, from, m, 401, "Unauthenticated", now);
    return;
  }
  if (m.has(stun::kIceControlled)) {
    // Both sides controlled: this agent keeps its role, the peer is to take the other.
    auto reply = Message::make(Method::Binding, Class::Error);
    reply.transaction = m.transaction;
    reply.add_error(487, "Role Conflict");
    // By now the request is authenticated, so this error is signed with our password and does not
    // count against the limit in reply_error.
    send_from(base, from, reply.encode(key, true), now);
    return;
  }
  auto ok = Message::make(Method::Binding, Class::Success);
  ok.transaction = m.transaction;
  ok.add_xor_address(stun::kXorMappedAddress, from);
  send_from(base, from, ok.encode(key, true), now);

  auto remote = find_remote(from);
  if (!remote) {
    IceCandidate c;
    c.address = from;
    c.type = CandidateType::PeerReflexive;
    // A peer-reflexive candidate takes the priority the peer put in its request, as no signalled
    // value exists for it.
    c.priority = *priority;
    c.foundation = IceAgent::random_ice_string(8);
    remote = add_remote(c);
    if (!remote) return;  // answered, but no pair for yet another address
    log::debug(kTarget, "peer-reflexive candidate {}", from.to_string());
  }
  std::size_t index = ensure_pair(base, *remote);
  if (index >= pairs_.size()) return;
  Pair& p = pairs_[index];
  p.peer_checked = true;
  // The nomination is remembered even if our own check has not finished; handle_check_response
  // then selects the pair on success.
  if (m.has(stun::kUseCandidate)) p.nominated = true;
  if (state_ == IceState::New) {
    checking_since_ = now;
    set_state(IceState::Checking);
  }
  if (p.state == PairState::Succeeded) {
    // A pair that already succeeded is selected at once, even if its priority is lower than the
    // current one's, so the peer can move to another path.
    if (p.nominated && (!selected_ || *selected_ != index)) select(index, now);
  } else if (p.state != PairState::InProgress) {
    // A request also brings a failed pair back for another try. A check already in progress is
    // left to finish.
    p.state = PairState::Waiting;
    if (std::ranges::find(triggered_, index) == triggered_.end()) triggered_.push_back(index);
    if (!next_pace_) next_pace_ = now;
  }
}

void IceAgent::start_check(std::size_t index, TimePoint now, bool consent) {
  Pair& p = pairs_[index];
  auto m = Message::make(Method::Binding, Class::Request);
  m.add_string(stun::kUsername, remote_ufrag_ + ":" + config_.local_ufrag);
  // The check announces the priority a peer-reflexive candidate would have if the peer learned our
  // address from it, with the local index standing in for the preference.
  m.add_u32(stun::kPriority, candidate_priority(CandidateType::PeerReflexive,
                                                static_cast<std::uint32_t>(65535 - p.local)));
  m.add_u64(stun::kIceControlled, tiebreaker_);
  stun::Bytes key(remote_pwd_.begin(), remote_pwd_.end());
  Check c{index, m.encode(key, true), Retransmission(kBackoff), consent};
  c.retransmission.sent(now);
  // A consent check runs on a pair that already succeeded, and its state must not fall back while
  // the answer is awaited.
  if (!consent) p.state = PairState::InProgress;
  transmit(p, c.bytes, now);
  checks_.emplace(m.transaction, std::move(c));
}

void IceAgent::handle_check_response(const Message& m, std::span<const std::uint8_t> raw,
                                     const SocketAddress& from, std::size_t base, TimePoint now) {
  auto it = checks_.find(m.transaction);
  if (it == checks_.end()) return;
  stun::Bytes key(remote_pwd_.begin(), remote_pwd_.end());
  Pair& p = pairs_[it->second.pair];
  // A stray answer (another address or base, or unsigned) leaves the check running.
  if (from != remote_[p.remote].address || base != p.local) return;
  // The responder signs with its own password, so the key is the same one that signed the request.
  // This applies to errors too: an unsigned one cannot fail the pair.
  if (!stun::check_integrity(raw, key)) return;
  Check check = std::move(it->second);
  checks_.erase(it);
  if (m.cls == Class::Error) {
    if (!check.consent) p.state = PairState::Failed;
    return;
  }
  // Any successful answer on the selected pair renews consent, whether the check was made for that
  // purpose or not, and ends a temporary Disconnected state.
  if (check.pair == selected_) {
    last_consent_ = now;
    if (state_ == IceState::Disconnected) set_state(IceState::Connected);
  }
  if (check.consent) return;
  p.state = PairState::Succeeded;
  if (p.nominated &&
      (!selected_ || p.priority > pairs_[*selected_].priority || !pairs_[*selected_].nominated))
    select(check.pair, now);
}

// Consent counts from the moment of selection, so the timeouts do not run against an older pair's
// last answer. The state changes last, and a callback that sends at once finds the pair ready.
void IceAgent::select(std::size_t index, TimePoint now) {
  selected_ = index;
  last_consent_ = now;
  next_consent_ = now + config_.consent_interval;
  const Pair& p = pairs_[index];
  log::debug(kTarget, "selected pair {} -> {}", local_[p.local].address.to_string(),
             remote_[p.remote].address.to_string());
  set_state(IceState::Connected);
}

Status IceAgent::send(std::span<const std::uint8_t> data, TimePoint now) {
  now_ = now;
  if (!selected_ || state_ == IceState::Failed || state_ == IceState::Closed)
    return fail("no selected ICE pair");
  transmit(pairs_[*selected_], data, now);
  return {};
}

// Returns the earliest of all pending deadlines, or nothing once the agent has failed or closed.
// The caller should ask again after each call that may have changed them.
std::optional<TimePoint> IceAgent::next_timeout() const {
  if (state_ == IceState::Closed || state_ == IceState::Failed) return std::nullopt;
  std::optional<TimePoint> t;
  auto take = [&t](std::optional<TimePoint> x) {
    if (x && (!t || *x < *t)) t = x;
  };
  take(next_pace_);
  take(next_consent_);
  for (const auto& [_, c] : checks_)
    take(c.retransmission.next());
  for (const auto& [_, q] : queries_)
    take(q.retransmission.next());
  for (const auto& turn : turns_)
    take(turn->next_timeout());
  if (selected_) {
    // Once the agent is Disconnected this moment lies in the past, and reporting it would wake the
    // caller again and again.
    if (state_ == IceState::Connected) take(last_consent_ + config_.disconnected_after);
    take(last_consent_ + config_.consent_timeout);
  } else if (checking_since_) {
    take(*checking_since_ + config_.checking_timeout);
  }
  return t;
}

void IceAgent::handle_timeout(TimePoint now) {
  now_ = now;
  if (state_ == IceState::Closed || state_ == IceState::Failed) return;
  for (auto& turn : turns_)
    turn->handle_timeout(now);
  for (auto it = queries_.begin(); it != queries_.end();) {
    ServerQuery& q = it->second;
    if (!q.retransmission.due(now)) {
      ++it;
    } else if (q.retransmission.exhausted()) {
      log::debug(kTarget, "STUN server {} does not answer", q.server.to_string());
      it = queries_.erase(it);
    } else {
      q.retransmission.sent(now);
      cb_.send(q.server, q.bytes, std::nullopt);
      ++it;
    }
  }
  maybe_done_gathering();
  for (auto it = checks_.begin(); it != checks_.end();) {
    Check& c = it->second;
    if (!c.retransmission.due(now)) {
      ++it;
      continue;
    }
    if (c.retransmission.exhausted()) {
      // An unanswered consent check does not fail the pair; loss of consent is judged by
      // last_consent_ further down.
      if (!c.consent && pairs_[c.pair].state == PairState::InProgress)
        pairs_[c.pair].state = PairState::Failed;
      it = checks_.erase(it);
      continue;
    }
    c.retransmission.sent(now);
    transmit(pairs_[c.pair], c.bytes, now);
    ++it;
  }
  if (next_pace_ && *next_pace_ <= now) {
    // The slot is cleared first and set again only if work remains, so an idle agent does not keep
    // waking.
    next_pace_.reset();
    std::optional<std::size_t> next;
    if (!remote_pwd_.empty()) {
      // Pairs the peer has just checked go first, in order of arrival. Entries whose pair has left
      // Waiting meanwhile are discarded.
      while (!triggered_.empty() && !next) {
        std::size_t i = triggered_.front();
        triggered_.pop_front();
        if (pairs_[i].state == PairState::Waiting) next = i;
      }
      if (!next) {
        for (std::size_t i = 0; i < pairs_.size(); ++i)
          if (pairs_[i].state == PairState::Waiting &&
              (!next || pairs_[i].priority > pairs_[*next].priority))
            next = i;
      }
    }
    if (next) {
      start_check(*next, now);
      next_pace_ = now + config_.pacing;
    } else if (!triggered_.empty() || (remote_pwd_.empty() && !pairs_.empty())) {
      next_pace_ = now + config_.pacing;
    }
  }
  if (selected_) {
    if (next_consent_ && *next_consent_ <= now) {
      start_check(*selected_, now, true);
      // RFC 7675: randomised within 0.8 .. 1.2 of the interval.
      auto r = random_value<std::uint8_t>();
      // r % 41 is 0 to 40, which gives 80 to 120 percent. With a 5 s interval and r = 100 the
      // remainder is 18, so the next check comes after 4.9 s.
      next_consent_ = now + config_.consent_interval * (80 + r % 41) / 100;
    }
    // Consent checks that were never answered are dropped after the consent timeout.
    std::erase_if(checks_, [&](const auto& kv) {
      return kv.second.consent && kv.second.retransmission.next() + config_.consent_timeout < now;
    });
    // Expiry is tested before the shorter lapse, since otherwise an agent past both limits would
    // be held at Disconnected.
    if (now - last_consent_ >= config_.consent_timeout) {
      log::debug(kTarget, "consent expired");
      set_state(IceState::Failed);
    } else if (now - last_consent_ >= config_.disconnected_after) {
      set_state(IceState::Disconnected);
    }
  } else if (checking_since_ && now - *checking_since_ >= config_.checking_timeout) {
    log::debug(kTarget, "no ICE pair succeeded");
    set_state(IceState::Failed);
  }
}

// Dropping checks and queries leaves nothing to resend, and Closed makes later datagrams and
// timeouts return early.
void IceAgent::close(TimePoint now) {
  now_ = now;
  for (auto& t : turns_)
    t->close(now);
  checks_.clear();
  queries_.clear();
  set_state(IceState::Closed);
}

// Returns copies, local candidate first. The selection is not cleared on failure or close, so the
// last pair can still be read then.
std::optional<std::pair<IceCandidate, IceCandidate>> IceAgent::selected_pair() const {
  if (!selected_) return std::nullopt;
  const Pair& p = pairs_[*selected_];
  return std::pair{local_[p.local], remote_[p.remote]};
}

}  // namespace velmora::rtc

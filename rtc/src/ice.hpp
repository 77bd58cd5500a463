// ICE agent (RFC 8445) in the controlled role, with trickle in both directions, peer-reflexive
// candidates, server-reflexive candidates from STUN servers, relayed candidates from TURN
// servers and consent freshness (RFC 7675).
//
// Transport-agnostic: the owner holds the one UDP socket. Datagrams leave through the `send`
// callback (with the local source address to use), received datagrams are fed to
// handle_datagram with the destination address the socket reported, and the owner calls
// handle_timeout when next_timeout() has passed. Datagrams that are not STUN and come over a
// validated path are handed to `on_data`; send() writes on the selected pair.
// Log target "rtc::ice".
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rtc/clock.hpp"
#include "rtc/src/retransmit.hpp"
#include "rtc/src/stun.hpp"
#include "rtc/src/turn.hpp"

namespace velmora::rtc {

enum class CandidateType : std::uint8_t { Host, ServerReflexive, PeerReflexive, Relayed };

struct IceCandidate {
  std::string foundation;
  std::uint32_t component = 1;
  std::uint32_t priority = 0;
  sorrel::SocketAddress address;
  CandidateType type = CandidateType::Host;
  std::optional<sorrel::SocketAddress> related;

  // "candidate:<foundation> 1 udp <priority> <ip> <port> typ <type> [raddr <ip> rport <port>]"
  std::string to_sdp() const;
  // Accepts the form above with or without "candidate:" (and "a="). UDP over IPv4 or IPv6
  // addresses only; host names (mDNS) and TCP are refused.
  static Result<IceCandidate> parse(std::string_view text);
};

enum class IceState : std::uint8_t { New, Checking, Connected, Disconnected, Failed, Closed };

struct TurnServer {
  sorrel::SocketAddress address;
  std::string username;
  std::string password;
};

struct IceConfig {
  std::string local_ufrag;
  std::string local_pwd;
  std::vector<sorrel::SocketAddress> stun_servers;
  std::vector<TurnServer> turn_servers;
  Duration pacing = std::chrono::milliseconds(20);
  Duration consent_interval = std::chrono::seconds(5);
  Duration disconnected_after = std::chrono::seconds(8);
  Duration consent_timeout = std::chrono::seconds(30);
  Duration checking_timeout = std::chrono::seconds(30);
  // Remote candidates kept per connection, signalled and peer-reflexive together.
  std::size_t max_remote_candidates = 100;
  // Error replies to requests that fail authentication, per second.
  int error_replies_per_second = 10;
};

class IceAgent {
 public:
  struct Callbacks {
    std::function<void(const sorrel::SocketAddress& to, std::span<const std::uint8_t>,
                       const std::optional<sorrel::IpAddress>& source)>
        send;
    std::function<void(const IceCandidate&)> on_candidate;
    std::function<void()> on_gathering_done;
    std::function<void(IceState)> on_state;
    std::function<void(std::span<const std::uint8_t>)> on_data;
  };

  IceAgent(IceConfig config, Callbacks callbacks);
  ~IceAgent();
  IceAgent(const IceAgent&) = delete;
  IceAgent& operator=(const IceAgent&) = delete;

  // Random credentials: 8 ufrag and 24 password characters of the ice-char set.
  static std::string random_ice_string(std::size_t length);

  // Host candidates on `port` for each address, then server-reflexive and relayed ones as the
  // servers answer.
  void gather(const std::vector<sorrel::IpAddress>& host_addresses, std::uint16_t port,
              TimePoint now);
  void set_remote_credentials(std::string ufrag, std::string pwd);
  // Refused once max_remote_candidates are known.
  Status add_remote_candidate(const IceCandidate& candidate, TimePoint now);

  // One received datagram; `local` is the destination address it came to (address and port).
  void handle_datagram(const sorrel::SocketAddress& from, const sorrel::SocketAddress& local,
                       std::span<const std::uint8_t> datagram, TimePoint now);
  // Sends on the selected pair; an error before a pair is selected.
  Status send(std::span<const std::uint8_t> data, TimePoint now);

  std::optional<TimePoint> next_timeout() const;
  void handle_timeout(TimePoint now);
  void close(TimePoint now);

  IceState state() const noexcept { return state_; }
  const std::vector<IceCandidate>& local_candidates() const noexcept { return local_; }
  const std::vector<IceCandidate>& remote_candidates() const noexcept { return remote_; }
  // The selected pair's local and remote candidates.
  std::optional<std::pair<IceCandidate, IceCandidate>> selected_pair() const;

 private:
  enum class PairState : std::uint8_t { Waiting, InProgress, Succeeded, Failed };
  struct Pair {
    std::size_t local;   // index into local_ (a host or relayed candidate)
    std::size_t remote;  // index into remote_
    PairState state = PairState::Waiting;
    bool nominated = false;
    bool peer_checked = false;  // an authenticated check came over this pair
    std::uint64_t priority = 0;
  };
  struct Check {
    std::size_t pair;
    stun::Bytes bytes;
    Retransmission retransmission;
    bool consent = false;
  };
  struct ServerQuery {
    sorrel::SocketAddress server;
    stun::Bytes bytes;
    Retransmission retransmission;
  };
  using AddressKey = std::pair<std::array<std::uint8_t, 16>, std::uint32_t>;
  static AddressKey key_of(const sorrel::SocketAddress& a);

  void set_state(IceState s);
  void add_local(IceCandidate c);
  std::size_t ensure_pair(std::size_t local, std::size_t remote);
  void handle_stun(const sorrel::SocketAddress& from, std::size_t base,
                   std::span<const std::uint8_t> datagram, TimePoint now);
  void handle_request(const stun::Message& m, std::span<const std::uint8_t> raw,
                      const sorrel::SocketAddress& from, std::size_t base, TimePoint now);
  void handle_check_response(const stun::Message& m, std::span<const std::uint8_t> raw,
                             const sorrel::SocketAddress& from, std::size_t base, TimePoint now);
  void start_check(std::size_t pair, TimePoint now, bool consent = false);
  void transmit(const Pair& p, std::span<const std::uint8_t> bytes, TimePoint now);
  void send_from(std::size_t base, const sorrel::SocketAddress& to,
                 std::span<const std::uint8_t> bytes, TimePoint now);
  void select(std::size_t pair, TimePoint now);
  void maybe_done_gathering();
  std::optional<std::size_t> base_for(const sorrel::SocketAddress& local) const;
  std::optional<std::size_t> find_remote(const sorrel::SocketAddress& a) const;
  std::optional<std::size_t> add_remote(const IceCandidate& c);
  void reply_error(std::size_t base, const sorrel::SocketAddress& to, const stun::Message& request,
                   int code, std::string_view reason, TimePoint now);
  void on_relay_allocated(std::size_t turn, const sorrel::SocketAddress& relayed,
                          const sorrel::SocketAddress& mapped);
  void on_relay_data(std::size_t turn, const sorrel::SocketAddress& peer,
                     std::span<const std::uint8_t> data, TimePoint now);
  // Application data that came to `base` from `peer`: passed on over a proven path only.
  void deliver_data(std::size_t base, const sorrel::SocketAddress& peer,
                    std::span<const std::uint8_t> data);

  IceConfig config_;
  Callbacks cb_;
  std::uint64_t tiebreaker_ = 0;
  std::string remote_ufrag_;
  std::string remote_pwd_;
  IceState state_ = IceState::New;
  std::vector<IceCandidate> local_;
  std::vector<std::optional<std::size_t>> local_turn_;  // the TURN client of a relayed candidate
  std::vector<IceCandidate> remote_;
  std::map<AddressKey, std::size_t> remote_index_;
  std::vector<Pair> pairs_;
  std::map<std::pair<std::size_t, std::size_t>, std::size_t> pair_index_;  // (local, remote)
  std::deque<std::size_t> triggered_;
  std::map<stun::TransactionId, Check> checks_;
  std::map<stun::TransactionId, ServerQuery> queries_;
  std::vector<std::unique_ptr<TurnClient>> turns_;
  std::size_t turns_settled_ = 0;
  std::optional<std::size_t> selected_;
  std::uint16_t port_ = 0;
  bool gathering_ = false;
  bool gathering_done_ = false;
  std::optional<TimePoint> checking_since_;
  std::optional<TimePoint> next_pace_;
  std::optional<TimePoint> next_consent_;
  TimePoint last_consent_{};
  TimePoint error_window_{};
  int error_replies_ = 0;
  TimePoint now_{};  // the time of the call being served, for callbacks of the TURN clients
};

}  // namespace velmora::rtc

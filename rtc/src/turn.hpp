// TURN client over UDP (RFC 8656): one allocation on one server with long-term credentials,
// permissions and channel bindings for the peers it talks to, and refreshes of all three.
// Transport-agnostic: datagrams to the server leave through `send`, datagrams from the server
// are fed to handle_datagram, timers run through next_timeout/handle_timeout.
// Log target "rtc::ice".
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "rtc/clock.hpp"
#include "rtc/src/retransmit.hpp"
#include "rtc/src/stun.hpp"

namespace velmora::rtc {

class TurnClient {
 public:
  struct Callbacks {
    std::function<void(std::span<const std::uint8_t>)> send;  // to the server
    std::function<void(const sorrel::SocketAddress& relayed, const sorrel::SocketAddress& mapped)>
        on_allocated;
    std::function<void(const Error&)> on_failed;
    std::function<void(const sorrel::SocketAddress& peer, std::span<const std::uint8_t>)> on_data;
  };

  TurnClient(sorrel::SocketAddress server, std::string username, std::string password,
             Callbacks callbacks);

  const sorrel::SocketAddress& server() const noexcept { return server_; }
  bool allocated() const noexcept { return relayed_.has_value(); }
  const std::optional<sorrel::SocketAddress>& relayed() const noexcept { return relayed_; }

  void start(TimePoint now);
  // One datagram that came from the server.
  void handle_datagram(std::span<const std::uint8_t> datagram, TimePoint now);
  // Relays data to a peer: over its channel once bound, else in a Send indication (and binds
  // a channel).
  void send_to(const sorrel::SocketAddress& peer, std::span<const std::uint8_t> data,
               TimePoint now);
  // Installs (and keeps refreshed) a permission for the peer's address. A few requests are in
  // flight at a time; the others wait their turn.
  void permit(const sorrel::IpAddress& peer, TimePoint now);
  std::optional<TimePoint> next_timeout() const;
  void handle_timeout(TimePoint now);
  // Releases the allocation (a Refresh with lifetime 0, not retried).
  void close(TimePoint now);

 private:
  enum class Kind : std::uint8_t { Allocate, Refresh, Permission, Channel };
  struct Pending {
    Kind kind;
    stun::Message request;  // without credentials
    Retransmission retransmission;
    int auth_retries = 0;
    sorrel::SocketAddress peer;
    std::uint16_t channel = 0;
  };
  struct Channel {
    std::uint16_t number;
    bool bound = false;
    bool pending = false;
    TimePoint refresh_at;
  };
  struct Permission {
    bool pending = false;
    TimePoint refresh_at;  // when not pending: the next request is due then
  };

  void submit(Kind kind, stun::Message request, TimePoint now, sorrel::SocketAddress peer = {},
              std::uint16_t channel = 0);
  void transmit(Pending& p, TimePoint now);
  void handle_response(const stun::Message& m, std::span<const std::uint8_t> raw, TimePoint now);
  void fail(Error e);
  void bind_channel(const sorrel::SocketAddress& peer, Channel& c, TimePoint now);
  void request_permission(const sorrel::IpAddress& ip, Permission& p, TimePoint now);
  void request_due_permissions(TimePoint now);
  void given_up(const Pending& lost, TimePoint now);
  std::size_t permissions_in_flight() const;
  bool authentic(const stun::Message& m, std::span<const std::uint8_t> raw) const;
  void set_refresh(const stun::Message& m, TimePoint now);

  sorrel::SocketAddress server_;
  std::string username_;
  std::string password_;
  Callbacks cb_;
  std::string realm_;
  std::string nonce_;
  stun::Bytes key_;
  std::map<stun::TransactionId, Pending> pending_;
  std::optional<sorrel::SocketAddress> relayed_;
  std::optional<TimePoint> refresh_at_;
  std::map<std::string, Permission> permissions_;                              // by address text
  std::map<std::string, std::pair<sorrel::SocketAddress, Channel>> channels_;  // by peer text
  std::map<std::uint16_t, sorrel::SocketAddress> by_number_;
  std::uint16_t next_channel_ = 0x4000;
  bool failed_ = false;
  bool closed_ = false;
};

}  // namespace velmora::rtc

// Feeds arbitrary datagrams (2-byte length, then the bytes) to a TURN client that holds an
// allocation, a permission and a channel, with the clock moving between them. The client must
// never be left with a deadline it has already passed (a spinning loop).
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "rtc/src/turn.hpp"

using namespace velmora::rtc;
using velmora::sorrel::SocketAddress;

namespace {

stun::Message last_request(const std::vector<stun::Bytes>& sent) {
  for (auto it = sent.rbegin(); it != sent.rend(); ++it)
    if (auto m = stun::Message::parse(*it); m && m->cls == stun::Class::Request) return *m;
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto server = *SocketAddress::parse("127.0.0.1:3478");
  auto peer = *SocketAddress::parse("192.0.2.1:7000");
  auto key = stun::long_term_key("u", "realm", "p");
  std::vector<stun::Bytes> sent;
  TurnClient turn(
      server, "u", "p",
      {.send = [&](std::span<const std::uint8_t> d) { sent.emplace_back(d.begin(), d.end()); },
       .on_allocated = {},
       .on_failed = {},
       .on_data = {}});
  TimePoint now{};
  turn.start(now);
  auto challenge = stun::Message::make(stun::Method::Allocate, stun::Class::Error);
  challenge.transaction = last_request(sent).transaction;
  challenge.add_error(401, "Unauthorized");
  challenge.add_string(stun::kRealm, "realm");
  challenge.add_string(stun::kNonce, "nonce");
  turn.handle_datagram(challenge.encode(), now);
  auto ok = stun::Message::make(stun::Method::Allocate, stun::Class::Success);
  ok.transaction = last_request(sent).transaction;
  ok.add_xor_address(stun::kXorRelayedAddress, *SocketAddress::parse("127.0.0.1:49152"));
  ok.add_u32(stun::kLifetime, 600);
  turn.handle_datagram(ok.encode(key), now);
  if (!turn.allocated()) std::abort();
  turn.permit(peer.ip, now);
  const std::uint8_t hello[] = {'h', 'i'};
  turn.send_to(peer, hello, now);

  std::span<const std::uint8_t> in(data, size);
  while (in.size() >= 2) {
    std::size_t len = std::min<std::size_t>(in[0] << 8 | in[1], in.size() - 2);
    turn.handle_datagram(in.subspan(2, len), now);
    in = in.subspan(2 + len);
    now += std::chrono::milliseconds(700);
    turn.handle_timeout(now);
    if (auto t = turn.next_timeout(); t && *t <= now) std::abort();
    turn.send_to(peer, hello, now);
  }
  return 0;
}

// Drives an ICE agent with a script of steps read from the input: arbitrary datagrams from one
// of four addresses, checks and answers signed with the right passwords, signalled candidates
// and the passing of time. What no arbitrary datagram may do: add a remote candidate, change
// the selected pair, or have data passed on from an address that has not proven itself.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "rtc/src/ice.hpp"

using namespace velmora::rtc;
using velmora::sorrel::SocketAddress;

namespace {

const std::string kLocalPwd = "localpassword0123456789";
const std::string kRemotePwd = "remotepassword0123456789";

stun::Bytes key(const std::string& pwd) {
  return stun::Bytes(pwd.begin(), pwd.end());
}

SocketAddress peer(std::uint8_t n) {
  return *SocketAddress::parse("127.0.0.1:" + std::to_string(6000 + n % 4));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  struct Sent {
    SocketAddress to;
    stun::Bytes bytes;
  };
  std::vector<Sent> out;
  std::size_t delivered = 0;
  IceConfig config;
  config.local_ufrag = "LOCAL";
  config.local_pwd = kLocalPwd;
  IceAgent agent(config, {.send =
                              [&](const SocketAddress& to, std::span<const std::uint8_t> b,
                                  const std::optional<velmora::sorrel::IpAddress>&) {
                                out.push_back({to, stun::Bytes(b.begin(), b.end())});
                              },
                          .on_candidate = {},
                          .on_gathering_done = {},
                          .on_state = {},
                          .on_data = [&](std::span<const std::uint8_t>) { ++delivered; }});
  auto local = *SocketAddress::parse("127.0.0.1:5000");
  TimePoint now{};
  agent.gather({local.ip}, local.port, now);
  agent.set_remote_credentials("REMOTE", kRemotePwd);
  std::set<std::uint16_t> proven;  // ports that answered or sent a signed check

  std::span<const std::uint8_t> in(data, size);
  while (in.size() >= 3) {
    std::uint8_t op = in[0], arg = in[1];
    std::size_t len = std::min<std::size_t>(in[2], in.size() - 3);
    auto body = in.subspan(3, len);
    in = in.subspan(3 + len);
    auto from = peer(arg);
    switch (op % 5) {
      case 0: {  // an arbitrary datagram
        auto remotes = agent.remote_candidates().size();
        auto selected = agent.selected_pair();
        auto before = delivered;
        agent.handle_datagram(from, local, body, now);
        if (agent.remote_candidates().size() != remotes) std::abort();
        auto after = agent.selected_pair();
        if (selected.has_value() != after.has_value()) std::abort();
        if (selected && !(selected->second.address == after->second.address)) std::abort();
        if (delivered != before && !proven.contains(from.port)) std::abort();
        break;
      }
      case 1: {  // a signed check from the peer
        auto m = stun::Message::make(stun::Method::Binding, stun::Class::Request);
        m.add_string(stun::kUsername, "LOCAL:REMOTE");
        m.add_u32(stun::kPriority, 1000 + arg);
        m.add_u64(stun::kIceControlling, 7);
        if (arg & 0x80) m.add(stun::kUseCandidate, {});
        agent.handle_datagram(from, local, m.encode(key(kLocalPwd)), now);
        proven.insert(from.port);
        break;
      }
      case 2: {  // the peer answers our checks to it
        for (const auto& s : out) {
          auto m = stun::Message::parse(s.bytes);
          if (!(s.to == from) || !m || m->cls != stun::Class::Request) continue;
          auto ok = stun::Message::make(stun::Method::Binding, stun::Class::Success);
          ok.transaction = m->transaction;
          ok.add_xor_address(stun::kXorMappedAddress, local);
          agent.handle_datagram(from, local, ok.encode(key(kRemotePwd)), now);
          proven.insert(from.port);
        }
        out.clear();
        break;
      }
      case 3: {  // a signalled candidate
        auto c = IceCandidate::parse("candidate:1 1 udp 2130706431 127.0.0.1 " +
                                     std::to_string(from.port) + " typ host");
        (void)agent.add_remote_candidate(*c, now);
        break;
      }
      default:  // time passes
        now += std::chrono::milliseconds(10 * arg);
        agent.handle_timeout(now);
        if (out.size() > 4096) out.clear();
        break;
    }
  }
  return 0;
}

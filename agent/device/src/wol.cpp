/*
 * Chooses the network adapter best suited to Wake-on-LAN, broadcasts the magic packet through it
 * and describes the local network. list_ipv4_adapters joins the interface list with /sys and the
 * routing table into one record per IPv4 address, and select_adapter filters and ranks these
 * records. wake_on_lan selects within the target network if the caller gives one; local_network
 * selects without a target.
 */
#include "agent/device/wol.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#include "agent/device/text.hpp"
#include "base/ascii.hpp"
#include "platform/log.hpp"
#include "platform/os.hpp"

namespace velmora::device {
namespace {

constexpr std::string_view kTarget = "agent::wol";

// Parts of names of adapters that are virtual, tunnels, bridges or phones.
constexpr std::array<std::string_view, 38> kSkipWords = {
    "virtual",  "vmware", "vmnet",     "virtualbox", "vbox",      "hyper-v",   "vethernet",
    "loopback", "pseudo", "tap-",      "tap ",       "utun",      "wireguard", "wintun",
    "openvpn",  "vpn",    "tailscale", "zerotier",   "hamachi",   "bluetooth", "docker",
    "bridge",   "awdl",   "llw",       "anpi",       "ipsec",     "ppp",       "wan miniport",
    "teredo",   "isatap", "iphone",    "ipad",       "parallels", "vnic",      "npcap",
    "veth",     "virbr",  "br-"};

std::uint32_t to_u32(const protocol::Ipv4Octets& a) {
  return (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) |
         a[3];
}

protocol::Ipv4Octets from_u32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// The address with every host bit set.
std::uint32_t with_host_bits(std::uint32_t addr, std::uint8_t prefix) {
  std::uint32_t host = prefix >= 32 ? 0 : (0xFFFFFFFFu >> prefix);
  return addr | host;
}

std::uint8_t prefix_of(std::uint32_t mask) {
  return static_cast<std::uint8_t>(std::countl_one(mask));
}

// Interfaces with a route through a gateway, from the kernel's IPv4 routing table.
std::set<std::string> interfaces_with_gateway(const std::filesystem::path& route_file) {
  std::set<std::string> out;
  std::ifstream in(route_file);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, dest, gateway, flags;
    if (!(fields >> iface >> dest >> gateway >> flags)) continue;
    // The column is hexadecimal in the kernel's byte order, which does not matter here because the
    // value is just compared with zero.
    unsigned long gw = std::strtoul(gateway.c_str(), nullptr, 16);
    unsigned long fl = std::strtoul(flags.c_str(), nullptr, 16);
    constexpr unsigned long kRtfGateway = 0x2;
    if ((fl & kRtfGateway) != 0 && gw != 0) out.insert(iface);
  }
  return out;
}

AdapterKind kind_of(const std::filesystem::path& dir) {
  constexpr std::string_view kArphrdEther = "1";
  if (first_line(dir / "type") != kArphrdEther) return AdapterKind::Other;
  std::error_code ec;
  // Wi-Fi adapters report the Ethernet type as well, so the wireless entries must be looked for
  // before settling on Ethernet.
  if (std::filesystem::exists(dir / "wireless", ec) ||
      std::filesystem::exists(dir / "phy80211", ec))
    return AdapterKind::WiFi;
  return AdapterKind::Ethernet;
}

bool is_up(unsigned flags, const std::filesystem::path& dir) {
  if ((flags & IFF_UP) == 0) return false;
  std::string state = first_line(dir / "operstate");
  // Drivers without carrier reporting say "unknown"; then the running flag decides.
  return state == "up" || (state == "unknown" && (flags & IFF_RUNNING) != 0);
}

// A gateway adds 4, more than the kind can: Wi-Fi with a gateway scores 5 and beats Ethernet
// without one at 2, while Ethernet with a gateway scores 6.
int rank(const Adapter& a) {
  int kind = a.kind == AdapterKind::Ethernet ? 2 : a.kind == AdapterKind::WiFi ? 1 : 0;
  return (a.has_gateway ? 4 : 0) + kind;
}

std::optional<Adapter> preferred(std::span<const Adapter> adapters, auto&& candidate) {
  const Adapter* best = nullptr;
  for (const auto& a : adapters) {
    if (!wol_adapter_filter(a) || !candidate(a)) continue;
    // With >= a later adapter replaces an equally ranked one, so the last of equals in the list
    // wins.
    if (best == nullptr || rank(a) >= rank(*best)) best = &a;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::optional<protocol::Ipv4Octets> parse_ipv4(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return from_u32(ntohl(a.s_addr));
}

sockaddr_in endpoint(std::uint32_t addr, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(addr);
  return sa;
}

// Sends one datagram out of the interface `if_index` (broadcasts otherwise follow the routing
// table, which may name another interface or none).
bool send_via(int fd, unsigned if_index, std::span<const std::uint8_t> data, const sockaddr_in& to,
              std::string& error) {
  iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
  // The buffer is accessed as a cmsghdr and must be aligned like one; CMSG_SPACE includes the
  // padding after the header and the data.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr_in*>(&to);
  msg.msg_namelen = sizeof to;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // msg_control and msg_controllen must be set before this, because CMSG_FIRSTHDR finds the header
  // through them and gives null if the length is too small.
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  info.ipi_ifindex = static_cast<int>(if_index);
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
  if (::sendmsg(fd, &msg, 0) == static_cast<ssize_t>(data.size())) return true;
  error = std::system_category().message(errno);
  return false;
}

}  // namespace

// Makes two passes over one interface list. Hardware addresses stand in AF_PACKET entries apart
// from the IPv4 ones, so they are first collected by interface name. An interface with two IPv4
// addresses yields two adapters, one without a six-byte hardware address yields none, and a failed
// listing gives an empty result.
std::vector<Adapter> list_ipv4_adapters(const NetPaths& paths) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);

  std::map<std::string, protocol::MacAddress> macs;
  for (auto* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
    if (ll->sll_halen != 6) continue;
    protocol::MacAddress mac{};
    std::copy_n(ll->sll_addr, 6, mac.begin());
    macs[i->ifa_name] = mac;
  }
  auto gateways = interfaces_with_gateway(paths.proc_net_route);

  std::vector<Adapter> out;
  for (auto* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || i->ifa_netmask == nullptr)
      continue;
    auto mac = macs.find(i->ifa_name);
    if (mac == macs.end()) continue;
    const auto dir = paths.sys_class_net / i->ifa_name;
    Adapter a;
    a.name = i->ifa_name;
    a.ip = from_u32(ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr));
    a.prefix =
        prefix_of(ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr));
    a.mac = mac->second;
    a.has_gateway = gateways.contains(a.name);
    a.up = is_up(i->ifa_flags, dir);
    a.kind = kind_of(dir);
    a.if_index = ::if_nametoindex(i->ifa_name);
    out.push_back(std::move(a));
  }
  return out;
}

// Prefixes above 30 leave no room for a broadcast address. The skip words match anywhere in the
// lower-cased name, so "docker0" and "br-1a2b" are dropped while "eth0" stays.
bool wol_adapter_filter(const Adapter& a) {
  if (!a.up || !protocol::is_private_ipv4(a.ip) || a.prefix < 8 || a.prefix > 30) return false;
  const std::string name = ascii_lower(a.name);
  return std::none_of(kSkipWords.begin(), kSkipWords.end(),
                      [&](std::string_view w) { return name.find(w) != std::string::npos; });
}

std::optional<Adapter> select_adapter(std::span<const Adapter> adapters,
                                      const std::optional<WolTarget>& target) {
  if (target) {
    const std::uint32_t net = with_host_bits(to_u32(target->ip), target->prefix);
    return preferred(adapters, [&](const Adapter& a) {
      return a.prefix == target->prefix && with_host_bits(to_u32(a.ip), a.prefix) == net;
    });
  }
  return preferred(adapters, [](const Adapter& a) {
    bool zero = std::all_of(a.mac.begin(), a.mac.end(), [](std::uint8_t b) { return b == 0; });
    // The two low bits of the first byte mark multicast and locally administered addresses, so
    // 02:... is refused and 00:... can pass. With a target this test is not made.
    return !zero && (a.mac[0] & 0x03) == 0;
  });
}

// Six 0xFF bytes followed by the address sixteen times make 6 + 16 * 6 = 102 bytes. Copy i starts
// at 6 + i * 6, so the last one fills bytes 96 to 101.
std::array<std::uint8_t, 102> magic_packet(const protocol::MacAddress& mac) {
  std::array<std::uint8_t, 102> p{};
  std::fill_n(p.begin(), 6, 0xFF);
  for (std::size_t i = 0; i < 16; ++i)
    std::copy(mac.begin(), mac.end(), p.begin() + 6 + i * 6);
  return p;
}

// "sent" means that the system accepted at least one datagram, not that a computer woke up. ip and
// prefix belong together: one without the other is answered "failed" before the adapters are
// listed.
std::string wake_on_lan(std::string_view mac_text, const std::optional<std::string>& ip,
                        std::optional<std::uint8_t> prefix, const NetPaths& paths) {
  auto mac = protocol::parse_mac(mac_text);
  if (!mac) return "bad_mac";
  std::optional<WolTarget> target;
  if (ip) {
    auto addr = parse_ipv4(*ip);
    if (!prefix || !addr || *prefix < 8 || *prefix > 30) return "failed";
    target = WolTarget{*addr, *prefix};
  } else if (prefix) {
    return "failed";
  }
  auto adapters = list_ipv4_adapters(paths);
  auto chosen = select_adapter(adapters, target);
  if (!chosen) return "no_network";

  auto fail = [](std::string_view why) {
    log::event(log::Level::Warn, kTarget, {}, "Wake-on-LAN send failed: {}", why);
    return std::string("failed");
  };
  platform::Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return fail(std::system_category().message(errno));
  // Binding to the adapter's address gives the datagrams a source in that network; port 0 lets the
  // system pick a free one.
  const auto local = endpoint(to_u32(chosen->ip), 0);
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
    return fail(std::system_category().message(errno));
  int on = 1;
  // Without this option the kernel refuses to send to a broadcast address.
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
    return fail(std::system_category().message(errno));

  const auto packet = magic_packet(*mac);
  std::string error;
  bool sent = false;
  // Tries the network's own broadcast address and then 255.255.255.255. send_via stands left of
  // ||, so the second send happens even if the first succeeded; one success is enough, and an
  // error from the other is then dropped.
  for (std::uint32_t to : {with_host_bits(to_u32(chosen->ip), chosen->prefix), 0xFFFFFFFFu})
    sent = send_via(sock.get(), chosen->if_index, packet, endpoint(to, 9), error) || sent;
  return sent ? "sent" : fail(error);
}

// Makes the same choice as wake_on_lan without a target, so the reported hardware address has
// passed select_adapter's test. nullopt means no adapter qualified.
std::optional<protocol::NetInfo> local_network(const NetPaths& paths) {
  auto adapters = list_ipv4_adapters(paths);
  auto chosen = select_adapter(adapters, std::nullopt);
  if (!chosen) return std::nullopt;
  const auto& o = chosen->ip;
  return protocol::NetInfo{protocol::format_mac(chosen->mac),
                           fmt::format("{}.{}.{}.{}", o[0], o[1], o[2], o[3]), chosen->prefix};
}

}  // namespace velmora::device

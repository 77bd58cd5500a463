// Wake-on-LAN: choosing a network adapter, sending the magic packet out of it, and describing the
// agent's own local network. Every call surveys the adapters afresh; all calls block briefly.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/records.hpp"
#include "protocol/text.hpp"

namespace velmora::device {

enum class AdapterKind { Ethernet, WiFi, Other };

// One IPv4 address of one network adapter.
struct Adapter {
  std::string name;  // the interface name
  protocol::Ipv4Octets ip{};
  protocol::MacAddress mac{};
  bool has_gateway = false;
  bool up = false;
  AdapterKind kind = AdapterKind::Other;
  std::uint8_t prefix = 0;
  unsigned if_index = 0;
};

// Where the adapter survey reads the kernel's descriptions of interfaces and routes.
struct NetPaths {
  std::filesystem::path sys_class_net = "/sys/class/net";
  std::filesystem::path proc_net_route = "/proc/net/route";
};

struct WolTarget {
  protocol::Ipv4Octets ip{};
  std::uint8_t prefix = 0;
};

// Every IPv4 address of every interface with a 6-byte hardware address, in the system's order.
std::vector<Adapter> list_ipv4_adapters(const NetPaths& paths = {});

// Up, private address, prefix 8..30, and no virtual, tunnel or bridge word in its name.
bool wol_adapter_filter(const Adapter& adapter);

// The preferred usable adapter on the target's network, or, without a target, the preferred
// usable adapter with a universally administered unicast address. Gateway first, then Ethernet
// over Wi-Fi over other; on a tie the later one wins.
std::optional<Adapter> select_adapter(std::span<const Adapter> adapters,
                                      const std::optional<WolTarget>& target);

// Six 0xFF bytes, then the hardware address sixteen times.
std::array<std::uint8_t, 102> magic_packet(const protocol::MacAddress& mac);

// Sends the magic packet to the chosen adapter's broadcast address and to 255.255.255.255, port
// 9. Answers "sent", "failed", "bad_mac" or "no_network".
std::string wake_on_lan(std::string_view mac, const std::optional<std::string>& ip,
                        std::optional<std::uint8_t> prefix, const NetPaths& paths = {});

// The adapter chosen without a target, as a status record.
std::optional<protocol::NetInfo> local_network(const NetPaths& paths = {});

}  // namespace velmora::device

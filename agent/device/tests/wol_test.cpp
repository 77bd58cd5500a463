#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/device/wol.hpp"
#include "platform/testing/files.hpp"

namespace velmora::device {
namespace {

Adapter adapter(std::string name, protocol::Ipv4Octets ip, std::uint8_t prefix,
                AdapterKind kind = AdapterKind::Ethernet, bool gateway = false,
                protocol::MacAddress mac = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}) {
  Adapter a;
  a.name = std::move(name);
  a.ip = ip;
  a.prefix = prefix;
  a.kind = kind;
  a.has_gateway = gateway;
  a.mac = mac;
  a.up = true;
  return a;
}

TEST(WakeOnLan, AdapterFilter) {
  struct Case {
    Adapter a;
    bool usable;
  };
  Adapter down = adapter("eth0", {192, 168, 1, 5}, 24);
  down.up = false;
  for (const auto& c : std::initializer_list<Case>{
           {adapter("eth0", {192, 168, 1, 5}, 24), true},
           {adapter("enp3s0", {10, 1, 2, 3}, 8), true},
           {adapter("wlan0", {172, 16, 0, 9}, 30), true},
           {down, false},
           {adapter("eth0", {8, 8, 8, 8}, 24), false},
           {adapter("eth0", {192, 168, 1, 5}, 31), false},
           {adapter("eth0", {192, 168, 1, 5}, 32), false},
           {adapter("eth0", {10, 0, 0, 5}, 7), false},
           {adapter("VMware Network Adapter", {192, 168, 1, 5}, 24), false},
           {adapter("TAP-Windows", {192, 168, 1, 5}, 24), false},
           {adapter("My Tap Adapter", {192, 168, 1, 5}, 24), false},
           {adapter("veth12ab", {192, 168, 1, 5}, 24), false},
           {adapter("virbr0", {192, 168, 122, 1}, 24), false},
           {adapter("br-5f3a", {172, 18, 0, 1}, 16), false},
           {adapter("docker0", {172, 17, 0, 1}, 16), false},
       }) {
    EXPECT_EQ(wol_adapter_filter(c.a), c.usable) << c.a.name << " /" << int(c.a.prefix);
  }
}

TEST(WakeOnLan, SelectionPrefersGatewayThenKindThenTheLaterOne) {
  const WolTarget target{{192, 168, 1, 20}, 24};
  // Only adapters on the target's network and prefix count.
  std::vector<Adapter> other{adapter("eth0", {192, 168, 2, 5}, 24)};
  EXPECT_FALSE(select_adapter(other, target));
  std::vector<Adapter> wider{adapter("eth0", {192, 168, 1, 5}, 23)};
  EXPECT_FALSE(select_adapter(wider, target));

  std::vector<Adapter> two{adapter("wlan0", {192, 168, 1, 7}, 24, AdapterKind::WiFi, true),
                           adapter("eth0", {192, 168, 1, 5}, 24, AdapterKind::Ethernet, false)};
  EXPECT_EQ(select_adapter(two, target)->name, "wlan0");
  std::vector<Adapter> equal{adapter("eth0", {192, 168, 1, 5}, 24, AdapterKind::Ethernet, true),
                             adapter("eth1", {192, 168, 1, 6}, 24, AdapterKind::Ethernet, true)};
  EXPECT_EQ(select_adapter(equal, target)->name, "eth1");
  std::vector<Adapter> kinds{adapter("eth0", {192, 168, 1, 5}, 24, AdapterKind::Ethernet),
                             adapter("wlan0", {192, 168, 1, 6}, 24, AdapterKind::WiFi)};
  EXPECT_EQ(select_adapter(kinds, target)->name, "eth0");

  // Without a target, locally administered and all-zero hardware addresses are passed over.
  std::vector<Adapter> local{
      adapter("eth0", {192, 168, 1, 5}, 24, AdapterKind::Ethernet, true, {0x02, 0, 0, 0, 0, 1}),
      adapter("eth1", {192, 168, 1, 6}, 24, AdapterKind::Ethernet, false, {0, 0, 0, 0, 0, 0})};
  EXPECT_FALSE(select_adapter(local, std::nullopt));
  local.push_back(adapter("eth2", {10, 0, 0, 2}, 8));
  EXPECT_EQ(select_adapter(local, std::nullopt)->name, "eth2");
}

TEST(WakeOnLan, MagicPacketAndArgumentChecks) {
  auto p = magic_packet({1, 2, 3, 4, 5, 6});
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(p[i], 0xFF);
  for (int r = 0; r < 16; ++r)
    for (int i = 0; i < 6; ++i)
      EXPECT_EQ(p[6 + r * 6 + i], i + 1);

  EXPECT_EQ(wake_on_lan("00:1a:2b:3c:4d:5", "192.168.1.20", 24), "bad_mac");
  EXPECT_EQ(wake_on_lan("00:1a:2b:3c:4d:5e", "192.168.1.20", std::nullopt), "failed");
  EXPECT_EQ(wake_on_lan("00:1a:2b:3c:4d:5e", std::nullopt, 24), "failed");
  EXPECT_EQ(wake_on_lan("00:1a:2b:3c:4d:5e", "192.168.1.20", 7), "failed");
  EXPECT_EQ(wake_on_lan("00:1a:2b:3c:4d:5e", "192.168.1.20", 31), "failed");
  EXPECT_EQ(wake_on_lan("00:1a:2b:3c:4d:5e", "fe80::1", 24), "failed");
}

// Two throw-away network namespaces joined by a veth pair; removed with the fixture.
class Namespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    const std::string id = std::to_string(::getpid());
    a_ = "vwolA" + id;
    b_ = "vwolB" + id;
    const std::string ia = "wla" + id, ib = "wlb" + id;
    if (!sh("ip netns add " + a_) || !sh("ip netns add " + b_))
      GTEST_SKIP() << "cannot create network namespaces here";
    ASSERT_TRUE(
        sh("ip link add " + ia + " netns " + a_ + " type veth peer name " + ib + " netns " + b_));
    ASSERT_TRUE(sh("ip -n " + a_ + " addr add 192.168.77.1/24 dev " + ia));
    // veth pairs get locally administered addresses; the local-network survey wants a real one.
    ASSERT_TRUE(sh("ip -n " + a_ + " link set " + ia + " address 00:1a:2b:00:77:01"));
    ASSERT_TRUE(sh("ip -n " + b_ + " addr add 192.168.77.2/24 dev " + ib));
    ASSERT_TRUE(sh("ip -n " + a_ + " link set " + ia + " up"));
    ASSERT_TRUE(sh("ip -n " + b_ + " link set " + ib + " up"));
    ASSERT_TRUE(sh("ip -n " + a_ + " link set lo up"));
  }
  void TearDown() override {
    if (!a_.empty()) sh("ip netns del " + a_ + " 2>/dev/null");
    if (!b_.empty()) sh("ip netns del " + b_ + " 2>/dev/null");
  }
  static bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

  // Runs `body` in a child that has entered namespace `ns`; its text comes back through a pipe.
  // `ready` is written before the body's result when the body calls it.
  template <class F>
  pid_t in_namespace(const std::string& ns, int out_fd, F body) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(2);
    std::string text = body();
    (void)!::write(out_fd, text.data(), text.size());
    ::_exit(0);
  }

  std::string a_, b_;
};

std::string read_some(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return {};
  char buf[256];
  auto n = ::read(fd, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

TEST_F(Namespaces, BothMagicPacketsReachTheTargetsNetwork) {
  int listen_pipe[2], wake_pipe[2];
  ASSERT_EQ(::pipe(listen_pipe), 0);
  ASSERT_EQ(::pipe(wake_pipe), 0);

  pid_t listener = in_namespace(b_, listen_pipe[1], [&]() -> std::string {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(9);
    if (::bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return "bind failed";
    (void)!::write(listen_pipe[1], "R", 1);
    const auto want = magic_packet({0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e});
    int good = 0;
    for (int i = 0; i < 2; ++i) {
      pollfd p{s, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      std::uint8_t buf[200];
      auto n = ::recv(s, buf, sizeof buf, 0);
      if (n == 102 && std::equal(want.begin(), want.end(), buf)) ++good;
    }
    return std::to_string(good);
  });
  ASSERT_EQ(read_some(listen_pipe[0], 5000), "R");

  testing::TempDir sys;
  pid_t waker = in_namespace(a_, wake_pipe[1], [&]() -> std::string {
    // A sysfs mounted inside the namespace describes its own interfaces.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("sysfs", sys.path().c_str(), "sysfs", 0, nullptr) != 0)
      return "mount failed";
    NetPaths paths{sys.path() / "class/net", "/proc/net/route"};
    auto net = local_network(paths);
    std::string local = net ? net->mac + "@" + net->ip + "/" + std::to_string(net->prefix) : "none";
    return wake_on_lan("00-1A-2B-3C-4D-5E", "192.168.77.20", 24, paths) + " " + local + " " +
           wake_on_lan("00-1A-2B-3C-4D-5E", "192.168.78.20", 24, paths);
  });
  EXPECT_EQ(read_some(wake_pipe[0], 10000), "sent 00:1a:2b:00:77:01@192.168.77.1/24 no_network");
  EXPECT_EQ(read_some(listen_pipe[0], 12000), "2");
  ::waitpid(waker, nullptr, 0);
  ::waitpid(listener, nullptr, 0);
  for (int fd : {listen_pipe[0], listen_pipe[1], wake_pipe[0], wake_pipe[1]})
    ::close(fd);
}

}  // namespace
}  // namespace velmora::device

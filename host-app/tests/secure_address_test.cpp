// The velmora executable against a plain server on an address of another computer: nothing that
// carries the device secret is sent there. The "other computer" is an address on the loopback
// interface of a network namespace of the test's own, so no packet leaves it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/testing/files.hpp"
#include "platform/testing/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kAddress = "198.51.100.7";

// Listens on the address, records the first bytes of every connection and ends once its parent
// (the agent, which the shell became) is gone.
constexpr const char* kListener = R"(
import os, select, socket, sys
record = sys.argv[1]
s = socket.socket()
s.bind((sys.argv[2], 0))
s.listen(16)
parent = os.getppid()
with open(record + ".port.tmp", "w") as f:
    f.write(str(s.getsockname()[1]))
os.rename(record + ".port.tmp", record + ".port")
while os.getppid() == parent:
    if select.select([s], [], [], 0.2)[0]:
        c, _ = s.accept()
        c.settimeout(2)
        try:
            data = c.recv(4096)
        except OSError:
            data = b""
        with open(record, "ab") as f:
            f.write(b"connection: " + data.split(b"\r\n")[0] + b"\n")
        c.close()
)";

// Inside a new network namespace: loopback up with the address on it, the listener, then the
// agent in place of the shell.
constexpr const char* kScript = R"(
ip link set lo up && ip addr add "$5/32" dev lo || exit 90
python3 -c "$1" "$2" "$5" &
while [ ! -s "$2.port" ]; do sleep 0.05; done
exec "$3" --server "ws://$5:$(cat "$2.port")/ws/agent" --config "$4"
)";

std::string log_text(const fs::path& folder) {
  std::string all;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().filename().string().starts_with("velmora-host.log."))
      all += velmora::testing::read_file(e.path());
  return all;
}

TEST(SecureAddresses, PlainServerOnAnotherComputerGetsNoRequest) {
  if (std::system("unshare --map-root-user --net true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no network namespaces here";
  velmora::testing::TempDir dir;
  const fs::path logs = dir.path() / "logs";
  const fs::path record = dir.path() / "requests";
  velmora::testing::Process agent(
      {"/usr/bin/unshare", "--map-root-user", "--net", "/bin/sh", "-c", kScript, "sh", kListener,
       record.string(), VELMORA_BINARY, (dir.path() / "cfg" / "agent.json").string(),
       std::string(kAddress)},
      {"HOME=" + dir.path().string(), "VELMORA_LOG_DIR=" + logs.string(),
       "XDG_RUNTIME_DIR=" + (dir.path() / "run").string(), "PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
  ASSERT_TRUE(agent.running());

  // The first upload cycle comes 5 s after the start; it refuses the address and says so once.
  const std::string refused = "WARN agent::logship: log and crash report upload is off: http://" +
                              std::string(kAddress) + ":";
  std::string text;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until && text.find(refused) == std::string::npos &&
       agent.alive();
       std::this_thread::sleep_for(100ms))
    text = log_text(logs);
  ASSERT_TRUE(fs::exists(fs::path(record.string() + ".port"))) << "the listener never listened";
  EXPECT_NE(text.find(refused), std::string::npos) << text;
  EXPECT_NE(text.find("/api/agent/logs is plain http to another computer\n"), std::string::npos);
  EXPECT_NE(text.find("plain ws:// is allowed only to a loopback host"), std::string::npos);

  ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
  auto ended = agent.wait_for(20s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, 0);
  EXPECT_FALSE(fs::exists(record)) << velmora::testing::read_file(record);
}

}  // namespace

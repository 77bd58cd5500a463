#include "agent/audio/tests/pulse_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <sstream>
#include <thread>

#include <fmt/format.h>

namespace velmora::audio::testing {

using namespace std::chrono_literals;

Result<Child> spawn(const std::vector<std::string>& argv) {
  Child child(argv);
  if (child.pid() < 0) return fail("cannot start {}", argv[0]);
  return child;
}

Result<std::string> run(const std::vector<std::string>& argv) {
  auto r = velmora::testing::run(argv);
  if (r.status == 127) return fail("cannot start {}", argv[0]);
  if (r.status < 0) return fail("{} did not end", argv[0]);
  if (r.status != 0) return fail("{} failed: {}", argv[0], r.out);
  return r.out;
}

Status first_output(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe failed");
  const pid_t pid = velmora::testing::detail::spawn(argv, {}, -1, fds[1]);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return fail("cannot start {}", argv[0]);
  }
  pollfd p{fds[0], POLLIN, 0};
  const bool got = ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  ::close(fds[0]);
  velmora::testing::detail::terminate(pid);
  if (!got) return fail("{} gave nothing within {} ms", argv[0], limit.count());
  return {};
}

void use_runtime_dir(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  ::unsetenv("PULSE_SERVER");
}

Result<std::unique_ptr<PulseServer>> PulseServer::start(const std::filesystem::path& runtime_dir,
                                                        std::vector<NullSink> sinks) {
  use_runtime_dir(runtime_dir);
  std::vector<std::string> argv{"pulseaudio", "-n", "--daemonize=yes", "--exit-idle-time=-1"};
  for (const auto& s : sinks)
    argv.push_back(fmt::format("--load=module-null-sink sink_name={} format={} rate={} channels={}",
                               s.name, s.format, s.rate, s.channels));
  argv.push_back("--load=module-native-protocol-unix");
  if (auto started = run(argv); !started)
    return std::unexpected(started.error().context("cannot start pulseaudio"));
  std::unique_ptr<PulseServer> server(new PulseServer());
  server->dir_ = runtime_dir;
  server->running_ = true;
  for (const auto& s : sinks) {
    auto child = spawn({"pacat", "--playback", "--latency-msec=20", "-d", s.name, "/dev/zero"});
    if (!child) return std::unexpected(child.error());
    server->keep_awake_.push_back(std::move(*child));
  }
  // Ready once every player is connected.
  const auto end = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    auto inputs = run({"pactl", "list", "short", "sink-inputs"});
    if (!inputs) return std::unexpected(inputs.error());
    if (static_cast<std::size_t>(std::count(inputs->begin(), inputs->end(), '\n')) >= sinks.size())
      break;
    if (std::chrono::steady_clock::now() >= end) return fail("the silent players did not connect");
    std::this_thread::sleep_for(10ms);
  }
  // A null sink picks up a lower latency only at its next wake-up, up to 2 s later: wait until
  // each monitor delivers, so later recordings get their first chunk at once.
  for (const auto& s : sinks)
    if (auto flowing = first_output({"parec", "--latency-msec=20", "-d", s.name + ".monitor"}, 5s);
        !flowing)
      return std::unexpected(flowing.error());
  return server;
}

PulseServer::~PulseServer() {
  exit();
}

void PulseServer::exit() {
  if (!running_) return;
  running_ = false;
  keep_awake_.clear();
  (void)run({"pactl", "exit"});
  // The daemon leaves when its clients are gone; its socket then disappears.
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (std::filesystem::exists(dir_ / "pulse" / "pid") && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
}

Status PulseServer::set_default_sink(const std::string& name) {
  auto r = run({"pactl", "set-default-sink", name});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<Child> PulseServer::play(const std::filesystem::path& wav, const std::string& sink) {
  return spawn({"paplay", "-d", sink, wav.string()});
}

Status PulseServer::play_to_end(const std::filesystem::path& wav, const std::string& sink,
                                std::chrono::milliseconds limit) {
  // paplay reports on its standard error only.
  auto r = velmora::testing::run(
      {"sh", "-c", "exec paplay -d \"$0\" \"$1\" 2>&1", sink, wav.string()}, {}, {}, limit);
  if (r.status == 0) return {};
  if (r.status < 0) return fail("paplay did not end within {} ms", limit.count());
  return fail("paplay failed ({}): {}", r.status, r.out);
}

Status PulseServer::move_recordings(const std::string& source) {
  auto list = run({"pactl", "list", "short", "source-outputs"});
  if (!list) return std::unexpected(list.error());
  std::istringstream lines(*list);
  for (std::string line; std::getline(lines, line);) {
    const std::string id = line.substr(0, line.find('\t'));
    if (id.empty()) continue;
    if (auto moved = run({"pactl", "move-source-output", id, source}); !moved)
      return std::unexpected(moved.error());
  }
  return {};
}

void write_tone_wav(const std::filesystem::path& path, double hz, double amplitude, double seconds,
                    std::uint32_t rate, std::uint32_t channels) {
  const auto frames = static_cast<std::uint32_t>(seconds * rate);
  const std::uint32_t data_bytes = frames * channels * 2;
  std::string out;
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
      out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto u16 = [&](std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
  };
  out += "RIFF";
  u32(36 + data_bytes);
  out += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(static_cast<std::uint16_t>(channels));
  u32(rate);
  u32(rate * channels * 2);
  u16(static_cast<std::uint16_t>(channels * 2));
  u16(16);
  out += "data";
  u32(data_bytes);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const double v = amplitude * std::sin(2.0 * std::numbers::pi * hz * i / rate);
    const auto s = static_cast<std::int16_t>(std::lround(v * 32767.0));
    for (std::uint32_t c = 0; c < channels; ++c)
      u16(static_cast<std::uint16_t>(s));
  }
  velmora::testing::write_file(path, out);
}

}  // namespace velmora::audio::testing

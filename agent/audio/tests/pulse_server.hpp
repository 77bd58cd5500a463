// Test support: a private PulseAudio server with null sinks, its tools, and tone files.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/testing/child.hpp"
#include "platform/testing/files.hpp"

namespace velmora::audio::testing {

struct NullSink {
  std::string name;
  std::string format;  // "float32le", "s16le"
  std::uint32_t rate;
  std::uint32_t channels;
};

// A child process ended (SIGTERM, then SIGKILL) when released.
using velmora::testing::Child;

// Starts a program from PATH with the process environment.
Result<Child> spawn(const std::vector<std::string>& argv);
// Runs a program, bounded to 10 s, and returns its standard output; fails on a non-zero exit.
Result<std::string> run(const std::vector<std::string>& argv);

// Starts a program and waits at most `limit` for the first byte of its standard output.
Status first_output(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// Points this process and its children at the runtime folder `dir` (XDG_RUNTIME_DIR).
void use_runtime_dir(const std::filesystem::path& dir);

// A sound server of this test alone, in its own runtime folder (mode 0700). The first sink is
// the default. A silent player keeps each sink running so the first chunk arrives promptly.
class PulseServer {
 public:
  // Starts the server in `runtime_dir` (made when missing) and makes it this process's server.
  static Result<std::unique_ptr<PulseServer>> start(const std::filesystem::path& runtime_dir,
                                                    std::vector<NullSink> sinks);
  ~PulseServer();  // `pactl exit`

  Status set_default_sink(const std::string& name);
  // Plays a WAV file to a sink and returns the player.
  Result<Child> play(const std::filesystem::path& wav, const std::string& sink);
  // Plays a WAV file to a sink to its end: the player returns once the server has played all of
  // it. Fails with what the player printed when it could not.
  Status play_to_end(const std::filesystem::path& wav, const std::string& sink,
                     std::chrono::milliseconds limit);
  // Moves every recording stream to `source`.
  Status move_recordings(const std::string& source);
  // Stops the server now (the destructor then does nothing).
  void exit();

 private:
  PulseServer() = default;
  std::filesystem::path dir_;
  std::vector<Child> keep_awake_;
  bool running_ = false;
};

// A 16-bit PCM WAV file with a sine tone of `hz` at `amplitude` (0..1) on every channel.
void write_tone_wav(const std::filesystem::path& path, double hz, double amplitude, double seconds,
                    std::uint32_t rate, std::uint32_t channels);

}  // namespace velmora::audio::testing

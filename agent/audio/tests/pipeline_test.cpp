// The whole pipeline against a private PulseAudio server: tones in, Opus out, decoded back.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "agent/audio/audio.hpp"
#include "agent/audio/tests/pulse_server.hpp"
#include "agent/audio/tests/sound_check.hpp"
#include "platform/testing/log_recorder.hpp"

namespace velmora::audio {
namespace {

using namespace std::chrono_literals;
using testing::PacketLog;
using testing::PulseServer;
using velmora::testing::LogRecorder;

std::shared_ptr<std::atomic<bool>> switch_on() {
  return std::make_shared<std::atomic<bool>>(true);
}

class AudioPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override { (void)LogRecorder::get().take(); }

  // A server with a 48 kHz float stereo sink "main" (the default) and a 44.1 kHz s16 mono
  // sink "small".
  std::unique_ptr<PulseServer> start_server() {
    auto server = PulseServer::start(
        dir_.path() / "run", {{"main", "float32le", 48000, 2}, {"small", "s16le", 44100, 1}});
    EXPECT_TRUE(server) << server.error().full();
    return server ? std::move(*server) : nullptr;
  }

  // A pipeline capturing the default sink, once its stream runs.
  std::optional<AudioPipeline> start_capture(PacketLog& log) {
    auto pipeline = session_audio_pipeline(true, switch_on(), log.sink());
    EXPECT_TRUE(pipeline) << pipeline.error().full();
    if (!pipeline) return std::nullopt;
    if (!LogRecorder::get().wait_for("system audio capture started", 3000ms)) {
      ADD_FAILURE() << "capture did not start";
      return std::nullopt;
    }
    return std::move(*pipeline);
  }

  // Plays 2 s of 440 Hz to `sink` and returns every packet from the pipeline's first to just
  // past the tone's end: a decoder that joins the stream later gets the band energies of its
  // first frames wrong, up to five times too loud.
  std::vector<OpusPacket> capture_tone(PulseServer& server, PacketLog& log,
                                       const std::string& sink) {
    const auto wav = dir_.path() / "tone.wav";
    testing::write_tone_wav(wav, 440, 0.5, 2.0, 44100, 2);
    auto played = server.play_to_end(wav, sink, 20s);
    EXPECT_TRUE(played) << played.error().full();
    // The monitor hands the last of it on a few chunks later.
    EXPECT_TRUE(log.wait_for(log.size() + 25, 10s));
    return log.take();
  }

  velmora::testing::TempDir dir_{"velmora-audio"};
};

TEST_F(AudioPipelineTest, TestToneIs440HzEvery20msAndFollowsTheSwitch) {
  auto active = switch_on();
  PacketLog log;
  const auto t0 = std::chrono::steady_clock::now();
  auto pipeline = session_audio_pipeline(false, active, log.sink());
  ASSERT_TRUE(pipeline) << pipeline.error().full();
  ASSERT_TRUE(log.wait_for(1, 10s));
  // The first chunk is made at once: the first packet comes without a 20 ms wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  ASSERT_TRUE(log.wait_for(50, 3000ms));
  EXPECT_TRUE(testing::has_thread("audio-test"));
  EXPECT_TRUE(testing::has_thread("audio-encode"));
  EXPECT_FALSE(testing::has_thread("audio-capture"));
  auto packets = log.take();
  for (const auto& p : packets)
    EXPECT_EQ(p.frames, 1u);
  auto hz = testing::pitch_hz(testing::decode_left(packets));
  ASSERT_TRUE(hz);
  EXPECT_NEAR(*hz, 440.0, 1.0);

  // Off: the sound is discarded; on again: packets flow.
  active->store(false);
  std::this_thread::sleep_for(60ms);
  log.take();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log.size(), 0u);
  active->store(true);
  EXPECT_TRUE(log.wait_for(5, 10s));

  // Stopping ends the threads promptly; nothing comes after.
  const auto s0 = std::chrono::steady_clock::now();
  pipeline->stop();
  { auto gone = std::move(*pipeline); }
  EXPECT_LT(std::chrono::steady_clock::now() - s0, 1s);
  EXPECT_FALSE(testing::has_thread("audio-test"));
  EXPECT_FALSE(testing::has_thread("audio-encode"));
  log.take();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(log.size(), 0u);
}

TEST_F(AudioPipelineTest, CapturesTheDefaultSinkOfEitherFormat) {
  auto server = start_server();
  ASSERT_TRUE(server);
  struct Case {
    const char* sink;
    const char* logged;
  };
  for (const Case c :
       {Case{"main", "2 ch, 48000 Hz, float32le"}, Case{"small", "1 ch, 44100 Hz, s16le"}}) {
    SCOPED_TRACE(c.sink);
    ASSERT_TRUE(server->set_default_sink(c.sink));
    (void)LogRecorder::get().take();
    PacketLog log;
    auto pipeline = start_capture(log);
    ASSERT_TRUE(pipeline);
    EXPECT_TRUE(
        LogRecorder::get().saw(std::string("audio loopback device Null Output: ") + c.logged))
        << ::testing::PrintToString(LogRecorder::get().take());
    EXPECT_TRUE(testing::has_thread("audio-capture"));
    EXPECT_TRUE(testing::has_thread("audio-encode"));
    // Chunks arrive promptly (the sink is kept running).
    ASSERT_TRUE(log.wait_for(5, 10s));
    auto hz = testing::pitch_hz(testing::decode_left(capture_tone(*server, log, c.sink)));
    ASSERT_TRUE(hz);
    EXPECT_NEAR(*hz, 440.0, 2.0);
  }
}

TEST_F(AudioPipelineTest, MovedStreamKeepsCapturing) {
  auto server = start_server();
  ASSERT_TRUE(server);
  PacketLog log;
  auto pipeline = start_capture(log);
  ASSERT_TRUE(pipeline);
  ASSERT_TRUE(server->move_recordings("small.monitor"));
  EXPECT_TRUE(LogRecorder::get().wait_for(
      "DEBUG agent::audio_capture::imp: system audio capture: stream moved to small.monitor",
      2000ms));
  // The stream goes on from the other sink, without a restart.
  auto hz = testing::pitch_hz(testing::decode_left(capture_tone(*server, log, "small")));
  ASSERT_TRUE(hz);
  EXPECT_NEAR(*hz, 440.0, 2.0);
  EXPECT_FALSE(LogRecorder::get().saw("system audio capture stopped"));
}

TEST_F(AudioPipelineTest, MissingServerIsRetriedUntilItComesAndAfterItGoes) {
  // No server in this runtime folder yet.
  testing::use_runtime_dir(dir_.path() / "run");
  PacketLog log;
  auto pipeline = session_audio_pipeline(true, switch_on(), log.sink());
  ASSERT_TRUE(pipeline) << "a missing sound server does not stop the session's audio";
  ASSERT_TRUE(LogRecorder::get().wait_for(
      "WARN agent::audio: system audio unavailable: cannot connect to the sound server: ", 2000ms));
  EXPECT_EQ(log.size(), 0u);

  // The server appears: within the 3 s retry wait capture starts.
  auto server = start_server();
  ASSERT_TRUE(server);
  ASSERT_TRUE(LogRecorder::get().wait_for("system audio capture started", 4500ms));
  ASSERT_TRUE(log.wait_for(5, 10s));

  // The server goes: the stream's end is reported and capture tries again.
  server->exit();
  EXPECT_TRUE(LogRecorder::get().wait_for("system audio capture stopped: ", 3000ms));
  EXPECT_TRUE(LogRecorder::get().wait_for("; restarting", 100ms));
  (void)LogRecorder::get().take();
  EXPECT_TRUE(LogRecorder::get().wait_for("system audio unavailable: ", 4500ms));
}

TEST_F(AudioPipelineTest, UnansweringServerIsBoundedAndReleaseCutsTheWait) {
  // A socket where the server's should be that takes connections and never answers.
  const auto run = dir_.path() / "run";
  testing::use_runtime_dir(run);
  std::filesystem::create_directories(run / "pulse");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (run / "pulse" / "native").string();
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::copy(path.begin(), path.end(), addr.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);

  PacketLog log;
  {
    auto pipeline = session_audio_pipeline(true, switch_on(), log.sink());
    ASSERT_TRUE(pipeline);
    EXPECT_TRUE(LogRecorder::get().wait_for(
        "system audio unavailable: cannot connect to the sound server: timed out", 6500ms));
  }
  auto pipeline = session_audio_pipeline(true, switch_on(), log.sink());
  ASSERT_TRUE(pipeline);
  std::this_thread::sleep_for(300ms);  // inside the wait for the server
  const auto t0 = std::chrono::steady_clock::now();
  { auto gone = std::move(*pipeline); }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_FALSE(LogRecorder::get().saw("stopped"));  // ending is not a failure to report
  ::close(fd);
}

TEST_F(AudioPipelineTest, ServerWithoutOutputDeviceIsRetried) {
  auto server = PulseServer::start(dir_.path() / "run", {});
  ASSERT_TRUE(server) << server.error().full();
  PacketLog log;
  auto pipeline = session_audio_pipeline(true, switch_on(), log.sink());
  ASSERT_TRUE(pipeline);
  ASSERT_TRUE(LogRecorder::get().wait_for(
      "WARN agent::audio: system audio unavailable: no output device", 2000ms));
  (void)LogRecorder::get().take();
  // Tried again after 3 s.
  EXPECT_FALSE(LogRecorder::get().wait_for("system audio unavailable", 2500ms));
  EXPECT_TRUE(LogRecorder::get().wait_for("system audio unavailable: no output device", 1500ms));
}

TEST_F(AudioPipelineTest, LongSilenceFromTheSinkIsThinned) {
  auto server = start_server();
  ASSERT_TRUE(server);
  PacketLog log;
  auto pipeline = start_capture(log);
  ASSERT_TRUE(pipeline);
  // The sink plays exact zeros: after 400 frames sent one by one, one packet stands for 25.
  ASSERT_TRUE(log.wait_for(403, 20000ms));  // 9.5 s of sound, with room for a loaded machine
  auto packets = log.take();
  for (std::size_t i = 0; i < 400; ++i)
    ASSERT_EQ(packets[i].frames, 1u) << i;
  for (std::size_t i = 400; i < packets.size(); ++i)
    EXPECT_EQ(packets[i].frames, 25u) << i;
}

}  // namespace
}  // namespace velmora::audio

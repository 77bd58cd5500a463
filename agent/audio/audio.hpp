// A session's sound: system audio (or a test tone) encoded as 48 kHz stereo Opus in 20 ms frames.
//
// The pipeline runs two threads: "audio-capture" records the default output's monitor through
// PulseAudio ("audio-test" makes a 440 Hz tone instead), and "audio-encode" turns the PCM into
// Opus packets and hands them to the session's sink. Long digital silence is thinned out to one
// packet per 500 ms, each packet saying how many 20 ms frames of time it stands for.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/error.hpp"

namespace velmora::audio {

// The encoded stream: what the session's audio track announces.
inline constexpr std::uint32_t kOutputRate = 48000;
inline constexpr std::uint32_t kOutputChannels = 2;
inline constexpr std::int32_t kOpusBitrate = 96000;
// One 20 ms frame: samples per channel.
inline constexpr std::uint32_t kFrameSamples = 960;
// Room the session gives the packet queue; a sink that finds it full drops the packet.
inline constexpr std::size_t kPacketQueueCapacity = 50;

struct OpusPacket {
  std::vector<std::uint8_t> data;
  // 20 ms frames of time this packet stands for: 1 plus the silent frames skipped before it.
  std::uint32_t frames = 1;

  // Samples per channel at 48 kHz this packet stands for (the RTP timestamp step).
  std::uint32_t samples() const noexcept { return frames * kFrameSamples; }
};

// Receives every packet on the "audio-encode" thread. It must not wait: offer the packet to a
// bounded queue and drop it when the queue is full or closed.
using PacketSink = std::function<void(OpusPacket&&)>;

// The session's audio switch: while false the encoder discards sound and resets its counters.
using AudioSwitch = std::shared_ptr<const std::atomic<bool>>;

// The loss the viewer's receiver reports give for the audio stream, which sizes the encoder's
// in-band FEC. Reports come from the connection's thread; the encoder reads on "audio-encode".
class ReceiverLoss {
 public:
  // One report block's fraction lost (0..1): the estimate follows a rise at once and a fall
  // slowly (an eighth of the way per report).
  void report(double fraction_lost) noexcept;
  // The loss the encoder expects, in percent: the estimate rounded up, at least
  // kMinExpectedLoss so that FEC stays coded before the first report and on a clean path.
  int expected_percent() const noexcept;

 private:
  std::atomic<double> estimate_{0.0};
};
inline constexpr int kMinExpectedLoss = 2;

// A running pipeline. Releasing it stops both threads and waits for them (a few milliseconds).
class AudioPipeline {
 public:
  AudioPipeline(AudioPipeline&&) noexcept;
  AudioPipeline& operator=(AudioPipeline&&) noexcept;
  ~AudioPipeline();

  // Sets the stop flag without waiting; the threads end on their own shortly after.
  void stop() noexcept;

  struct State;

 private:
  explicit AudioPipeline(std::unique_ptr<State> state);
  friend Result<AudioPipeline> session_audio_pipeline(bool, AudioSwitch, PacketSink,
                                                      std::shared_ptr<const ReceiverLoss>);

  std::unique_ptr<State> state_;
};

// Starts the pipeline: system sound when `capture`, else the test tone. Fails (leaving nothing
// running) when the Opus encoder cannot be made or a thread cannot be started. Sound that cannot
// be captured is not a failure here: the capture thread logs it and tries again every 3 s.
// The encoder expects the loss `loss` reports (kMinExpectedLoss without it).
Result<AudioPipeline> session_audio_pipeline(bool capture, AudioSwitch active, PacketSink sink,
                                             std::shared_ptr<const ReceiverLoss> loss = {});

}  // namespace velmora::audio

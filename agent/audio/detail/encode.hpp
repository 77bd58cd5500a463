// The encode thread's work: PCM of any layout and rate to 48 kHz stereo 20 ms Opus packets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "agent/audio/audio.hpp"
#include "agent/audio/detail/chunk.hpp"
#include "base/error.hpp"

struct OpusEncoder;
struct soxr;

namespace velmora::audio::detail {

// Frames the resampler takes at a time.
inline constexpr std::size_t kResampleChunkFrames = 1024;
// Silent frames sent as usual before thinning starts, and the packet spacing after it.
inline constexpr std::uint32_t kSilentFramesSent = 400;
inline constexpr std::uint32_t kSilentPacketFrames = 25;

// Appends the first two channels of whole frames (one channel is doubled; 0 counts as 1).
void append_stereo(std::span<const float> samples, std::uint32_t channels, std::vector<float>& out);

class Encoder {
 public:
  // The Opus encoder: 48 kHz stereo, general audio, 96 kbit/s, in-band FEC on, expecting the
  // loss `loss` reports before each packet (kMinExpectedLoss without it).
  static Result<Encoder> create(std::shared_ptr<const ReceiverLoss> loss = {});

  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) noexcept;
  ~Encoder();

  // Takes one chunk and hands every finished packet to `sink`.
  void push(const AudioChunk& chunk, const PacketSink& sink);
  // Forgets buffered sound and the silence counters (the audio switch is off).
  void reset() noexcept;

  // Stereo frames waiting for the resampler.
  std::size_t pending_resample_frames() const noexcept { return resample_in_.size() / 2; }
  // Whether the encoder codes in-band forward error correction.
  bool inband_fec() const noexcept;
  // The packet loss in percent the encoder codes its FEC for.
  int expected_loss() const noexcept;
  // The input rate of the current resampler, if there is one.
  std::optional<std::uint32_t> resampler_rate() const noexcept;

 private:
  struct OpusDeleter {
    void operator()(OpusEncoder* e) const noexcept;
  };
  struct SoxrDeleter {
    void operator()(soxr* r) const noexcept;
  };
  Encoder(std::unique_ptr<OpusEncoder, OpusDeleter> opus, std::shared_ptr<const ReceiverLoss> loss);
  void follow_loss() noexcept;
  void resample(std::span<const float> stereo, std::uint32_t rate);
  void encode_ready(const PacketSink& sink);

  std::unique_ptr<OpusEncoder, OpusDeleter> opus_;
  std::shared_ptr<const ReceiverLoss> loss_;
  int loss_percent_ = 0;  // what the Opus encoder was last set to
  std::unique_ptr<soxr, SoxrDeleter> resampler_;
  std::uint32_t resampler_rate_ = 0;
  std::vector<float> stereo_;       // the current chunk as stereo
  std::vector<float> resample_in_;  // interleaved stereo at the source rate
  std::vector<float> resampled_;    // one resampler call's output
  std::vector<float> out_;          // interleaved stereo at 48 kHz
  std::array<unsigned char, 4000> packet_{};
  std::uint32_t silent_run_ = 0;
  std::uint32_t frames_pending_ = 0;
};

}  // namespace velmora::audio::detail

/*
 * Turns captured chunks of varying rate and layout into Opus packets. Encoder::push brings the
 * samples to stereo, takes them through soxr unless they already have the output rate, and
 * collects them in out_, from which encode_ready cuts whole frames and hands packets to the sink.
 * Remainders wait in resample_in_ and out_ for the next push. ReceiverLoss is the part built for
 * sharing between threads: reports change an atomic estimate, which the encoder reads before each
 * packet to tune its error correction.
 */
#include "agent/audio/detail/encode.hpp"

#include <opus/opus.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>

#include "platform/log.hpp"

namespace velmora::audio {

void ReceiverLoss::report(double fraction_lost) noexcept {
  const double f = std::clamp(fraction_lost, 0.0, 1.0);
  double old = estimate_.load(std::memory_order_relaxed);
  // A failed exchange refreshes old, and the new value is worked out again from it. Reports of 0.1
  // and then 0.0 leave 0.1 - 0.1 / 8 = 0.0875, which expected_percent rounds up to 9.
  while (!estimate_.compare_exchange_weak(old, f >= old ? f : old + (f - old) / 8,
                                          std::memory_order_relaxed)) {
  }
}

int ReceiverLoss::expected_percent() const noexcept {
  // The small subtraction keeps rounding noise from adding a whole percent: 0.07 * 100 comes out
  // just above 7 and would otherwise become 8.
  const int percent =
      static_cast<int>(std::ceil(estimate_.load(std::memory_order_relaxed) * 100 - 1e-9));
  return std::clamp(percent, kMinExpectedLoss, 100);
}

namespace detail {

namespace {

constexpr std::size_t kFrameValues = kFrameSamples * kOutputChannels;  // 1920

// Only exact zeros count, so even the faintest noise is treated as sound.
bool silent(std::span<const float> frame) {
  return std::all_of(frame.begin(), frame.end(), [](float s) { return s == 0.0f; });
}

}  // namespace

void append_stereo(std::span<const float> samples, std::uint32_t channels,
                   std::vector<float>& out) {
  const std::size_t ch = channels == 0 ? 1 : channels;
  const std::size_t frames = samples.size() / ch;
  out.reserve(out.size() + frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const float left = samples[i * ch];
    out.push_back(left);
    out.push_back(ch >= 2 ? samples[i * ch + 1] : left);
  }
}

void Encoder::OpusDeleter::operator()(OpusEncoder* e) const noexcept {
  opus_encoder_destroy(e);
}
void Encoder::SoxrDeleter::operator()(soxr* r) const noexcept {
  soxr_delete(r);
}

Encoder::Encoder(std::unique_ptr<OpusEncoder, OpusDeleter> opus,
                 std::shared_ptr<const ReceiverLoss> loss)
    : opus_(std::move(opus)), loss_(std::move(loss)) {}
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;
Encoder::~Encoder() = default;

Result<Encoder> Encoder::create(std::shared_ptr<const ReceiverLoss> loss) {
  int err = OPUS_OK;
  std::unique_ptr<OpusEncoder, OpusDeleter> opus(
      opus_encoder_create(kOutputRate, kOutputChannels, OPUS_APPLICATION_AUDIO, &err));
  if (err < 0 || !opus) return fail("opus_encoder_create failed: {}", opus_strerror(err));
  if (int rc = opus_encoder_ctl(opus.get(), OPUS_SET_BITRATE(kOpusBitrate)); rc < 0)
    return fail("opus_encoder_ctl(OPUS_SET_BITRATE) failed: {}", opus_strerror(rc));
  // The answer announces useinbandfec=1.
  if (int rc = opus_encoder_ctl(opus.get(), OPUS_SET_INBAND_FEC(1)); rc < 0)
    return fail("opus_encoder_ctl(OPUS_SET_INBAND_FEC) failed: {}", opus_strerror(rc));
  Encoder out(std::move(opus), std::move(loss));
  // Gives Opus a loss figure before the first packet, even when there is no ReceiverLoss.
  out.follow_loss();
  return out;
}

// FEC is coded only for an expected loss above zero; the Opus encoder may then code the low band
// with SILK (hybrid mode), whose redundant copy rides in the next packet.
void Encoder::follow_loss() noexcept {
  const int percent = loss_ ? loss_->expected_percent() : kMinExpectedLoss;
  if (percent == loss_percent_) return;
  if (int rc = opus_encoder_ctl(opus_.get(), OPUS_SET_PACKET_LOSS_PERC(percent)); rc < 0) {
    log::warn(kTarget, "opus_encoder_ctl(OPUS_SET_PACKET_LOSS_PERC) failed: {}", opus_strerror(rc));
    // loss_percent_ keeps its old value, so the next packet tries again.
    return;
  }
  loss_percent_ = percent;
}

int Encoder::expected_loss() const noexcept {
  opus_int32 percent = -1;
  return opus_encoder_ctl(opus_.get(), OPUS_GET_PACKET_LOSS_PERC(&percent)) == OPUS_OK ? percent
                                                                                       : -1;
}

bool Encoder::inband_fec() const noexcept {
  opus_int32 on = 0;
  return opus_encoder_ctl(opus_.get(), OPUS_GET_INBAND_FEC(&on)) == OPUS_OK && on != 0;
}

std::optional<std::uint32_t> Encoder::resampler_rate() const noexcept {
  // resampler_rate_ can be left over from a resampler that is gone, so the pointer decides.
  if (!resampler_) return std::nullopt;
  return resampler_rate_;
}

// Drops the buffered samples and the silence counts; the Opus encoder and the resampler live on
// with their own state.
void Encoder::reset() noexcept {
  resample_in_.clear();
  out_.clear();
  silent_run_ = 0;
  frames_pending_ = 0;
}

void Encoder::push(const AudioChunk& chunk, const PacketSink& sink) {
  stereo_.clear();
  append_stereo(chunk.samples, chunk.channels, stereo_);
  if (chunk.rate == kOutputRate)
    out_.insert(out_.end(), stereo_.begin(), stereo_.end());
  else
    resample(stereo_, chunk.rate);
  encode_ready(sink);
}

void Encoder::resample(std::span<const float> stereo, std::uint32_t rate) {
  // One resampler is kept, for the last rate that came through here. A new rate needs a new
  // filter, and input still waiting at the old rate cannot be fed to it.
  if (!resampler_ || resampler_rate_ != rate) {
    resampler_.reset();
    resample_in_.clear();
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t err = nullptr;
    soxr_t made = soxr_create(rate, kOutputRate, kOutputChannels, &err, &io, &quality, nullptr);
    if (err || !made) {
      if (made) soxr_delete(made);
      log::warn(kTarget, "cannot resample {} Hz audio: {}", rate, err ? err : "no resampler");
      // resampler_ is empty now, so this chunk is lost and the next one tries to create it again.
      return;
    }
    resampler_.reset(made);
    resampler_rate_ = rate;
  }
  resample_in_.insert(resample_in_.end(), stereo.begin(), stereo.end());

  constexpr std::size_t chunk_values = kResampleChunkFrames * kOutputChannels;
  // Room for one chunk's output at the lowest sensible source rate, with slack for the filter.
  const std::size_t out_frames = kResampleChunkFrames * kOutputRate / std::max(rate, 1u) + 256;
  // At 44100 Hz, 1024 * 48000 / 44100 gives 1114, and 256 more makes 1370 frames, or 2740 floats.
  resampled_.resize(out_frames * kOutputChannels);
  std::size_t taken = 0;
  while (resample_in_.size() - taken >= chunk_values) {
    const float* in = resample_in_.data() + taken;
    // Counted before processing, so a chunk that fails is erased below instead of being tried
    // again on the next push.
    taken += chunk_values;
    std::size_t in_left = kResampleChunkFrames;
    bool failed = false;
    while (in_left > 0) {
      std::size_t used = 0;
      std::size_t made = 0;
      if (soxr_error_t err = soxr_process(resampler_.get(), in, in_left, &used, resampled_.data(),
                                          out_frames, &made)) {
        log::warn(kTarget, "resample failed: {}", err);
        failed = true;
        break;
      }
      out_.insert(out_.end(), resampled_.begin(),
                  resampled_.begin() + static_cast<std::ptrdiff_t>(made * kOutputChannels));
      // Without progress on either side this loop would never end.
      if (used == 0 && made == 0) break;
      in += used * kOutputChannels;
      in_left -= used;
    }
    if (failed) break;
  }
  resample_in_.erase(resample_in_.begin(),
                     resample_in_.begin() + static_cast<std::ptrdiff_t>(taken));
}

void Encoder::encode_ready(const PacketSink& sink) {
  std::size_t done = 0;
  while (out_.size() - done >= kFrameValues) {
    const std::span<const float> frame(out_.data() + done, kFrameValues);
    done += kFrameValues;
    if (silent(frame)) {
      // Stops at the maximum, since wrapping to zero would end the thinning.
      if (silent_run_ < UINT32_MAX) ++silent_run_;
    } else {
      silent_run_ = 0;
    }
    ++frames_pending_;
    // With the 400 and 25 that the tests expect, silent frames 1 to 400 each make a packet, frames
    // 401 to 424 are only counted, and frame 425 is encoded with a count of 25. A frame with sound
    // has just zeroed silent_run_, so it never waits.
    if (silent_run_ > kSilentFramesSent && frames_pending_ < kSilentPacketFrames) continue;

    follow_loss();
    const opus_int32 n = opus_encode_float(opus_.get(), frame.data(), kFrameSamples, packet_.data(),
                                           static_cast<opus_int32>(packet_.size()));
    const std::uint32_t frames = std::exchange(frames_pending_, 0);
    if (n < 0) {
      log::warn(kTarget, "opus encode failed: {}", opus_strerror(n));
      continue;
    }
    sink(OpusPacket{{packet_.begin(), packet_.begin() + n}, frames});
  }
  // Less than one frame is left, and it becomes the start of the next push's first frame.
  out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(done));
}

}  // namespace detail
}  // namespace velmora::audio

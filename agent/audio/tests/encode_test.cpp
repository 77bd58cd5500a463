// The encode stage on its own: layouts, rates, silence thinning and the sound that comes out.
#include <gtest/gtest.h>

#include <opus/opus.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iostream>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

#include "agent/audio/detail/chunk.hpp"
#include "agent/audio/detail/encode.hpp"
#include "agent/audio/tests/sound_check.hpp"

namespace velmora::audio {
namespace {

using detail::AudioChunk;
using detail::Encoder;
using testing::PacketLog;

AudioChunk tone(std::uint32_t rate, std::uint32_t channels, std::size_t frames, double hz = 440,
                std::size_t start = 0) {
  AudioChunk c{{}, channels, rate};
  for (std::size_t i = 0; i < frames; ++i) {
    const auto v =
        static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * hz * (start + i) / rate));
    for (std::uint32_t ch = 0; ch < channels; ++ch)
      c.samples.push_back(v);
  }
  return c;
}

AudioChunk silence(std::size_t frames) {
  return AudioChunk{std::vector<float>(frames * 2, 0.0f), 2, 48000};
}

TEST(AudioStereo, KeepsTheFirstTwoChannelsOfWholeFrames) {
  struct Case {
    const char* what;
    std::vector<float> in;
    std::uint32_t channels;
    std::vector<float> out;
  };
  const std::vector<Case> cases = {
      {"mono is doubled", {1, 2, 3}, 1, {1, 1, 2, 2, 3, 3}},
      {"stereo stays", {1, 2, 3, 4}, 2, {1, 2, 3, 4}},
      {"six channels keep two", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 6, {1, 2, 7, 8}},
      {"no channel count counts as one", {5, 6}, 0, {5, 5, 6, 6}},
      {"a partial last frame is dropped", {1, 2, 3, 4, 5}, 2, {1, 2, 3, 4}},
      {"nothing gives nothing", {}, 2, {}},
  };
  for (const auto& c : cases) {
    std::vector<float> out;
    detail::append_stereo(c.in, c.channels, out);
    EXPECT_EQ(out, c.out) << c.what;
  }
}

TEST(AudioEncoder, ResamplesOtherRatesAndBypasses48k) {
  auto enc = Encoder::create();
  ASSERT_TRUE(enc) << enc.error().full();
  PacketLog log;

  // 48 kHz stereo: exactly one packet per 960 frames, no resampler.
  enc->push(tone(48000, 2, 960 * 5), log.sink());
  EXPECT_EQ(log.take().size(), 5u);
  EXPECT_FALSE(enc->resampler_rate());

  // 44.1 kHz mono: a resampler for 44100, input held until a full 1024-frame chunk.
  enc->push(tone(44100, 1, 500), log.sink());
  EXPECT_EQ(enc->resampler_rate(), 44100u);
  EXPECT_EQ(enc->pending_resample_frames(), 500u);

  // Back to 48 kHz and again 44.1 kHz: the resampler and its pending input stay.
  enc->push(tone(48000, 2, 960), log.sink());
  EXPECT_EQ(enc->resampler_rate(), 44100u);
  EXPECT_EQ(enc->pending_resample_frames(), 500u);
  enc->push(tone(44100, 1, 600), log.sink());
  EXPECT_EQ(enc->pending_resample_frames(), 500u + 600u - 1024u);

  // Another rate: a new resampler, the pending 44.1 kHz input forgotten.
  enc->push(tone(32000, 2, 300), log.sink());
  EXPECT_EQ(enc->resampler_rate(), 32000u);
  EXPECT_EQ(enc->pending_resample_frames(), 300u);

  // An impossible rate is refused for that chunk; the next good chunk goes on.
  enc->push(tone(0, 2, 300), log.sink());
  EXPECT_FALSE(enc->resampler_rate());
  enc->push(tone(32000, 2, 300), log.sink());
  EXPECT_EQ(enc->resampler_rate(), 32000u);
}

TEST(AudioEncoder, CodesInBandFecAsTheAnswerAnnounces) {
  auto enc = Encoder::create();
  ASSERT_TRUE(enc) << enc.error().full();
  EXPECT_TRUE(enc->inband_fec());
}

// Receiver reports set the loss the FEC is coded for: a rise at once, a fall by an eighth per
// report, never below the floor.
TEST(AudioEncoder, ReceiverReportsSetTheExpectedLoss) {
  struct Case {
    std::vector<double> reports;
    int percent;
  };
  const Case cases[] = {
      {{}, kMinExpectedLoss}, {{0.0, 0.0}, kMinExpectedLoss}, {{25 / 256.0}, 10},
      {{0.1, 0.0}, 9},        {{0.3, 0.3, 0.05}, 27},         {{0.05, 0.3}, 30},
      {{1.0}, 100},
  };
  for (const auto& c : cases) {
    auto loss = std::make_shared<ReceiverLoss>();
    for (double f : c.reports)
      loss->report(f);
    EXPECT_EQ(loss->expected_percent(), c.percent) << ::testing::PrintToString(c.reports);
  }

  EXPECT_EQ(Encoder::create()->expected_loss(), kMinExpectedLoss);
  auto loss = std::make_shared<ReceiverLoss>();
  auto enc = Encoder::create(loss);
  ASSERT_TRUE(enc) << enc.error().full();
  EXPECT_EQ(enc->expected_loss(), kMinExpectedLoss);
  PacketLog log;
  loss->report(0.2);
  enc->push(tone(48000, 2, kFrameSamples), log.sink());
  EXPECT_EQ(enc->expected_loss(), 20);
  loss->report(0.0);
  enc->push(tone(48000, 2, kFrameSamples, 440, kFrameSamples), log.sink());
  EXPECT_EQ(enc->expected_loss(), 18);
  EXPECT_EQ(log.size(), 2u);
}

// A speech-like sound (a gliding tone, its level rising and falling four times a second): what
// Opus's voice detector takes as activity, for which it codes the FEC copy.
std::vector<AudioChunk> gliding_tone(std::size_t frames) {
  std::vector<AudioChunk> out;
  for (std::size_t f = 0; f < frames; ++f) {
    AudioChunk c{{}, 2, 48000};
    for (std::size_t i = 0; i < kFrameSamples; ++i) {
      const double t = static_cast<double>(f * kFrameSamples + i) / 48000;
      const double pitch = 200 + 100 * std::sin(2 * std::numbers::pi * 3 * t);
      const auto v = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * pitch * t) *
                                        (0.55 + 0.45 * std::sin(2 * std::numbers::pi * 4 * t)));
      c.samples.push_back(v);
      c.samples.push_back(v);
    }
    out.push_back(std::move(c));
  }
  return out;
}

// The signal-to-noise ratio in dB of `got` against `want`.
double snr_db(const std::vector<float>& want, const std::vector<float>& got) {
  double signal = 0, noise = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    signal += want[i] * want[i];
    noise += (want[i] - got[i]) * (want[i] - got[i]);
  }
  return 10 * std::log10(signal / std::max(noise, 1e-12));
}

// A packet lost on a path whose receiver reports say 10 % is decoded from the FEC copy in the
// packet after it, close to what the packet itself gives; concealment alone is far off.
TEST(AudioEncoder, ALostPacketComesBackFromTheNextPacketsFec) {
  auto loss = std::make_shared<ReceiverLoss>();
  loss->report(0.1);
  auto enc = Encoder::create(loss);
  ASSERT_TRUE(enc) << enc.error().full();
  PacketLog log;
  for (const auto& chunk : gliding_tone(150))
    enc->push(chunk, log.sink());
  const auto packets = log.take();
  ASSERT_EQ(packets.size(), 150u);

  struct Decoder {
    OpusDecoder* d;
    Decoder() : d(opus_decoder_create(48000, 2, nullptr)) {}
    ~Decoder() { opus_decoder_destroy(d); }
    std::vector<float> decode(const OpusPacket* p, bool fec) {
      std::vector<float> pcm(kFrameSamples * 2);
      const int n = opus_decode_float(d, p ? p->data.data() : nullptr,
                                      p ? static_cast<opus_int32>(p->data.size()) : 0, pcm.data(),
                                      kFrameSamples, fec ? 1 : 0);
      EXPECT_EQ(n, static_cast<int>(kFrameSamples));
      return pcm;
    }
  };
  for (std::size_t lost : {60u, 100u, 140u}) {
    Decoder whole, fec, concealed;
    for (std::size_t i = 0; i < lost; ++i) {
      whole.decode(&packets[i], false);
      fec.decode(&packets[i], false);
      concealed.decode(&packets[i], false);
    }
    const auto want = whole.decode(&packets[lost], false);
    const double from_fec = snr_db(want, fec.decode(&packets[lost + 1], true));
    const double from_concealment = snr_db(want, concealed.decode(nullptr, false));
    EXPECT_GT(from_fec, 8.0) << "packet " << lost;
    EXPECT_GT(from_fec, from_concealment + 6.0) << "packet " << lost;
    std::cout << "packet " << lost << ": FEC " << from_fec << " dB, concealment "
              << from_concealment << " dB\n";
  }
}

TEST(AudioEncoder, ResampledToneKeepsItsPitch) {
  struct Case {
    std::uint32_t rate;
    std::uint32_t channels;
  };
  for (const Case c : {Case{44100, 1}, Case{32000, 2}, Case{48000, 6}, Case{96000, 2}}) {
    auto enc = Encoder::create();
    ASSERT_TRUE(enc);
    PacketLog log;
    const std::size_t piece = c.rate / 50;  // 20 ms pieces, as a capture stream delivers them
    for (std::size_t at = 0; at < c.rate; at += piece)
      enc->push(tone(c.rate, c.channels, piece, 440, at), log.sink());
    const auto packets = log.take();
    // One second of sound, less what the resampler still holds.
    EXPECT_GE(packets.size(), 45u) << c.rate;
    EXPECT_LE(packets.size(), 50u) << c.rate;
    auto hz = testing::pitch_hz(testing::decode_left(packets));
    ASSERT_TRUE(hz) << c.rate;
    EXPECT_NEAR(*hz, 440.0, 2.0) << c.rate << " Hz, " << c.channels << " ch";
  }
}

TEST(AudioEncoder, LongSilenceIsThinnedToOnePacketIn25) {
  auto enc = Encoder::create();
  ASSERT_TRUE(enc);
  PacketLog log;
  // 10 s of exact silence in 20 ms chunks.
  for (int i = 0; i < 500; ++i)
    enc->push(silence(960), log.sink());
  auto packets = log.take();
  ASSERT_EQ(packets.size(), 404u);
  for (std::size_t i = 0; i < 400; ++i)
    ASSERT_EQ(packets[i].frames, 1u) << i;
  for (std::size_t i = 400; i < 404; ++i)
    EXPECT_EQ(packets[i].frames, 25u) << i;
  EXPECT_EQ(packets[403].samples(), 25u * 960u);

  // 7 more silent frames are held back; the sound after them carries their time.
  for (int i = 0; i < 7; ++i)
    enc->push(silence(960), log.sink());
  EXPECT_EQ(log.size(), 0u);
  enc->push(tone(48000, 2, 960), log.sink());
  packets = log.take();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].frames, 8u);

  // Sound resets the run: the next 400 silent frames are sent one by one again.
  for (int i = 0; i < 400; ++i)
    enc->push(silence(960), log.sink());
  EXPECT_EQ(log.take().size(), 400u);
  enc->push(silence(960), log.sink());
  EXPECT_EQ(log.size(), 0u);

  // The switch going off forgets the counters and what is buffered.
  enc->push(silence(500), log.sink());
  enc->reset();
  enc->push(silence(960), log.sink());
  packets = log.take();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].frames, 1u);
}

TEST(AudioRing, DropsTheOldestWhenFull) {
  detail::ChunkRing ring;
  for (std::uint32_t i = 0; i < detail::ChunkRing::kCapacity + 3; ++i)
    ring.push(AudioChunk{{}, 2, i});
  EXPECT_EQ(ring.dropped(), 3u);
  for (std::uint32_t i = 3; i < detail::ChunkRing::kCapacity + 3; ++i) {
    auto c = ring.pop();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->rate, i);
  }
  EXPECT_FALSE(ring.pop());
}

TEST(AudioRing, ProducerAndConsumerAtOnceLoseOnlyWhatIsCountedAsDropped) {
  detail::ChunkRing ring;
  constexpr std::uint32_t kChunks = 20000;
  std::atomic<bool> done{false};
  std::uint64_t taken = 0;
  std::uint32_t last = 0;
  bool ordered = true;
  std::thread consumer([&] {
    for (;;) {
      auto c = ring.pop();
      if (!c) {
        if (done.load()) break;
        std::this_thread::yield();
        continue;
      }
      if (taken > 0 && c->rate <= last) ordered = false;
      last = c->rate;
      ++taken;
    }
  });
  for (std::uint32_t i = 1; i <= kChunks; ++i)
    ring.push(AudioChunk{std::vector<float>(4, 0.5f), 2, i});
  done.store(true);
  consumer.join();
  EXPECT_EQ(taken + ring.dropped(), kChunks);
  EXPECT_TRUE(ordered);
}

}  // namespace
}  // namespace velmora::audio

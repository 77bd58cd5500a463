/*
 * Runs a session's sound on two threads joined by a ChunkRing: one fills it from system capture or
 * a generated tone, the other empties it through the Encoder into the sink. session_audio_pipeline
 * builds the encoder first, then a State that both threads reach by raw pointer, and starts the
 * threads last. They share its stop flag, which ends both loops, and ~State joins them before its
 * members go away. The switch decides whether the encode thread encodes a chunk or discards it.
 */
#include <pthread.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "agent/audio/audio.hpp"
#include "agent/audio/detail/capture.hpp"
#include "agent/audio/detail/chunk.hpp"
#include "agent/audio/detail/encode.hpp"
#include "agent/audio/detail/stop_flag.hpp"
#include "platform/log.hpp"

namespace velmora::audio {

using namespace std::chrono_literals;
using detail::AudioChunk;
using detail::ChunkRing;
using detail::StopFlag;

namespace {

constexpr auto kRestartWait = 3s;
constexpr auto kRestartPoll = 200ms;
constexpr auto kEmptyRingSleep = 5ms;
// Must match the length of one tone chunk: kFrameSamples at kOutputRate, 960 / 48000 s = 20 ms.
constexpr auto kToneChunk = 20ms;
constexpr double kToneHz = 440.0;
constexpr float kToneAmplitude = 0.2f;

// Named by the starting thread, so that the name is there when the pipeline is.
void name_thread(std::thread& t, const char* name) {
  pthread_setname_np(t.native_handle(), name);
}

void run_audio_capture(StopFlag& stop, ChunkRing& ring) {
  while (!stop.is_set()) {
    // The restart queue of this attempt: why the stream ended, read under the stop flag's lock.
    std::optional<std::string> ended;
    auto capture = detail::start_loopback_capture(
        ring, [&](std::string why) { stop.notify([&] { ended = std::move(why); }); },
        [&] { return stop.is_set(); });
    if (capture) {
      log::info(detail::kTarget, "system audio capture started");
      while (!stop.is_set()) {
        stop.wait_until(StopFlag::SteadyClock::now() + kRestartPoll,
                        [&] { return ended.has_value(); });
        std::optional<std::string> why;
        // notify serves here to take the reason under the same lock the callback writes it under.
        stop.notify([&] { why = std::exchange(ended, std::nullopt); });
        if (why) {
          log::warn(detail::kTarget, "system audio capture stopped: {}; restarting", *why);
          break;
        }
      }
      capture->reset();
    } else if (!stop.is_set()) {
      // A start given up because of the stop gets no warning.
      log::warn(detail::kTarget, "system audio unavailable: {:#}", capture.error());
    }
    stop.sleep_for(kRestartWait);
  }
}

void audio_test_tone(StopFlag& stop, ChunkRing& ring) {
  constexpr double step = 2.0 * std::numbers::pi * kToneHz / kOutputRate;
  double phase = 0.0;
  auto deadline = StopFlag::SteadyClock::now();
  while (!stop.is_set()) {
    AudioChunk chunk;
    chunk.channels = kOutputChannels;
    chunk.rate = kOutputRate;
    chunk.samples.reserve(kFrameSamples * kOutputChannels);
    for (std::uint32_t i = 0; i < kFrameSamples; ++i) {
      const float v = static_cast<float>(std::sin(phase)) * kToneAmplitude;
      chunk.samples.push_back(v);
      chunk.samples.push_back(v);
      // Carried from chunk to chunk so the wave has no jump at the seams, and wrapped so that sin
      // stays accurate on a long run.
      phase = std::fmod(phase + step, 2.0 * std::numbers::pi);
    }
    ring.push(std::move(chunk));
    // Stepping an absolute deadline keeps the time spent making each chunk from adding up as
    // drift.
    deadline += kToneChunk;
    if (stop.sleep_until(deadline)) break;
  }
}

void run_audio_encode(StopFlag& stop, ChunkRing& ring, detail::Encoder& encoder,
                      const AudioSwitch& active, const PacketSink& sink) {
  while (!stop.is_set()) {
    auto chunk = ring.pop();
    if (!chunk) {
      // ChunkRing::push wakes nobody, so an empty ring has to be polled.
      stop.sleep_for(kEmptyRingSleep);
      continue;
    }
    if (!active->load(std::memory_order_acquire)) {
      // Chunks are still taken off the ring while switched off, so switching on starts with fresh
      // sound, not with a backlog.
      encoder.reset();
      continue;
    }
    encoder.push(*chunk, sink);
  }
}

}  // namespace

struct AudioPipeline::State {
  State(detail::Encoder e, AudioSwitch a, PacketSink s)
      : encoder(std::move(e)), active(std::move(a)), sink(std::move(s)) {}
  ~State() {
    stop.set();
    if (pcm.joinable()) pcm.join();
    if (encode.joinable()) encode.join();
  }

  StopFlag stop;
  ChunkRing ring;
  detail::Encoder encoder;
  AudioSwitch active;
  PacketSink sink;
  std::thread pcm;
  std::thread encode;
};

AudioPipeline::AudioPipeline(std::unique_ptr<State> state) : state_(std::move(state)) {}
AudioPipeline::AudioPipeline(AudioPipeline&&) noexcept = default;
// Assigning over a running pipeline destroys its State and so blocks until its threads are joined.
AudioPipeline& AudioPipeline::operator=(AudioPipeline&&) noexcept = default;
AudioPipeline::~AudioPipeline() = default;

void AudioPipeline::stop() noexcept {
  // Only raises the flag; the joins wait for destruction. state_ is null once the pipeline has
  // been moved from.
  if (state_) state_->stop.set();
}

Result<AudioPipeline> session_audio_pipeline(bool capture, AudioSwitch active, PacketSink sink,
                                             std::shared_ptr<const ReceiverLoss> loss) {
  auto encoder = detail::Encoder::create(std::move(loss));
  if (!encoder) return std::unexpected(std::move(encoder.error()));
  auto state = std::make_unique<AudioPipeline::State>(std::move(*encoder), std::move(active),
                                                      std::move(sink));
  // The State stays at this address when the unique_ptr moves into the result, so the threads'
  // pointer remains good.
  AudioPipeline::State* st = state.get();
  const char* pcm_name = capture ? "audio-capture" : "audio-test";
  try {
    if (capture)
      st->pcm = std::thread([st] { run_audio_capture(st->stop, st->ring); });
    else
      st->pcm = std::thread([st] { audio_test_tone(st->stop, st->ring); });
    name_thread(st->pcm, pcm_name);
  } catch (const std::system_error& e) {
    return fail("cannot start the {} thread: {}", pcm_name, e.what());
  }
  try {
    st->encode = std::thread(
        [st] { run_audio_encode(st->stop, st->ring, st->encoder, st->active, st->sink); });
    name_thread(st->encode, "audio-encode");
  } catch (const std::system_error& e) {
    return fail("cannot start the audio-encode thread: {}", e.what());  // State's end stops pcm
  }
  return AudioPipeline(std::move(state));
}

}  // namespace velmora::audio

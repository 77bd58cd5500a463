// PCM between the audio threads: chunks and the ring that carries them.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace velmora::audio::detail {

inline constexpr std::string_view kTarget = "agent::audio";
inline constexpr std::string_view kCaptureTarget = "agent::audio_capture::imp";

// Interleaved samples as they were delivered.
struct AudioChunk {
  std::vector<float> samples;
  std::uint32_t channels = 0;
  std::uint32_t rate = 0;
};

// A lock-free ring of 64 chunks. Pushing never waits: a full ring loses its oldest chunk, which
// the pushing thread takes out itself, so the ring has two takers: each slot carries a sequence
// number that hands it from its writer to one taker and back (a bounded multi-producer,
// multi-consumer queue), and a slot's chunk is only touched by whoever the sequence gave it to.
class ChunkRing {
 public:
  static constexpr std::size_t kCapacity = 64;

  ChunkRing();
  ~ChunkRing();
  ChunkRing(const ChunkRing&) = delete;
  ChunkRing& operator=(const ChunkRing&) = delete;

  void push(AudioChunk chunk);
  // The oldest chunk, or null when the ring is empty.
  std::unique_ptr<AudioChunk> pop();
  // Chunks lost to a full ring so far.
  std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

 private:
  static_assert((kCapacity & (kCapacity - 1)) == 0, "the capacity is a power of two");

  struct Slot {
    // Equal to the write position when the slot is free for it, that plus one once it holds the
    // chunk written there.
    std::atomic<std::size_t> seq;
    AudioChunk* chunk = nullptr;
  };

  bool try_push(AudioChunk* chunk) noexcept;
  AudioChunk* try_pop() noexcept;

  std::array<Slot, kCapacity> slots_;
  alignas(64) std::atomic<std::size_t> write_{0};
  alignas(64) std::atomic<std::size_t> read_{0};
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace velmora::audio::detail

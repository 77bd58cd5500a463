// PCM between the audio threads: chunks and the ring that carries them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/lockfree/queue.hpp>

namespace velmora::audio::detail {

inline constexpr std::string_view kTarget = "agent::audio";
inline constexpr std::string_view kCaptureTarget = "agent::audio_capture::imp";

// Interleaved samples as they were delivered.
struct AudioChunk {
  std::vector<float> samples;
  std::uint32_t channels = 0;
  std::uint32_t rate = 0;
};

// A lock-free ring of 64 chunks. Pushing never waits: a full ring loses its oldest chunk.
class ChunkRing {
 public:
  static constexpr std::size_t kCapacity = 64;

  ChunkRing() = default;
  ~ChunkRing();
  ChunkRing(const ChunkRing&) = delete;
  ChunkRing& operator=(const ChunkRing&) = delete;

  void push(AudioChunk chunk);
  // The oldest chunk, or null when the ring is empty.
  std::unique_ptr<AudioChunk> pop();
  // Chunks lost to a full ring so far.
  std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

 private:
  boost::lockfree::queue<AudioChunk*, boost::lockfree::capacity<kCapacity>> queue_;
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace velmora::audio::detail

/*
 * Passes heap-allocated chunks between threads through a fixed ring without locks. Each slot
 * carries a sequence number that says whose turn it is: equal to a write position it is free, one
 * more and it is filled, and a pop moves it a whole lap on. push and pop wrap the raw try_ calls
 * with ownership, and push makes room by discarding the oldest chunk.
 */
#include "agent/audio/detail/chunk.hpp"

namespace velmora::audio::detail {
namespace {

// Picks the right slot only while the capacity is a power of two.
constexpr std::size_t kMask = ChunkRing::kCapacity - 1;

// How far `seq` is past `pos`, as a signed distance that survives the counters wrapping.
std::ptrdiff_t past(std::size_t seq, std::size_t pos) noexcept {
  return static_cast<std::ptrdiff_t>(seq - pos);
}

}  // namespace

ChunkRing::ChunkRing() {
  for (std::size_t i = 0; i < kCapacity; ++i)
    slots_[i].seq.store(i, std::memory_order_relaxed);
}

ChunkRing::~ChunkRing() {
  while (AudioChunk* left = try_pop())
    delete left;
}

bool ChunkRing::try_push(AudioChunk* chunk) noexcept {
  std::size_t pos = write_.load(std::memory_order_relaxed);
  for (;;) {
    Slot& slot = slots_[pos & kMask];
    const std::ptrdiff_t d = past(slot.seq.load(std::memory_order_acquire), pos);
    if (d == 0) {
      if (write_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        slot.chunk = chunk;
        // Publishes the pointer: once the acquire load in try_pop sees this number, it also sees
        // the chunk.
        slot.seq.store(pos + 1, std::memory_order_release);
        return true;
      }
    } else if (d < 0) {
      return false;  // the slot still holds the chunk of one lap before: full
    } else {
      pos = write_.load(std::memory_order_relaxed);
    }
  }
}

AudioChunk* ChunkRing::try_pop() noexcept {
  std::size_t pos = read_.load(std::memory_order_relaxed);
  for (;;) {
    Slot& slot = slots_[pos & kMask];
    const std::ptrdiff_t d = past(slot.seq.load(std::memory_order_acquire), pos + 1);
    if (d == 0) {
      if (read_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        AudioChunk* chunk = slot.chunk;
        // Were the capacity 8, position 3 would leave 11 here, the number the next lap's writer
        // waits for.
        slot.seq.store(pos + kCapacity, std::memory_order_release);
        return chunk;
      }
    } else if (d < 0) {
      return nullptr;  // nothing written there yet: empty
    } else {
      pos = read_.load(std::memory_order_relaxed);
    }
  }
}

void ChunkRing::push(AudioChunk chunk) {
  auto fresh = std::make_unique<AudioChunk>(std::move(chunk));
  while (!try_push(fresh.get())) {
    // Only a chunk really taken out is counted; after a null the push is simply tried again.
    if (std::unique_ptr<AudioChunk> oldest{try_pop()})
      dropped_.fetch_add(1, std::memory_order_relaxed);
  }
  (void)fresh.release();
}

std::unique_ptr<AudioChunk> ChunkRing::pop() {
  return std::unique_ptr<AudioChunk>(try_pop());
}

}  // namespace velmora::audio::detail

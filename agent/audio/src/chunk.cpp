#include "agent/audio/detail/chunk.hpp"

namespace velmora::audio::detail {

ChunkRing::~ChunkRing() {
  AudioChunk* left = nullptr;
  while (queue_.pop(left))
    delete left;
}

void ChunkRing::push(AudioChunk chunk) {
  auto* fresh = new AudioChunk(std::move(chunk));
  while (!queue_.bounded_push(fresh)) {
    AudioChunk* oldest = nullptr;
    if (queue_.pop(oldest)) {
      delete oldest;
      dropped_.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

std::unique_ptr<AudioChunk> ChunkRing::pop() {
  AudioChunk* chunk = nullptr;
  if (!queue_.pop(chunk)) return nullptr;
  return std::unique_ptr<AudioChunk>(chunk);
}

}  // namespace velmora::audio::detail

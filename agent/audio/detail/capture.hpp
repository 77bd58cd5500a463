// System sound through PulseAudio: the default sink's monitor, recorded as float32le.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/audio/detail/chunk.hpp"
#include "base/error.hpp"

namespace velmora::audio::detail {

// Receives, on PulseAudio's thread and at most once, why a running stream ended.
using RestartSender = std::function<void(std::string)>;

// A running capture stream; releasing it ends the capture and PulseAudio's thread.
class LoopbackCapture {
 public:
  struct Impl;
  explicit LoopbackCapture(std::unique_ptr<Impl> impl);
  ~LoopbackCapture();
  LoopbackCapture(const LoopbackCapture&) = delete;
  LoopbackCapture& operator=(const LoopbackCapture&) = delete;

 private:
  std::unique_ptr<Impl> impl_;
};

// Connects to the sound server, finds the default sink and records its monitor in 20 ms
// fragments at the sink's rate and channels, pushing each delivered piece into `ring`. Each
// step is bounded to 5 s, and starting gives up soon after `stopping` turns true.
Result<std::unique_ptr<LoopbackCapture>> start_loopback_capture(ChunkRing& ring,
                                                                RestartSender restart,
                                                                std::function<bool()> stopping);

}  // namespace velmora::audio::detail

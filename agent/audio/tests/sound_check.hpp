// Test support: collecting packets, decoding them with libopus, reading the pitch back, and
// the process's thread names.
#pragma once

#include <opus/opus.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/audio/audio.hpp"
#include "platform/testing/event_log.hpp"
#include "platform/testing/files.hpp"

namespace velmora::audio::testing {

// Collects the packets a pipeline hands over, from any thread.
class PacketLog {
 public:
  PacketSink sink() {
    return [this](OpusPacket&& p) { packets_.push(std::move(p)); };
  }
  // Waits at most `limit` until `n` packets in all were received; true when they were.
  bool wait_for(std::size_t n, std::chrono::milliseconds limit) {
    return packets_.wait_for_count(n, limit);
  }
  std::vector<OpusPacket> take() { return packets_.take(); }
  std::size_t size() { return packets_.size(); }

 private:
  velmora::testing::EventLog<OpusPacket> packets_;
};

// The left channel of the decoded packets, 48 kHz, each packet giving its 20 ms.
inline std::vector<float> decode_left(const std::vector<OpusPacket>& packets) {
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  std::vector<float> left;
  std::vector<float> pcm(5760 * 2);
  for (const auto& p : packets) {
    const int n = opus_decode_float(dec, p.data.data(), static_cast<opus_int32>(p.data.size()),
                                    pcm.data(), 5760, 0);
    for (int i = 0; i < n; ++i)
      left.push_back(pcm[static_cast<std::size_t>(2 * i)]);
  }
  opus_decoder_destroy(dec);
  return left;
}

// The frequency of the loudest steady stretch: rising zero crossings, interpolated, over the
// samples whose magnitude reaches a tenth of the peak; none when there is no such sound.
inline std::optional<double> pitch_hz(const std::vector<float>& s, double rate = 48000.0) {
  float peak = 0;
  for (float v : s)
    peak = std::max(peak, std::fabs(v));
  if (peak < 0.01f) return std::nullopt;
  // Crossings only inside loud 20 ms windows, so the fade in and out do not count.
  std::vector<double> crossings;
  const std::size_t win = 960;
  for (std::size_t w = 0; w + win <= s.size(); w += win) {
    float wpeak = 0;
    for (std::size_t i = w; i < w + win; ++i)
      wpeak = std::max(wpeak, std::fabs(s[i]));
    if (wpeak < peak * 0.5f) continue;
    for (std::size_t i = std::max<std::size_t>(w, 1); i < w + win; ++i)
      if (s[i - 1] < 0 && s[i] >= 0) crossings.push_back(i - 1 + s[i - 1] / (s[i - 1] - s[i]));
  }
  if (crossings.size() < 20) return std::nullopt;
  // Median spacing between neighbouring crossings in loud stretches.
  std::vector<double> gaps;
  for (std::size_t i = 1; i < crossings.size(); ++i) {
    const double g = crossings[i] - crossings[i - 1];
    if (g < rate / 50) gaps.push_back(g);
  }
  if (gaps.empty()) return std::nullopt;
  std::sort(gaps.begin(), gaps.end());
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = gaps.size() / 4; i < gaps.size() * 3 / 4; ++i, ++n)
    sum += gaps[i];
  return rate / (sum / static_cast<double>(n));
}

// The names of this process's threads.
inline std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name = velmora::testing::read_file(task.path() / "comm");
    while (!name.empty() && name.back() == '\n')
      name.pop_back();
    names.push_back(std::move(name));
  }
  return names;
}

inline bool has_thread(std::string_view name) {
  const auto names = thread_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace velmora::audio::testing

// OpenH264 screen-content encoder of one picture size.
//
// Interface:
//   H264Encoder::open(width, height, rate) -> an encoder (baseline profile, one slice, key
//     frames only when forced), or "frame size must be even, got WxH" / "openh264: ...".
//   set_rate(rate): changes bit rate and frame rate in place (no new key frame).
//   encode(rgba, keyframe) -> the picture's Annex B NAL units (empty when the encoder skipped
//     it), or "encode: ..."; encode_i420 for a picture converted already.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "agent/video/rate.hpp"
#include "base/error.hpp"

class ISVCEncoder;

namespace velmora::video {

class H264Encoder {
 public:
  static Result<H264Encoder> open(std::uint32_t width, std::uint32_t height, Rate rate);
  H264Encoder(H264Encoder&&) noexcept;
  H264Encoder& operator=(H264Encoder&&) noexcept;
  ~H264Encoder();

  Status set_rate(Rate rate);
  Result<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> rgba, bool keyframe);
  // The same for a picture already in I420 (planes Y, U, V tightly packed, one after another).
  Result<std::vector<std::uint8_t>> encode_i420(std::span<const std::uint8_t> i420, bool keyframe);

  Size size() const noexcept { return size_; }
  Rate rate() const noexcept { return rate_; }

 private:
  H264Encoder() = default;
  struct Deleter {
    void operator()(ISVCEncoder* e) const;
  };
  std::unique_ptr<ISVCEncoder, Deleter> encoder_;
  Size size_;
  Rate rate_;
  std::vector<std::uint8_t> i420_;
  std::uint64_t pictures_ = 0;
};

}  // namespace velmora::video

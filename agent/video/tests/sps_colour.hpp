// Test support: the colour description in the VUI of an access unit's sequence parameter set.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <vector>

#include "rtc/h264.hpp"

namespace velmora::video::testing {

struct SpsColour {
  bool signal_type = false;  // video_signal_type_present_flag
  int video_format = 5;
  bool full_range = false;
  bool description = false;  // colour_description_present_flag
  int primaries = 2, transfer = 2, matrix = 2;
  bool operator==(const SpsColour&) const = default;
  friend void PrintTo(const SpsColour& c, std::ostream* os) {
    *os << "signal_type " << c.signal_type << " format " << c.video_format << " full_range "
        << c.full_range << " description " << c.description << " primaries " << c.primaries
        << " transfer " << c.transfer << " matrix " << c.matrix;
  }
};

// MSB-first reader of an RBSP (emulation prevention bytes already removed), with exp-Golomb codes.
class RbspReader {
 public:
  explicit RbspReader(std::vector<std::uint8_t> rbsp) : bytes_(std::move(rbsp)) {}
  std::uint32_t bits(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i)
      v = v << 1 | bit();
    return v;
  }
  std::uint32_t bit() {
    if (pos_ >= bytes_.size() * 8) {
      overrun_ = true;
      return 0;
    }
    const std::uint32_t b = bytes_[pos_ / 8] >> (7 - pos_ % 8) & 1u;
    ++pos_;
    return b;
  }
  std::uint32_t ue() {
    int zeros = 0;
    while (!bit() && !overrun_)
      ++zeros;
    return (1u << zeros) - 1 + bits(zeros);
  }
  std::int32_t se() {
    const std::uint32_t k = ue();
    return k & 1 ? static_cast<std::int32_t>((k + 1) / 2) : -static_cast<std::int32_t>(k / 2);
  }
  bool overrun() const { return overrun_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  bool overrun_ = false;
};

// The SPS NAL unit of an access unit, found through the RTP payloader (which sends SPS and PPS
// together as one STAP-A).
inline std::optional<std::vector<std::uint8_t>> find_sps(std::span<const std::uint8_t> annexb) {
  for (const auto& payload : rtc::h264_payloads(annexb, 1 << 20)) {
    if (payload.empty()) continue;
    if ((payload[0] & 0x1f) == 7) return payload;
    if ((payload[0] & 0x1f) == 24 && payload.size() > 3 && (payload[3] & 0x1f) == 7) {
      const std::size_t n = static_cast<std::size_t>(payload[1] << 8 | payload[2]);
      if (3 + n <= payload.size())
        return std::vector<std::uint8_t>(payload.begin() + 3, payload.begin() + 3 + n);
    }
  }
  return std::nullopt;
}

// Parses an SPS NAL unit (header byte included) as far as the VUI's colour description.
inline std::optional<SpsColour> sps_colour(std::span<const std::uint8_t> nal) {
  std::vector<std::uint8_t> rbsp;
  for (std::size_t i = 1, zeros = 0; i < nal.size(); ++i) {
    if (zeros >= 2 && nal[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = nal[i] == 0 ? zeros + 1 : 0;
    rbsp.push_back(nal[i]);
  }
  RbspReader r(std::move(rbsp));
  const std::uint32_t profile = r.bits(8);
  r.bits(16);  // constraint flags, level
  r.ue();      // seq_parameter_set_id
  for (std::uint32_t high : {100u, 110u, 122u, 244u, 44u, 83u, 86u, 118u, 128u, 138u, 139u, 134u})
    if (profile == high) {
      if (r.ue() == 3) r.bit();          // chroma_format_idc, separate_colour_plane_flag
      r.ue();                            // bit_depth_luma_minus8
      r.ue();                            // bit_depth_chroma_minus8
      r.bit();                           // qpprime_y_zero_transform_bypass_flag
      if (r.bit()) return std::nullopt;  // scaling matrices: not written by this encoder
    }
  r.ue();  // log2_max_frame_num_minus4
  switch (r.ue()) {
    case 0:
      r.ue();
      break;
    case 1: {
      r.bit();
      r.se();
      r.se();
      for (std::uint32_t n = r.ue(); n > 0 && !r.overrun(); --n)
        r.se();
      break;
    }
    default:
      break;
  }
  r.ue();                 // max_num_ref_frames
  r.bit();                // gaps_in_frame_num_value_allowed_flag
  r.ue();                 // pic_width_in_mbs_minus1
  r.ue();                 // pic_height_in_map_units_minus1
  if (!r.bit()) r.bit();  // frame_mbs_only_flag, mb_adaptive_frame_field_flag
  r.bit();                // direct_8x8_inference_flag
  if (r.bit())
    for (int i = 0; i < 4; ++i)
      r.ue();  // frame cropping offsets
  SpsColour out;
  if (!r.bit()) return r.overrun() ? std::nullopt : std::optional(out);  // no VUI
  if (r.bit() && r.bits(8) == 255) r.bits(32);  // aspect_ratio_idc, sar_width, sar_height
  if (r.bit()) r.bit();                         // overscan_info_present, overscan_appropriate
  out.signal_type = r.bit();
  if (out.signal_type) {
    out.video_format = static_cast<int>(r.bits(3));
    out.full_range = r.bit();
    out.description = r.bit();
    if (out.description) {
      out.primaries = static_cast<int>(r.bits(8));
      out.transfer = static_cast<int>(r.bits(8));
      out.matrix = static_cast<int>(r.bits(8));
    }
  }
  if (r.overrun()) return std::nullopt;
  return out;
}

}  // namespace velmora::video::testing

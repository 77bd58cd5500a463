// Test support: OpenH264's decoder, one access unit in, the I420 picture out.
#pragma once

#include <wels/codec_api.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velmora::video::testing {

// Decodes H.264 access units into pictures whose pixels a test can read. One H264Decoder keeps its
// state between calls, so units that depend on earlier ones must go through the same object in
// order, while a new object has to begin at a key frame. The result owns copies of the planes, and
// has_idr only scans bytes without decoding.
struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> y, u, v;  // tightly packed
  int luma(int x, int yy) const { return y[static_cast<std::size_t>(yy * width + x)]; }
  // Each chroma sample covers 2x2 pixels: at width 1920, pixel (960, 540) reads index 270 * 960 +
  // 480 = 259680.
  int cb(int x, int yy) const { return u[static_cast<std::size_t>(yy / 2 * (width / 2) + x / 2)]; }
  int cr(int x, int yy) const { return v[static_cast<std::size_t>(yy / 2 * (width / 2) + x / 2)]; }
};

class H264Decoder {
 public:
  H264Decoder() {
    WelsCreateDecoder(&d_);
    SDecodingParam p{};
    p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    d_->Initialize(&p);
  }
  ~H264Decoder() {
    d_->Uninitialize();
    WelsDestroyDecoder(d_);
  }
  // A copy would destroy the same decoder twice.
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  std::optional<Picture> decode(std::span<const std::uint8_t> annexb) {
    std::uint8_t* planes[3] = {};
    SBufferInfo info{};
    if (d_->DecodeFrameNoDelay(annexb.data(), static_cast<int>(annexb.size()), planes, &info) !=
            dsErrorFree ||
        info.iBufferStatus != 1)
      return std::nullopt;
    Picture p;
    p.width = info.UsrData.sSystemBuffer.iWidth;
    p.height = info.UsrData.sSystemBuffer.iHeight;
    const int ys = info.UsrData.sSystemBuffer.iStride[0],
              cs = info.UsrData.sSystemBuffer.iStride[1];
    // Rows are copied one by one to drop the stride padding, since the accessors index by width
    // alone.
    for (int r = 0; r < p.height; ++r)
      p.y.insert(p.y.end(), planes[0] + r * ys, planes[0] + r * ys + p.width);
    for (int r = 0; r < p.height / 2; ++r) {
      p.u.insert(p.u.end(), planes[1] + r * cs, planes[1] + r * cs + p.width / 2);
      p.v.insert(p.v.end(), planes[2] + r * cs, planes[2] + r * cs + p.width / 2);
    }
    return p;
  }

 private:
  ISVCDecoder* d_ = nullptr;
};

// Whether the access unit holds an IDR slice (NAL type 5).
inline bool has_idr(std::span<const std::uint8_t> annexb) {
  // A four-byte start code matches too, one position later. The bound keeps the NAL header in
  // range, and input under four bytes gives false.
  for (std::size_t i = 0; i + 3 < annexb.size(); ++i)
    if (annexb[i] == 0 && annexb[i + 1] == 0 && annexb[i + 2] == 1 && (annexb[i + 3] & 0x1f) == 5)
      return true;
  return false;
}

}  // namespace velmora::video::testing

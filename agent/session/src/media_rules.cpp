/*
 * Works out a video rate from a preset and steps it with measured jitter, fits clipboard contents
 * into a message size, and draws the default pointer image. The caller keeps the rate state
 * between calls and passes in the time, so the stepping reads no clock. The pointer's pixels go
 * through the PNG encoder, and the hash is then taken over the encoded bytes.
 */
#include "agent/session/media_rules.hpp"

#include <openssl/evp.h>
#include <png.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

namespace velmora::session {

Rate preset_bitrate(protocol::QualityPreset preset, Size encoded) {
  double base = 3000000;
  std::uint32_t fps = 30;
  switch (preset) {
    case protocol::QualityPreset::Low:
      base = 1000000;
      fps = 15;
      break;
    case protocol::QualityPreset::Medium:
      break;
    case protocol::QualityPreset::High:
      base = 6000000;
      break;
  }
  // The base rate scales with picture area, held between 0.25 and 1.5: at 1280x720 the factor is
  // 0.444, so Medium gives 1333333, while 3840x2160 would give 4 and is held at 1.5.
  const double factor = std::clamp(
      static_cast<double>(encoded.width) * static_cast<double>(encoded.height) / 2073600.0, 0.25,
      1.5);
  const double bitrate = std::clamp(factor * base, 0.0, 4294967295.0);
  return {static_cast<std::uint32_t>(bitrate), fps};
}

std::optional<Rate> adapt_video_rate(RateState& s, Clock::time_point now, double jitter) {
  using namespace std::chrono_literals;
  // A sample that is not a number counts as calm and leaves the baseline as it was.
  double excess = std::numeric_limits<double>::quiet_NaN();
  if (std::isfinite(jitter)) {
    // The baseline drops to a lower jitter at once but climbs by only a hundredth of the gap, so a
    // burst stands out: from 20, a sample of 120 moves it to 21 and leaves an excess of 99.
    if (!s.baseline || *s.baseline > jitter)
      s.baseline = jitter;
    else
      s.baseline = *s.baseline + (jitter - *s.baseline) * 0.01;
    excess = jitter - *s.baseline;
  }
  const bool held = s.last_change && now - *s.last_change < 3s;
  Rate next = s.current;
  if (excess > 150) {
    ++s.high_count;
    s.low_count = 0;
    // The count has already grown by the time the hold is tested, so a change can follow on the
    // first sample after the three seconds.
    if (held || s.high_count <= 1) return std::nullopt;
    s.high_count = 0;
    // Bitrate gives way first; only at 300000 or below does the frame rate shrink, from 30 to 24,
    // then 19, and no lower than 5.
    if (next.bitrate > 300000)
      next.bitrate =
          std::max<std::uint32_t>(static_cast<std::uint32_t>(next.bitrate * 0.8), 300000);
    else if (next.fps > 5)
      next.fps = std::max<std::uint32_t>(static_cast<std::uint32_t>(next.fps * 0.8), 5);
  } else {
    s.high_count = 0;
    s.low_count = excess < 50 ? s.low_count + 1 : 0;
    if (held || s.low_count <= 2) return std::nullopt;
    s.low_count = 0;
    // The way back up runs in the same order: bitrate climbs by a tenth to its ceiling before the
    // frame rate gains 2 at a time.
    if (next.bitrate < s.ceiling.bitrate) {
      const double raised = std::floor(static_cast<double>(next.bitrate) * 1.1);
      next.bitrate =
          static_cast<std::uint32_t>(std::min(raised, static_cast<double>(s.ceiling.bitrate)));
    } else if (next.fps < s.ceiling.fps) {
      next.fps = std::min(next.fps + 2, s.ceiling.fps);
    }
  }
  // With nothing left to cut or raise, last_change stays as it was and no new hold begins.
  if (next == s.current) return std::nullopt;
  s.current = next;
  s.last_change = now;
  return next;
}

std::optional<protocol::ControlMessage> clipboard_message(const ClipboardValue& value,
                                                          std::size_t limit) {
  // The limit is tested on the serialized message, so everything around the text counts too. If
  // the HTML makes it too large, the plain text is tried alone.
  auto fits = [limit](const protocol::ControlMessage& m) {
    std::string out;
    m.serialize(out);
    return out.size() <= limit;
  };
  protocol::ControlMessage with{protocol::ControlMessage::ClipboardText{value.text, value.html}};
  if (value.html && fits(with)) return with;
  protocol::ControlMessage text{protocol::ControlMessage::ClipboardText{value.text, std::nullopt}};
  if (fits(text)) return text;
  return std::nullopt;
}

namespace {
// Frees the libpng structs on each return path, including the one taken after a longjmp; null
// members are accepted.
struct PngWriter {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::vector<std::uint8_t> out;
  ~PngWriter() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

void png_append(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}
// Given no flush function, libpng would use its default, which takes the io pointer for a FILE.
void png_noop_flush(png_structp) {}
}  // namespace

Result<std::vector<std::uint8_t>> encode_png(const std::vector<std::uint8_t>& rgba,
                                             std::uint32_t width, std::uint32_t height) {
  // Rows are read straight from the buffer, so its size must match exactly; 12x18 needs 864 bytes.
  // A zero width or height can pass this test but is refused by libpng at the header.
  if (rgba.size() != static_cast<std::size_t>(width) * height * 4)
    return fail("pixel buffer has the wrong size");
  PngWriter w;
  w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!w.png) return fail("png header: cannot create the encoder");
  w.info = png_create_info_struct(w.png);
  if (!w.info) return fail("png header: cannot create the header");
  // libpng reports failures by longjmp; nothing here owns resources that need unwinding.
  if (setjmp(png_jmpbuf(w.png))) return fail("png data: encoding failed");
  png_set_write_fn(w.png, &w.out, png_append, png_noop_flush);
  png_set_IHDR(w.png, w.info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(w.png, w.info);
  for (std::uint32_t y = 0; y < height; ++y)
    png_write_row(w.png,
                  const_cast<png_bytep>(rgba.data() + static_cast<std::size_t>(y) * width * 4));
  png_write_end(w.png, nullptr);
  return std::move(w.out);
}

std::string sha256_hex(std::span<const std::uint8_t> data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i)
    hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

Result<CursorImage> default_cursor_shape() {
  constexpr std::uint32_t kW = 12, kH = 18;
  std::vector<std::uint8_t> px(kW * kH * 4, 0);
  auto set = [&](std::uint32_t x, std::uint32_t y, std::uint8_t v) {
    auto* p = &px[(y * kW + x) * 4];
    p[0] = p[1] = p[2] = v;
    p[3] = 255;
  };
  for (std::uint32_t y = 0; y < 3; ++y) {
    set(0, y, 0);
    set(1, y, 0);
  }
  for (std::uint32_t y = 3; y < 14; ++y) {
    // White fill between two black edges, wider every three rows: row 3 fills columns 1 to 2, row
    // 13 columns 1 to 8 with the edge at 9, inside the width of 12. Rows 14 to 17 stay
    // transparent.
    const std::uint32_t n = y < 6 ? 2 : y < 9 ? 4 : y < 12 ? 6 : 8;
    set(0, y, 0);
    for (std::uint32_t x = 1; x <= n; ++x)
      set(x, y, 255);
    set(n + 1, y, 0);
  }
  auto png = encode_png(px, kW, kH);
  if (!png) return std::unexpected(std::move(png.error()));
  CursorImage c;
  // The hash must be taken before the next line moves the bytes away.
  c.hash = sha256_hex(*png);
  c.png = std::move(*png);
  c.width = kW;
  c.height = kH;
  return c;
}

}  // namespace velmora::session

#include "protocol/file_msg.hpp"

#include <cstring>

namespace velmora::protocol {

std::uint32_t FileMsg::request_number() const {
  if (!is_request()) return 0;
  return reply_number().value_or(0);
}

std::optional<std::uint32_t> FileMsg::reply_number() const {
  return std::visit(
      [](const auto& m) -> std::optional<std::uint32_t> {
        if constexpr (requires { m.req; })
          return m.req;
        else
          return std::nullopt;
      },
      value);
}

Result<std::vector<std::uint8_t>> encode_json_frame(const FileMsg& msg) {
  std::string text(1, static_cast<char>(kJsonFrame));
  json::write(text, msg);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::vector<std::uint8_t> encode_data_frame(std::uint32_t job, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out(kDataFrameHeader + data.size());
  out[0] = kDataFrame;
  out[1] = static_cast<std::uint8_t>(job >> 24);
  out[2] = static_cast<std::uint8_t>(job >> 16);
  out[3] = static_cast<std::uint8_t>(job >> 8);
  out[4] = static_cast<std::uint8_t>(job);
  if (!data.empty()) std::memcpy(out.data() + kDataFrameHeader, data.data(), data.size());
  return out;
}

Result<FileFrame> decode_frame(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return fail("unknown frame kind");
  if (bytes[0] == kDataFrame) {
    if (bytes.size() < kDataFrameHeader) return fail("short data frame");
    std::uint32_t job = (std::uint32_t{bytes[1]} << 24) | (std::uint32_t{bytes[2]} << 16) |
                        (std::uint32_t{bytes[3]} << 8) | std::uint32_t{bytes[4]};
    return FileFrame{DataFrame{job, bytes.subspan(kDataFrameHeader)}};
  }
  if (bytes[0] != kJsonFrame) return fail("unknown frame kind");
  std::string_view text(reinterpret_cast<const char*>(bytes.data()) + 1, bytes.size() - 1);
  auto msg = json::read<FileMsg>(text);
  if (!msg) return std::unexpected(std::move(msg.error()));
  return FileFrame{std::move(*msg)};
}

}  // namespace velmora::protocol

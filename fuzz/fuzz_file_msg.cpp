// Reads arbitrary bytes as a frame of the file channel; a message that reads must encode to a
// frame that reads back to the same message, and a data frame must keep its job and payload.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <variant>

#include "protocol/file_msg.hpp"

using namespace velmora::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  auto frame = decode_frame(bytes);
  if (!frame) {
    if (frame.error().what().empty()) std::abort();
    return 0;
  }
  if (const auto* piece = std::get_if<DataFrame>(&*frame)) {
    if (piece->data.size() + kDataFrameHeader != size) std::abort();
    auto again = encode_data_frame(piece->job, piece->data);
    if (!std::equal(again.begin(), again.end(), bytes.begin(), bytes.end())) std::abort();
    return 0;
  }
  const auto& msg = std::get<FileMsg>(*frame);
  auto encoded = encode_json_frame(msg);
  if (!encoded) {
    std::fprintf(stderr, "a message that reads does not encode: %s\n",
                 encoded.error().what().c_str());
    std::abort();
  }
  auto again = decode_frame(*encoded);
  if (!again || !std::holds_alternative<FileMsg>(*again) || std::get<FileMsg>(*again) != msg)
    std::abort();
  return 0;
}

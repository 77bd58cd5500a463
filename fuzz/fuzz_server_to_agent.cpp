// Reads arbitrary bytes as a server message; a message that reads must write and read back to the
// same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/signal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto msg = velmora::protocol::ServerToAgent::deserialize(text);
  if (!msg) {
    if (msg.error().what().empty()) std::abort();
    return 0;
  }
  std::string once = velmora::protocol::json::to_string(*msg);
  auto again = velmora::protocol::ServerToAgent::deserialize(once);
  if (!again || velmora::protocol::json::to_string(*again) != once) std::abort();
  return 0;
}

// Reads arbitrary bytes as a grant; a grant that reads must write and read back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/signal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto grant = velmora::protocol::parse_grant(text);
  if (!grant) return 0;
  auto again = velmora::protocol::parse_grant(velmora::protocol::json::to_string(*grant));
  if (!again || *again != *grant) std::abort();
  return 0;
}

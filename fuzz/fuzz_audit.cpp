// Reads arbitrary bytes as one audit queue line; an event that reads must write and read back to
// the same text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/audit.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto event = velmora::protocol::read_audit_event(text);
  if (!event) {
    if (event.error().what().empty()) std::abort();
    return 0;
  }
  std::string once;
  velmora::protocol::write_audit_event(once, *event);
  auto again = velmora::protocol::read_audit_event(once);
  if (!again) std::abort();
  std::string twice;
  velmora::protocol::write_audit_event(twice, *again);
  if (twice != once) std::abort();
  return 0;
}

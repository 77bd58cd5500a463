// Reads arbitrary bytes as a control message; whatever reads must write and read back to the
// same text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/control.hpp"

using velmora::protocol::ControlMessage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto first = ControlMessage::deserialize(input);
  if (!first) return 0;
  std::string text;
  first->serialize(text);
  auto second = ControlMessage::deserialize(text);
  if (!second) {
    std::fprintf(stderr, "written text does not read back: %s\n%s\n", second.error().what().c_str(),
                 text.c_str());
    std::abort();
  }
  std::string again;
  second->serialize(again);
  if (again != text) {
    std::fprintf(stderr, "text changed on the second round:\n%s\n%s\n", text.c_str(),
                 again.c_str());
    std::abort();
  }
  return 0;
}

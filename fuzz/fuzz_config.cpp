// Reads arbitrary bytes as agent.json; a record that reads must write and read back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/state/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = velmora::state::parse_agent_config(text);
  if (!config) return 0;
  auto stored = velmora::state::config_text(*config);
  if (!stored) return 0;  // a ca_cert path that is not UTF-8
  auto again = velmora::state::parse_agent_config(*stored);
  if (!again || *again != *config) std::abort();
  return 0;
}

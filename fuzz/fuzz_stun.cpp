// Reads arbitrary bytes as a STUN message; one that reads must encode, verify under its key and
// read back the same.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rtc/src/stun.hpp"

using namespace velmora::rtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  // The same key later signs and verifies the rebuilt message; on the raw input the check may
  // fail, so its result is dropped.
  const stun::Bytes key = {'k', 'e', 'y'};
  (void)stun::check_integrity(in, key);
  auto m = stun::Message::parse(in);
  if (!m) return 0;
  (void)m->xor_address(stun::kXorMappedAddress);
  (void)m->xor_address(stun::kXorPeerAddress);
  (void)m->error_code();
  (void)m->string(stun::kUsername);
  // The bytes may differ from the input, so the checks below compare parsed fields.
  auto bytes = m->encode(key, true);
  auto again = stun::Message::parse(bytes);
  if (!again || !stun::check_integrity(bytes, key)) std::abort();
  // Equal counts require that the integrity value encode adds does not show up among the parsed
  // attributes.
  if (again->method != m->method || again->cls != m->cls || again->transaction != m->transaction ||
      again->attributes.size() != m->attributes.size())
    std::abort();
  // Matching by position makes a changed order fail too; the size check above keeps the index in
  // range.
  for (std::size_t i = 0; i < m->attributes.size(); ++i)
    if (again->attributes[i].type != m->attributes[i].type ||
        again->attributes[i].value != m->attributes[i].value)
      std::abort();
  return 0;
}

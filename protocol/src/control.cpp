#include "protocol/control.hpp"

namespace velmora::protocol {

void ControlMessage::serialize(std::string& out) const {
  json::write(out, *this);
}

Result<ControlMessage> ControlMessage::deserialize(std::string_view bytes) {
  return json::read<ControlMessage>(bytes);
}

}  // namespace velmora::protocol

#include "protocol/signal.hpp"

namespace velmora::protocol {

Result<Grant> parse_grant(std::string_view text) {
  return json::read<Grant>(text);
}

std::string_view program_action_label(ProgramAction action) {
  return action == ProgramAction::Start ? "Start" : "Stop";
}

Result<ServerToAgent> ServerToAgent::deserialize(std::string_view text) {
  return json::read<ServerToAgent>(text);
}

}  // namespace velmora::protocol

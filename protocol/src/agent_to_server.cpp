#include "protocol/agent_to_server.hpp"

namespace velmora::protocol {

void AgentToServer::serialize(std::string& out) const {
  json::write(out, *this);
}

std::string AgentToServer::to_json() const {
  std::string out;
  out.reserve(128);
  json::write(out, *this);
  return out;
}

}  // namespace velmora::protocol

// The device identity that the agent's test fixtures give their agent.json.
#pragma once

#include <string>

#include "agent/state/config.hpp"

namespace velmora::agent_testing {

inline state::AgentConfig identity_config() {
  state::AgentConfig c;
  c.device_id = "123456789";
  c.device_secret = std::string(64, 'e');
  c.salt = "AAECAwQFBgcICQoLDA0ODw==";
  return c;
}

}  // namespace velmora::agent_testing

// Where the secure attention service keeps its socket and state.
#pragma once

#include <filesystem>

namespace velmora::sas {

struct SasPaths {
  std::filesystem::path runtime_dir = "/run/velmora";    // root-owned; holds the socket
  std::filesystem::path state_dir = "/var/lib/velmora";  // root-owned; policy, identity, agent
  std::filesystem::path socket() const { return runtime_dir / "sas.sock"; }
  std::filesystem::path policy_dir() const { return state_dir / "policy"; }
  std::filesystem::path console_dir() const { return state_dir / "console"; }
};

// The socket the service listens on: VELMORA_SAS_SOCKET when set, else the default.
std::filesystem::path default_socket_path();

}  // namespace velmora::sas

// One connection of the agent to the signalling server: register, then serve the server's
// messages and send the agent's own traffic until the connection ends.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/runtime/agent_context.hpp"
#include "agent/state/agent_state.hpp"
#include "protocol/error.hpp"

namespace velmora::runtime {

// An open signalling WebSocket. Reads and writes come from the executor the session runs on; at
// most one read and one write are in progress at a time.
class SignalSocket {
 public:
  virtual ~SignalSocket() = default;
  virtual Task<Status> write_text(std::string text) = 0;
  // The next text message; nothing at an orderly end.
  virtual Task<Result<std::optional<std::string>>> read_text() = 0;
  // Ends the connection; a read in progress then ends.
  virtual Task<void> close() = 0;
};

// Opens the socket to a URL, within the connect deadline; errors read "connect {url}: ...".
using Connector = std::function<Task<Result<std::unique_ptr<SignalSocket>>>(std::string url)>;

// Connects, registers and runs the connection. Success when it ended in an orderly way.
Task<Status> server_session(state::Connection connection,
                            std::optional<std::string> enrollment_token,
                            std::shared_ptr<const AgentContext> ctx, Connector connect);

}  // namespace velmora::runtime

// The task of one viewer session as the signalling connection starts it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/link/agent_context.hpp"
#include "agent/link/link.hpp"
#include "protocol/signal.hpp"

namespace velmora::runtime {

struct SessionTaskArgs {
  std::string session_id;
  std::uint64_t generation = 0;  // the registry entry's generation
  std::string source;
  std::vector<protocol::IceServer> ice_servers;
  std::shared_ptr<state::AgentState> state;
  ServerLinkSender link;
  EndedSender ended;
  Receiver<state::HostCommand> control;
  InboxReceiver inbox;
  // Set by a body that removed its own registry entry before its end.
  bool left_registry = false;
};

// The session body: runs the viewer's session until it ends.
using SessionBody = std::function<Task<Status>(SessionTaskArgs&)>;

// Runs `body`, then removes the session's own registry entry, logs its end, queues "bye" for the
// server when this session's entry was removed (not when a newer session took over its id) and
// reports the end on the ended-session queue.
Task<void> session_task(SessionTaskArgs args, SessionBody body);

// The body used until the remote session exists: takes signalling payloads until the inbox closes
// or a "bye" arrives.
Task<Status> placeholder_session(SessionTaskArgs& args);

// Starts session_task with the placeholder body as a detached task.
void start_placeholder_session(Executor ex, SessionTaskArgs args);

}  // namespace velmora::runtime

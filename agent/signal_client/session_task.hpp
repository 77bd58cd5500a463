// The task of one viewer session as the signalling connection starts it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/context/agent_context.hpp"
#include "agent/context/queues.hpp"
#include "protocol/signal.hpp"

namespace velmora::signal_client {

// The session body: runs the viewer's session until it ends.
using SessionBody = std::function<runtime::Task<Status>(context::SessionTaskArgs&)>;

// Runs `body`, then removes the session's own registry entry, logs its end, queues "bye" for the
// server when this session's entry was removed (not when a newer session took over its id) and
// reports the end on the ended-session queue.
runtime::Task<void> session_task(context::SessionTaskArgs args, SessionBody body);

// The body used until the remote session exists: takes signalling payloads until the inbox closes
// or a "bye" arrives.
runtime::Task<Status> placeholder_session(context::SessionTaskArgs& args);

// The starter that runs session_task with `body` as a detached task on the executor it is given.
context::SessionStarter session_starter(SessionBody body);

// Starts session_task with the placeholder body as a detached task.
void start_placeholder_session(runtime::Executor ex, context::SessionTaskArgs args);

}  // namespace velmora::signal_client

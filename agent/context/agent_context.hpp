// What the signalling connection, the server's jobs and the sessions share within one agent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "agent/context/device_services.hpp"
#include "agent/context/queues.hpp"
#include "agent/http/client.hpp"
#include "agent/state/agent_state.hpp"
#include "agent/telemetry/audit.hpp"
#include "protocol/signal.hpp"
#include "runtime/select.hpp"

namespace velmora::context {

// What a session task gets from the signalling connection that accepted it.
struct SessionTaskArgs {
  std::string session_id;
  std::uint64_t generation = 0;  // the registry entry's generation
  std::string source;
  std::vector<protocol::IceServer> ice_servers;
  std::shared_ptr<state::AgentState> state;
  ServerLinkSender link;
  EndedSender ended;
  runtime::Receiver<state::HostCommand> control;
  InboxReceiver inbox;
  // Set by a body that removed its own registry entry before its end.
  bool left_registry = false;
};

// Starts the task of one accepted session (the loop does not wait for it).
using SessionStarter = std::function<void(runtime::Executor, SessionTaskArgs)>;

struct AgentContext {
  std::shared_ptr<state::AgentState> state;
  std::shared_ptr<AgentSignals> signals;
  telemetry::AuditQueue audit{""};
  std::shared_ptr<const DeviceServices> devices;
  ConsoleServices console;
  std::shared_ptr<Clock> clock;
  runtime::asio::thread_pool* pool = nullptr;         // the state's files
  runtime::asio::thread_pool* system_pool = nullptr;  // system facts and device jobs; null: `pool`
  runtime::asio::thread_pool& system() const { return system_pool ? *system_pool : *pool; }
  // The status report's system facts, apart from the device jobs; null: system().
  runtime::asio::thread_pool* report_pool = nullptr;
  runtime::asio::thread_pool& report() const { return report_pool ? *report_pool : system(); }
  // The agent's shared HTTP client.
  std::shared_ptr<const http::Client> http;
  // The session task; empty: the placeholder session (see session_task.hpp).
  SessionStarter start_session;
};

// The state's audit hook: stores each event on the blocking pool, which the hook holds, and
// returns at once.
std::function<void(std::string_view, nlohmann::json)> audit_recorder(
    std::shared_ptr<runtime::asio::thread_pool> pool, telemetry::AuditQueue queue);

}  // namespace velmora::context

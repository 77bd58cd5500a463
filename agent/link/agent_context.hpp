// What the signalling connection, the server's jobs and the sessions share within one agent.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/thread_pool.hpp>

#include "agent/http/client.hpp"
#include "agent/link/device_services.hpp"
#include "agent/link/link.hpp"
#include "agent/runtime/select.hpp"
#include "agent/services/audit.hpp"
#include "agent/state/agent_state.hpp"

namespace velmora::runtime {

struct SessionTaskArgs;

// Starts the task of one accepted session (the loop does not wait for it).
using SessionStarter = std::function<void(Executor, SessionTaskArgs)>;

struct AgentContext {
  std::shared_ptr<state::AgentState> state;
  std::shared_ptr<AgentSignals> signals;
  services::AuditQueue audit{""};
  std::shared_ptr<const DeviceServices> devices;
  ConsoleServices console;
  std::shared_ptr<Clock> clock;
  asio::thread_pool* pool = nullptr;         // the state's files
  asio::thread_pool* system_pool = nullptr;  // system facts and device jobs; null: `pool`
  asio::thread_pool& system() const { return system_pool ? *system_pool : *pool; }
  // The agent's shared HTTP client.
  std::shared_ptr<const http::Client> http;
  // The session task; empty: the placeholder session (see session_task.hpp).
  SessionStarter start_session;
};

// The state's audit hook: stores each event on the blocking pool, which the hook holds, and
// returns at once.
std::function<void(std::string_view, nlohmann::json)> audit_recorder(
    std::shared_ptr<asio::thread_pool> pool, services::AuditQueue queue);

}  // namespace velmora::runtime

// Agent start-up: turns the start parameters into a running agent and returns at once.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/api/host_ui.hpp"
#include "agent/context/agent_context.hpp"
#include "base/error.hpp"
#include "runtime/runtime.hpp"

namespace velmora::start {

struct AgentLaunch {
  std::filesystem::path config_path;
  std::string access_token;  // empty: none
  std::optional<std::string> server_url;
  std::optional<std::filesystem::path> ca_cert;
  std::optional<api::HostUiLaunch> ui;
  std::optional<std::filesystem::path> file_root;
  std::optional<std::string> enroll_token;
  api::OpenViewerHook open_viewer;
  // Adds routes beyond the agent's own (the company account's); called once at start.
  std::function<void(api::Routes&)> extra_routes;
  api::DiagBuilder build_diagnostics;  // empty: the bundle's least form
  // The viewer session body and the grant check; empty: the placeholder session, no grants.
  context::SessionStarter start_session;
  bool test_pattern = false;
  bool audio_test = false;
  bool dry_run = false;
  bool login_screen = false;
};

struct AgentStart {
  std::optional<api::HostUi> ui;  // present exactly when the launch asked for a host UI
  std::shared_ptr<state::AgentState> state;
  // What the agent's tasks share: the state, its signals and the services.
  std::shared_ptr<context::AgentContext> context;
};

// Loads or creates the configuration, settles the server and token, builds the TLS
// configuration, the audit queue and the agent state, starts the host UI when asked and spawns
// the agent's tasks on `rt`. The tasks run until the process ends.
runtime::Task<Result<AgentStart>> agent_run(runtime::Runtime& rt, AgentLaunch launch);

// Whether two paths name the same file, ignoring repeated and trailing separators.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace velmora::start

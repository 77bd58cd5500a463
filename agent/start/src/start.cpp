#include "agent/start/start.hpp"

#include <cctype>
#include <utility>

#include <boost/asio/post.hpp>

#include "agent/api/org_routes.hpp"
#include "agent/device/autostart.hpp"
#include "agent/device/power.hpp"
#include "agent/device/printers.hpp"
#include "agent/device/programs.hpp"
#include "agent/device/system.hpp"
#include "agent/device/wol.hpp"
#include "agent/org/org.hpp"
#include "agent/signal_client/signal_task.hpp"
#include "agent/signal_client/signal_text.hpp"
#include "agent/state/agent_state.hpp"
#include "agent/state/config.hpp"
#include "agent/telemetry/audit.hpp"
#include "agent/telemetry/logcollect.hpp"
#include "agent/telemetry/logs.hpp"
#include "agent/telemetry/logship.hpp"
#include "agent/telemetry/logupload.hpp"
#include "agent/tls/tls.hpp"
#include "platform/console.hpp"
#include "platform/heap.hpp"
#include "platform/log.hpp"
#include "protocol/wire.hpp"

namespace velmora::start {
namespace {

// The device facilities that are built; the others stay empty and their jobs answer as failed.
context::DeviceServices device_services() {
  context::DeviceServices d;
  d.system_identity = [] { return device::system_identity(); };
  d.fixed_disks = [] { return device::fixed_disks(); };
  d.local_network = [] { return device::local_network(); };
  d.wake_on_lan = [](const std::string& mac, const std::optional<std::string>& ip,
                     std::optional<std::uint8_t> prefix) {
    return device::wake_on_lan(mac, ip, prefix);
  };
  d.check_printers = []() -> std::variant<std::vector<protocol::PortCheck>, std::string> {
    return device::check_printers();
  };
  d.test_print = [](const std::string& port, std::uint32_t baud,
                    const std::vector<std::string>& lines) {
    return device::test_print(port, baud, lines);
  };
  d.hardware_inventory = [] { return device::list_usb_printers(); };
  d.collect_logs = [](const std::vector<state::LogFile>& list,
                      std::uint32_t days) -> Result<context::CollectedLogs> {
    return telemetry::collect_logs(list, days);
  };
  d.program_statuses = [](const std::vector<state::WatchProgram>& list) {
    return device::program_statuses(list);
  };
  d.control_program = [](const context::ProgramControlRequest& r) {
    context::ProgramControlOutcome out;
    out.result =
        device::control_program({r.programs, r.remote_programs, r.login_screen_mode, r.index,
                                 r.label, r.action == protocol::ProgramAction::Stop});
    out.programs = device::program_statuses(r.programs);
    return out;
  };
  return d;
}

bool is_blank(std::string_view s) {
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

std::vector<std::filesystem::path> path_parts(const std::filesystem::path& p) {
  std::vector<std::filesystem::path> parts;
  for (const auto& part : p)
    if (!part.empty()) parts.push_back(part);
  return parts;
}

// Spawns the signalling task, which keeps the device registered with the server.
void start_signalling(runtime::Runtime& rt, const std::shared_ptr<context::AgentContext>& context,
                      const std::optional<std::string>& enroll_token,
                      const std::shared_ptr<tls::TlsConfig>& tls) {
  runtime::spawn_detached(rt.executor(), signal_client::signal_task(context, enroll_token, tls),
                          "signal task");
}

// The log-shipping task: the host name on the system pool, then the start of shipping.
runtime::Task<void> log_shipping_task(runtime::Executor ex, runtime::asio::thread_pool* pool,
                                      telemetry::logship::ShippingStart start) {
  auto lookup = runtime::run_blocking(
      *pool, [] { return device::system_identity().hostname; }, "host name");
  auto host = co_await std::move(lookup);
  start.host = host ? std::move(*host) : std::string();
  telemetry::logship::start_log_shipping(ex, std::move(start));
}

void start_log_shipping_task(runtime::Runtime& rt, const std::shared_ptr<state::AgentState>& agent,
                             std::optional<std::filesystem::path> ca_file) {
  namespace logship = telemetry::logship;
  std::string refused;
  logship::ShippingStart start;
  start.target = logship::log_url_override(&refused);
  if (!refused.empty())
    log::warn("agent::logship",
              "log upload is off: {} must be an https address, or http to a loopback host",
              logship::kLogUrlEnv);
  start.enabled = agent->log_upload_enabled();
  start.component = telemetry::logs::component_name();
  start.device_id = agent->identity().device_id;
  start.device_secret = agent->identity().device_secret;
  start.ca_file = std::move(ca_file);
  start.server_url = [weak = std::weak_ptr<state::AgentState>(agent)] {
    auto a = weak.lock();
    return a ? a->connection().server_url : std::string();
  };
  runtime::spawn_detached(rt.executor(),
                          log_shipping_task(rt.executor(), &rt.system_pool(), std::move(start)),
                          "log shipping task");
}

}  // namespace

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return path_parts(a) == path_parts(b);
}

runtime::Task<Result<AgentStart>> agent_run(runtime::Runtime& rt, AgentLaunch launch) {
  const auto& config_path = launch.config_path;
  auto loaded = state::load_or_create_config(config_path);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  state::AgentConfig config = std::move(*loaded);

  std::optional<std::string> cli_server;
  if (launch.server_url && !is_blank(*launch.server_url)) cli_server = launch.server_url;
  const bool from_command_line = cli_server.has_value() || !launch.access_token.empty();

  if (config.server_url && signal_client::is_test_server_url(*config.server_url)) {
    log::event(log::Level::Warn, "agent", {{"server", *config.server_url}},
               "forgetting a saved test server address; using the built-in server");
    config.server_url.reset();
    config.access_token.reset();
    if (auto s = state::save_config(config_path, config); !s)
      co_return std::unexpected(std::move(s.error()));
  }

  const std::string server_url = cli_server          ? *cli_server
                                 : config.server_url ? *config.server_url
                                                     : std::string(state::kDefaultServerUrl);
  const std::string access_token = !launch.access_token.empty() ? launch.access_token
                                   : config.access_token        ? *config.access_token
                                                                : std::string();

  if (from_command_line) {
    if (auto s = state::remember_connection(config_path, config, server_url, access_token); !s)
      co_return std::unexpected(std::move(s.error()));
  }

  if (launch.ca_cert && (!config.ca_cert || !same_path(*config.ca_cert, *launch.ca_cert))) {
    config.ca_cert = launch.ca_cert;
    if (auto s = state::save_config(config_path, config); !s)
      co_return std::unexpected(std::move(s.error()));
  }

  auto tls = tls::load_tls_config(config.ca_cert);
  if (!tls) co_return std::unexpected(std::move(tls.error()));
  auto http = org::api_http_client(config.ca_cert);
  if (!http) co_return std::unexpected(std::move(http.error()));
  const std::optional<std::filesystem::path> ca_file = config.ca_cert;

  auto audit =
      telemetry::load_audit_queue(config_path.parent_path() / telemetry::kAuditQueueFileName);

  auto context = std::make_shared<context::AgentContext>();
  context->signals = std::make_shared<context::AgentSignals>();
  state::StateServices services;
  context->signals->wire(services);
  services.record_audit = context::audit_recorder(rt.shared_blocking_pool(), audit);
  services.autostart_enabled = [] { return device::autostart_enabled(); };
  services.keep_awake = [](bool dry_run) { return device::keep_awake(dry_run); };
  // What the last viewer's session held goes back to the system.
  services.sessions_gone = [pool = rt.shared_blocking_pool()] {
    runtime::asio::post(*pool, [] { platform::return_free_heap(); });
  };
  services.lock_workstation = [](bool dry_run) { return device::lock_workstation(dry_run); };
  services.validate_log_files = [](const std::vector<state::LogFile>& list) {
    return telemetry::validate_log_files(list);
  };
  services.validate_watch_programs = [](const std::vector<state::WatchProgram>& list) {
    return device::validate_watch_programs(list);
  };
  services.log_upload_status = [] { return telemetry::logship::ship_state().status(); };
  services.switch_log_shipping = [](bool on) {
    telemetry::logship::ship_state().switch_log_shipping(on);
  };
  services.audit_pending = [audit]() -> std::uint64_t {
    std::lock_guard lock(audit.shared().lock);
    return audit.shared().pending.size();
  };
  const auto ca_cert = config.ca_cert;
  auto built = state::new_agent_state(
      std::move(config), config_path, server_url,
      state::StateFlags{launch.test_pattern, launch.audio_test, launch.dry_run}, launch.file_root,
      std::move(services));
  if (!built) co_return std::unexpected(std::move(built.error()));
  std::shared_ptr<state::AgentState> agent = std::move(*built);
  agent->init_connection(state::Connection{server_url, access_token, from_command_line});

  http::ClientOptions http_options;
  http_options.ca_file = ca_cert;
  auto http_client = http::Client::create(std::move(http_options));
  if (!http_client) co_return std::unexpected(std::move(http_client.error()));

  if (launch.login_screen) agent->enter_login_screen_mode();

  context->state = agent;
  context->audit = audit;
  context->devices = std::make_shared<const context::DeviceServices>(device_services());
  context->console.console_agent_marker_exists =
      [folder = platform::runtime_folder()](std::string_view device_id) {
        return platform::console_agent_marker_exists(folder, device_id);
      };
  context->clock = real_clock();
  context->pool = &rt.blocking_pool();
  context->system_pool = &rt.system_pool();
  context->report_pool = &rt.report_pool();
  context->start_session = std::move(launch.start_session);
  context->http = std::move(*http_client);

  const auto& device_id = agent->identity().device_id;
  log::info(log::kTargetLocal, "agent started for device {}", device_id);
  log::info("agent", "device_id={} version={} os={}", device_id, device::program_version(),
            protocol::kOsName);

  AgentStart start;
  if (launch.ui) {
    auto token = api::random_hex_token();
    if (!token) co_return std::unexpected(std::move(token.error()));
    api::ApiState state;
    state.state = agent;
    state.ui_token = std::make_shared<const std::string>(std::move(*token));
    state.open_viewer = std::move(launch.open_viewer);
    state.build_diagnostics = std::move(launch.build_diagnostics);
    state.pool = &rt.blocking_pool();
    state.system_pool = &rt.system_pool();
    api::Routes routes;
    api::add_host_routes(routes);
    auto company = org::org_client(org::org_session_path(config_path), ca_file);
    if (!company) co_return std::unexpected(std::move(company.error()));
    api::add_org_routes(routes, {std::move(*company), *http});
    if (launch.extra_routes) launch.extra_routes(routes);
    auto ui = co_await api::start_host_ui(rt.executor(), std::move(*launch.ui), std::move(state),
                                          std::move(routes));
    if (!ui) co_return std::unexpected(std::move(ui.error()));
    start.ui = std::move(*ui);
  }

  start_log_shipping_task(rt, agent, ca_cert);
  start_signalling(rt, context, launch.enroll_token, *tls);

  start.state = std::move(agent);
  start.context = std::move(context);
  co_return start;
}

}  // namespace velmora::start

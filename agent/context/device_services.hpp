// The device services and the console facilities that the signalling connection and the server's
// jobs call. A facility that is not there (an empty function) makes its blocking job fail, and the
// caller answers as it does for a failed job.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/state/settings.hpp"
#include "agent/telemetry/logcollect.hpp"
#include "base/error.hpp"
#include "protocol/records.hpp"
#include "protocol/signal.hpp"

namespace velmora::context {

// A log collection and its parts, as the device services make them.
using CollectedPart = telemetry::LogPart;
using CollectedLogs = telemetry::LogCollection;

struct ProgramControlOutcome {
  std::string result;
  std::optional<std::vector<protocol::ProgramStatus>> programs;
};

struct ProgramControlRequest {
  std::vector<state::WatchProgram> programs;
  bool remote_programs = false;
  bool login_screen_mode = false;
  std::uint32_t index = 0;
  std::string label;
  protocol::ProgramAction action = protocol::ProgramAction::Start;
};

struct DeviceServices {
  // Inventories.
  std::function<protocol::SysInfo()> system_identity;
  std::function<std::vector<protocol::DiskUsage>()> fixed_disks;
  std::function<protocol::Hardware()> hardware_inventory;
  std::function<std::optional<std::vector<protocol::ProgramStatus>>(
      const std::vector<state::WatchProgram>&)>
      program_statuses;
  std::function<std::optional<protocol::NetInfo>()> local_network;

  // Jobs.
  std::function<std::variant<std::vector<protocol::PortCheck>, std::string>()> check_printers;
  std::function<std::string(const std::string& port, std::uint32_t baud,
                            const std::vector<std::string>& lines)>
      test_print;
  std::function<ProgramControlOutcome(const ProgramControlRequest&)> control_program;
  std::function<std::string(const std::string& mac, const std::optional<std::string>& ip,
                            std::optional<std::uint8_t> prefix)>
      wake_on_lan;
  std::function<Result<CollectedLogs>(const std::vector<state::LogFile>&, std::uint32_t days)>
      collect_logs;
};

struct ConsoleServices {
  // Whether the login-screen agent's marker for this device id exists.
  std::function<bool(std::string_view device_id)> console_agent_marker_exists;
};

// The process-wide claim of the running log collection.
bool try_begin_log_collect();
void end_log_collect();

}  // namespace velmora::context

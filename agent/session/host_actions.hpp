// The actions a viewer asks of the host (restart, lock, Ctrl+Alt+Del) and the blocking of the
// host's local input. Each action runs as a job; its outcome returns through source() and is
// reported to the viewer by take(), so the session's loop never waits on one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/thread_pool.hpp>

#include "agent/session/facilities.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "protocol/control.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"

namespace velmora::session {

// The "action_result" message for `action`: success without a reason, else the reason's word.
protocol::ControlMessage action_result(std::string action, std::optional<std::string_view> reason);

class HostActions {
 public:
  struct Context {
    std::string session_id;
    std::uint64_t generation = 0;
    std::shared_ptr<state::AgentState> state;
    std::shared_ptr<DeviceControl> device;
    std::shared_ptr<SasClient> sas;
    boost::asio::thread_pool* pool = nullptr;         // blocking work and Ctrl+Alt+Del
    boost::asio::thread_pool* logind_pool = nullptr;  // lock and restart
    std::shared_ptr<Clock> clock;
    std::function<void(const protocol::ControlMessage&)> send;  // to the viewer
  };
  HostActions(Context context, runtime::Executor ex);

  // The viewer's action `name` under `perms`: refused at once, or started as a job.
  void handle(const std::string& name, const protocol::Permissions& perms);
  // Fires with the outcome of a job.
  runtime::Source& source() { return source_; }
  // Reports the outcome the source holds.
  void take();

  // Blocks or unblocks the host's local input as a job, one at a time: while one runs, the last
  // state asked for follows it. A repeat of the state asked for does nothing.
  void block_input(bool on);
  // Unblocks at the session's end and waits for it, after a job that still runs.
  runtime::Task<void> unblock_input();
  // Locks the workstation and waits for it (the session's end).
  runtime::Task<void> lock_now();

 private:
  struct ActionDone {
    std::string name;
    std::optional<std::string_view> reason;
  };
  struct BlockDone {
    bool on = false;
  };
  using Outcome = std::variant<ActionDone, SasOutcome, BlockDone>;

  std::function<Status()> lock_job() const;
  std::function<Status()> block_job(bool on) const;
  void start_block(bool on);
  void start_action(std::string name, std::function<Status()> job);
  void report_action(const std::string& name, std::optional<std::string_view> reason);
  void start_sas_request();
  void report_sas_result(std::optional<std::string_view> word);

  Context cx_;
  runtime::Executor ex_;
  runtime::Channel<Outcome> done_;
  runtime::Recv<Outcome> source_;
  bool action_running_ = false;
  bool sas_in_progress_ = false;
  bool block_wanted_ = false;   // the state last asked for
  bool block_applied_ = false;  // the state the last finished job asked for
  bool block_running_ = false;
};

}  // namespace velmora::session

/*
 * Carries out what a viewer asks of the host without blocking the session. handle checks rights
 * and starts a job, the job's end arrives in done_ as an Outcome, and take clears the matching
 * flag and reports. Lock and restart share one slot, sas has its own, and input blocking has a
 * third whose outcome is not sent to the viewer. unblock_input and lock_now are awaited instead.
 */
#include "agent/session/host_actions.hpp"

#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/state/agent_state.hpp"
#include "platform/log.hpp"
#include "runtime/job.hpp"

namespace velmora::session {

namespace {

using runtime::Channel;
using runtime::Task;
namespace cm = protocol::control_message;

constexpr std::string_view kTarget = "agent::session";
constexpr auto kSasDeadline = std::chrono::seconds(5);

// True when a job did not succeed; logs why under `what`, if given.
bool job_failed(const Result<Status>& r, std::string_view what, std::vector<log::Field> fields) {
  // The outer result tells whether the job could be run, the inner one is the job's own status;
  // both have to be good.
  if (r && *r) return false;
  if (!what.empty())
    log::event(log::Level::Warn, kTarget, std::move(fields), "{}: {:#}", what,
               r ? r->error() : r.error());
  return true;
}

}  // namespace

protocol::ControlMessage action_result(std::string action, std::optional<std::string_view> reason) {
  return protocol::ControlMessage{cm::ActionResult{
      std::move(action), !reason, reason ? std::optional<std::string>(*reason) : std::nullopt}};
}

// done_ has no practical limit, because an outcome lost to a full queue would leave its running
// flag set for good.
HostActions::HostActions(Context context, runtime::Executor ex)
    : cx_(std::move(context)),
      ex_(std::move(ex)),
      done_(std::numeric_limits<std::size_t>::max()),
      source_(done_.receiver) {
  if (!cx_.logind_pool) cx_.logind_pool = cx_.pool;
}

std::function<Status()> HostActions::lock_job() const {
  return [state = cx_.state] { return state->lock_screen(); };
}

void HostActions::handle(const std::string& name, const protocol::Permissions& perms) {
  const bool dry = cx_.state->dry_run();
  std::optional<std::string_view> reason;
  if (name == "sas") {
    // The right is checked first, so a viewer without it gets the same answer whether or not a
    // request is running.
    if (!perms.input) {
      report_sas_result("permission_denied");
    } else if (dry) {
      log::event(log::Level::Info, kTarget, {{"session", cx_.session_id}},
                 "dry-run: Ctrl+Alt+Del requested (not sent)");
      // A dry run is answered at once and leaves sas_in_progress_ alone, since no outcome will
      // come to clear it.
      report_sas_result(std::nullopt);
    } else if (sas_in_progress_) {
      report_sas_result("rate_limited");
    } else {
      sas_in_progress_ = true;
      start_sas_request();
    }
    return;
  }
  std::function<Status()> job;
  if (name == "restart") {
    if (!perms.restart) {
      reason = "permission_denied";
    } else if (!cx_.state->settings_snapshot().allow_restart) {
      reason = "host_disabled";
    } else {
      job = [device = cx_.device, dry]() -> Status {
        // A device is told of the dry run and deals with it itself; the lines below serve a host
        // without one.
        if (device) return device->restart_computer(dry);
        if (dry) {
          log::info(kTarget, "dry-run: restart requested (not applied)");
          return {};
        }
        return fail("restart is not available");
      };
    }
  } else if (name == "lock") {
    if (!perms.input)
      reason = "permission_denied";
    else
      job = lock_job();
  } else if (name == "home" || name == "back" || name == "recents") {
    reason = perms.input ? "unsupported" : "permission_denied";
  } else {
    reason = "unknown_action";
  }
  // job is set only if the request passed its checks. A lock asked for while a restart is running
  // has one and becomes rate_limited, while a refused request keeps its own reason.
  if (job && !action_running_) {
    action_running_ = true;
    start_action(name, std::move(job));
    return;
  }
  if (job) reason = "rate_limited";
  report_action(name, reason);
}

void HostActions::start_action(std::string name, std::function<Status()> job) {
  runtime::start_job(
      ex_, *cx_.logind_pool, std::move(job), done_.sender,
      [name, fields = std::vector<log::Field>{{"session", cx_.session_id}}](
          const Result<Status>& r) mutable {
        // The empty label keeps a failed restart out of this log; the viewer is told "failed" in
        // both cases.
        const bool failed = job_failed(r, name == "lock" ? "lock workstation" : "", fields);
        return Outcome{ActionDone{
            std::move(name), failed ? std::optional<std::string_view>("failed") : std::nullopt}};
      },
      "action " + name);
}

void HostActions::report_action(const std::string& name, std::optional<std::string_view> reason) {
  log::event(log::Level::Info, kTarget, {{"session", cx_.session_id}}, "action {}: {}", name,
             reason ? *reason : "ok");
  cx_.send(action_result(name, reason));
}

void HostActions::take() {
  auto taken = source_.take();
  if (!taken) return;  // the actions keep a sender; cannot close
  Outcome done = std::move(*taken);
  if (auto* b = std::get_if<BlockDone>(&done)) {
    block_running_ = false;
    // A failed job counts as applied as well, so that a failure is not repeated endlessly.
    block_applied_ = b->on;
    // Only the latest wish matters. If off and then on were asked while an "on" job ran, nothing
    // more starts; if off was the last, one more job follows.
    if (block_wanted_ != block_applied_) start_block(block_wanted_);
    return;
  }
  if (auto* a = std::get_if<ActionDone>(&done)) {
    action_running_ = false;
    report_action(a->name, a->reason);
    return;
  }
  auto& outcome = std::get<SasOutcome>(done);
  sas_in_progress_ = false;
  if (outcome.error)
    report_sas_result(sas_error_word(*outcome.error));
  else
    report_sas_result(std::nullopt);
}

void HostActions::start_sas_request() {
  auto client = cx_.sas;
  // The missing client is answered through the same queue, so take clears sas_in_progress_ as for
  // a real request.
  if (!client) {
    (void)done_.sender.try_send(Outcome{SasOutcome{SasError::Unsupported, {}}});
    return;
  }
  runtime::spawn_detached(
      ex_,
      [client, pool = cx_.pool, clock = cx_.clock, ex = ex_,
       tx = done_.sender]() mutable -> Task<void> {
        // The client bounds its own waits by the real deadline; the session's clock bounds the
        // wait here, so exactly one outcome is reported either way.
        Channel<SasOutcome> result(1);
        // The deadline is fixed before the job is posted, so time spent waiting for a free pool
        // thread uses up part of the five seconds.
        auto job = [client, tx = result.sender,
                    deadline = std::chrono::steady_clock::now() + kSasDeadline]() mutable {
          (void)tx.try_send(client->send(deadline));
        };
        boost::asio::post(*pool, std::move(job));
        // Leaves the job with the only sender. If it vanishes without an answer, the channel
        // closes and the wait ends at once instead of lasting the full five seconds.
        result.sender = {};
        auto op = runtime::answer_within(ex, *clock, result.receiver, kSasDeadline);
        auto answer = co_await std::move(op);
        SasOutcome outcome;
        if (answer)
          outcome = std::move(*answer);
        else if (answer.error() == runtime::NoAnswer::TimedOut)
          outcome = SasOutcome{SasError::Failed, "timed out"};
        else
          outcome = SasOutcome{SasError::Failed, "task: the request ended without an answer"};
        if (outcome.error == SasError::Failed)
          log::warn(kTarget, "sas request: {}", outcome.message);
        (void)tx.try_send(Outcome{std::move(outcome)});
      },
      "sas request");
}

void HostActions::report_sas_result(std::optional<std::string_view> word) {
  log::event(log::Level::Info, kTarget, {{"session", cx_.session_id}}, "action sas: {}",
             word ? *word : "ok");
  cx_.state->record_audit("sas", {{"session", cx_.session_id},
                                  {"ok", !word},
                                  {"reason", word ? nlohmann::json(std::string(*word)) : nullptr}});
  cx_.send(action_result("sas", word));
}

std::function<Status()> HostActions::block_job(bool on) const {
  // The holder joins session and generation, for example "abc#3", so a later generation of the
  // same session is a different holder.
  return [device = cx_.device, on, dry = cx_.state->dry_run(),
          holder = fmt::format("{}#{}", cx_.session_id, cx_.generation)]() -> Status {
    if (device) return device->block_input(holder, on, dry);
    if (dry) {
      log::info(kTarget, "dry-run: block input {} (not applied)", on ? "on" : "off");
      return {};
    }
    return fail("input blocking is not available");
  };
}

void HostActions::block_input(bool on) {
  // Compared with the wish, not with what is applied, so repeating a request while its job runs
  // adds nothing.
  if (on == block_wanted_) return;
  block_wanted_ = on;
  // With a job under way, take sees the new wish when that job ends and starts the next one; two
  // block jobs do not overlap.
  if (!block_running_) start_block(on);
}

void HostActions::start_block(bool on) {
  block_running_ = true;
  runtime::start_job(
      ex_, *cx_.pool, block_job(on), done_.sender,
      [on, fields = std::vector<log::Field>{{"session", cx_.session_id}}](
          const Result<Status>& r) mutable {
        (void)job_failed(r, "block input", std::move(fields));
        return Outcome{BlockDone{on}};
      },
      "block input job");
}

Task<void> HostActions::unblock_input() {
  block_input(false);
  // May take two rounds: if "on" is still running, its end starts the "off" job, and the loop
  // leaves after that one. Other outcomes arriving meanwhile are reported as usual.
  while (block_running_) {
    runtime::Selector select;
    runtime::Source* ready = co_await select(source_);
    (void)ready;
    take();
  }
}

// Goes around the action slot and the viewer's rights, so it runs even while an action is in
// progress, and sends the viewer nothing. A failure is only logged.
Task<void> HostActions::lock_now() {
  std::vector<log::Field> fields{{"session", cx_.session_id}};
  auto op = runtime::run_blocking(*cx_.logind_pool, lock_job(), "lock job");
  (void)job_failed(co_await std::move(op), "lock workstation", std::move(fields));
}

}  // namespace velmora::session

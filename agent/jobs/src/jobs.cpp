/*
 * Runs printer, program, wake and log requests from the server as coroutines. Each copies what its
 * device call needs into a lambda, awaits that lambda on the context's system pool, and sends back
 * a result carrying the request's id. A service that is missing or throws becomes a result word or
 * error text, so the server still gets an answer while the link is open. Log collection differs:
 * it checks several conditions first, admits one run at a time and sends its parts ahead of a
 * closing summary.
 */
#include "agent/jobs/jobs.hpp"

#include <stdexcept>

#include "platform/log.hpp"

namespace velmora::jobs {

namespace {

constexpr std::string_view kTarget = "agent::signal_client";
using protocol::AgentToServer;

// Calls a device service; a missing one fails like a job that could not run.
template <class F, class... Args>
auto call(const F& service, const char* name, Args&&... args) {
  // The job lambdas call this on the pool, so the throw surfaces as a failed result at the
  // awaiting coroutine. An empty wake service, for instance, gives "wake-on-lan is not available
  // on this device".
  if (!service) throw std::runtime_error(std::string(name) + " is not available on this device");
  return service(std::forward<Args>(args)...);
}

// Queues an answer (dropped when the link is closed).
template <class M>
runtime::Task<void> answer(context::ServerLinkSender& link, M& message) {
  // Empties the caller's message, which must not be read afterwards.
  AgentToServer out{std::move(message)};
  co_await link.send(std::move(out));
}

// Runs a device service that answers with one result word on the system pool and sends the
// word as `Reply` {request_id, result}; `failed` when the job could not run. Every argument is
// the caller's named value (see answer).
template <class Reply, class Job>
runtime::Task<void> answer_word(context::ServerLinkSender& link, const context::AgentContext& ctx,
                                const std::string& request_id, std::string_view name, Job& job,
                                std::string_view failed) {
  // The job is moved out of the caller's variable, so it can run only once.
  auto r = co_await runtime::run_blocking(ctx.system(), std::move(job), name);
  Reply out{request_id, r ? std::move(*r) : std::string(failed)};
  co_await answer(link, out);
}

}  // namespace

runtime::Task<void> printer_check_job(protocol::ServerToAgent::PrinterCheck req,
                                      context::ServerLinkSender link,
                                      std::shared_ptr<const context::AgentContext> ctx) {
  log::info(kTarget, "printer check asked by the server");
  // Holding the shared pointer keeps the context alive for as long as the pool has the job.
  auto job = [ctx] { return call(ctx->devices->check_printers, "printer check"); };
  auto r = co_await runtime::run_blocking(ctx->system(), std::move(job), "printer check");
  AgentToServer::PrinterCheckResult out{.request_id = req.request_id};
  // Three outcomes: a failed run gives the fixed word "error", a port list fills `ports`, and
  // otherwise the service's own text becomes the error.
  if (!r)
    out.error = "error";
  else if (auto* ports = std::get_if<std::vector<protocol::PortCheck>>(&*r))
    out.ports = std::move(*ports);
  else
    out.error = std::get<std::string>(std::move(*r));
  co_await answer(link, out);
}

runtime::Task<void> printer_test_job(protocol::ServerToAgent::PrinterTest req,
                                     context::ServerLinkSender link,
                                     std::shared_ptr<const context::AgentContext> ctx) {
  log::event(log::Level::Info, kTarget, {{"port", req.port}, {"baud", req.baud}},
             "test print asked by the server");
  // The request is copied, not moved, because its id is still needed for the answer.
  auto job = [ctx, req] {
    return call(ctx->devices->test_print, "test print", req.port, req.baud, req.lines);
  };
  co_await answer_word<AgentToServer::PrinterTestResult>(link, *ctx, req.request_id, "test print",
                                                         job, "error");
}

runtime::Task<void> program_control_job(protocol::ServerToAgent::ProgramControl req,
                                        context::ServerLinkSender link,
                                        std::shared_ptr<const context::AgentContext> ctx) {
  log::event(log::Level::Info, kTarget,
             {{"index", req.index}, {"action", protocol::program_action_label(req.action)}},
             "program start/stop asked by the server");
  // One snapshot supplies both program lists, so they belong to the same state of the settings.
  auto settings = ctx->state->settings_snapshot();
  context::ProgramControlRequest request{settings.watch_programs,
                                         settings.remote_programs,
                                         ctx->state->login_screen_mode(),
                                         req.index,
                                         req.label,
                                         req.action};
  auto job = [ctx, request] {
    return call(ctx->devices->control_program, "program control", request);
  };
  auto r = co_await runtime::run_blocking(ctx->system(), std::move(job), "program control");
  // "failed" stands, with no programs, unless the service returns a result.
  AgentToServer::ProgramControlResult out{.request_id = req.request_id, .result = "failed"};
  if (r) {
    out.result = std::move(r->result);
    out.programs = std::move(r->programs);
  }
  co_await answer(link, out);
  // Notified after the answer and also when the job failed.
  ctx->signals->watch_lists_changed.notify();
}

runtime::Task<void> wake_job(protocol::ServerToAgent::Wake req, context::ServerLinkSender link,
                             std::shared_ptr<const context::AgentContext> ctx) {
  log::info(kTarget, "Wake-on-LAN for a company device on this LAN asked by the server");
  auto job = [ctx, req] {
    return call(ctx->devices->wake_on_lan, "wake-on-lan", req.mac, req.ip, req.prefix);
  };
  co_await answer_word<AgentToServer::WakeResult>(link, *ctx, req.request_id, "wake-on-lan", job,
                                                  "failed");
}

runtime::Task<void> log_collect_job(protocol::ServerToAgent::LogCollect req,
                                    context::ServerLinkSender link,
                                    std::shared_ptr<const context::AgentContext> ctx) {
  log::event(log::Level::Info, kTarget, {{"days", req.days}}, "log collection asked by the server");
  auto log_files = ctx->state->settings_snapshot().log_files;
  AgentToServer::LogCollectResult refused{.request_id = req.request_id};
  // The first matching reason wins. Taking the claim comes last, so a request refused for another
  // reason never holds it.
  if (!ctx->state->org_device_for_current_server())
    refused.result = "not_company_device";
  else if (ctx->state->login_screen_mode())
    refused.result = "locked";
  else if (log_files.empty())
    refused.result = "no_sources";
  else if (!context::try_begin_log_collect())
    refused.result = "busy";
  if (!refused.result.empty()) co_return co_await answer(link, refused);
  // Declared only after the refusals have returned, so a "busy" request cannot release the running
  // collection's claim. From here every exit releases it, early returns and exceptions included.
  struct Claim {
    ~Claim() { context::end_log_collect(); }
  } claim;

  auto job = [ctx, log_files, days = req.days] {
    return call(ctx->devices->collect_logs, "log collection", log_files, days);
  };
  auto r = co_await runtime::run_blocking(ctx->system(), std::move(job), "log collection");
  // Covers both a run that threw and a service that returned nothing.
  if (!r || !*r) {
    refused.result = "failed";
    co_return co_await answer(link, refused);
  }
  // Refers into `r`; moving the parts out below leaves the totals intact for the summary.
  auto& logs = **r;
  for (auto& part : logs.parts) {
    AgentToServer message{AgentToServer::LogCollectPart{
        req.request_id, std::move(part.source), std::move(part.file), std::move(part.lines)}};
    bool queued = co_await link.send(std::move(message));
    // With the link closed, the remaining parts and the summary are skipped.
    if (!queued) co_return;
  }
  log::event(log::Level::Info, kTarget,
             {{"files", logs.files}, {"lines", logs.lines}, {"bytes", logs.bytes}},
             "log collection sent");
  AgentToServer::LogCollectResult result{
      .request_id = req.request_id,
      .result = logs.files > 0 ? "ok" : "no_files",
      .files = logs.files,
      .lines = logs.lines,
      .bytes = logs.bytes,
      .truncated = logs.truncated,
  };
  co_await answer(link, result);
}

}  // namespace velmora::jobs

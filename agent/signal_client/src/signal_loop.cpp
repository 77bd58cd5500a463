/*
 * Runs one connection to the signalling server from registration to close. signal_loop moves the
 * work onto a new strand, connect_and_serve registers and passes the socket on, and
 * serve_connection starts a reader coroutine beside LiveConnection::run. The reader feeds frames
 * through a one-slot channel into run's select loop, which also takes timers, wake signals and
 * queued messages, one per turn. Slow status facts are gathered in a detached task and come back
 * through a channel. A successful Status means an orderly end, an error means a failed link, and
 * signal_task picks its next step from that.
 */
#include "agent/signal_client/signal_loop.hpp"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/signal_client/dispatch.hpp"
#include "agent/signal_client/handover.hpp"
#include "agent/signal_client/registration.hpp"
#include "platform/log.hpp"

namespace velmora::signal_client {

namespace {

using namespace std::chrono_literals;
using protocol::AgentToServer;

constexpr std::string_view kTarget = "agent::signal_client";
constexpr auto kLoginCheckPeriod = 1s;
constexpr auto kAuditPeriod = 2s;
constexpr auto kStatusPeriod = 30s;
constexpr auto kPingPeriod = 15s;
constexpr auto kLookupThrottle = 10500ms;
// Status ticks come every 30 s, so a full report falls due on about every tenth tick (300 / 30).
// The ticks between gather only disk figures, and only while the UI was seen within the last 60 s.
constexpr auto kFullReportAge = 300s;
constexpr auto kUiWatchedWithin = 60s;

using ReadEvent = Result<std::optional<std::string>>;

// An empty service is reported by throwing. The callers run this inside run_blocking jobs and test
// the result, so a missing service leaves its part of the report out instead of ending the
// connection.
template <class F>
auto call_service(const F& service) {
  if (!service) throw std::runtime_error("not available on this device");
  return service();
}

// Reads frames into the connection's queue until the stream ends, fails or nobody listens.
runtime::Task<void> read_frames(std::shared_ptr<TextLink> socket, runtime::Sender<ReadEvent> out) {
  for (;;) {
    auto frame = co_await socket->read_text();
    // Worked out before the move below empties `frame`. An error or an empty optional is the last
    // event, and it is still sent so that the loop learns how the stream ended.
    const bool last = !frame || !*frame;
    const bool sent = co_await out.send(std::move(frame));
    if (!sent || last) co_return;
  }
}

class LiveConnection {
 public:
  // `ex` is the connection's strand; each session gets a strand of its own on `sessions_ex`.
  LiveConnection(std::shared_ptr<const context::AgentContext> ctx, std::shared_ptr<TextLink> socket,
                 runtime::Executor ex, runtime::Executor sessions_ex, std::string url)
      : ctx_(std::move(ctx)),
        st_(*ctx_->state),
        ex_(ex),
        url_(std::move(url)),
        dispatch_(ctx_, std::move(socket), std::move(ex), std::move(sessions_ex)) {}

  // Must be called before run(), which builds its frame source over this receiver.
  void set_frames(runtime::Receiver<ReadEvent> rx) { frames_ = std::move(rx); }

  runtime::Task<Status> run();

  // Drops the map, the ended-session queue and the outgoing queue: inboxes close, queued
  // messages are lost.
  void finish() {
    dispatch_.finish();
    // A reader waiting in send() gets false once the receiver is closed and returns;
    // serve_connection waits for that.
    frames_.close();
  }

 private:
  runtime::Task<DispatchOutcome> on_frame(std::optional<ReadEvent> event);
  runtime::Task<Status> write(const AgentToServer& message) { return dispatch_.write(message); }
  runtime::Task<Status> send_audit();
  // The facts of a status report, gathered apart from the loop on the report's own lane.
  struct Gathered {
    std::optional<AgentToServer::StatusReport> report;  // none: only the disks were asked
    Clock::time_point made;
    bool watched = false;
  };
  void start_status_report();
  // Static on purpose: it works from its own shared context and sender, never from `this`, so it
  // may outlive the connection that started it.
  static runtime::Task<void> gather_status(std::shared_ptr<const context::AgentContext> ctx,
                                           bool due, Gathered out, runtime::Sender<Gathered> done);
  runtime::Task<Status> send_status(Gathered gathered);
  runtime::Task<Result<std::optional<Clock::time_point>>> send_device_lookup();

  std::shared_ptr<const context::AgentContext> ctx_;
  state::AgentState& st_;
  runtime::Executor ex_;
  std::string url_;
  ServerDispatch dispatch_;
  runtime::Receiver<ReadEvent> frames_;

  // One slot is enough, because gathering_ lets only one gather run until its result has been
  // received.
  runtime::Channel<Gathered> gathered_{1};
  bool gathering_ = false;  // a report's facts are being gathered
  // Empty means that no report has been sent yet or that the watch lists changed; either way a
  // full report is due.
  std::optional<Clock::time_point> last_status_;
  std::optional<Clock::time_point> last_lookup_;
  // Filled by run(), since a timer needs the executor and clock. send_status dereferences it, so
  // it may only be called from within run().
  std::optional<runtime::Timer> lookup_due_;
};

runtime::Task<Status> LiveConnection::run() {
  auto& clock = *ctx_->clock;
  auto& signals = *ctx_->signals;
  // Offers this connection to the rest of the agent. signal_task withdraws it after signal_loop
  // returns.
  st_.set_server_link(context::offer_to(dispatch_.link()));
  runtime::Timer ping(ex_, clock, kPingPeriod);
  ping.reset();  // the first ping goes out one period after registration
  runtime::Timer audit(ex_, clock, kAuditPeriod);
  runtime::Timer status(ex_, clock, kStatusPeriod);
  runtime::Timer login_check(ex_, clock, kLoginCheckPeriod);
  // The check for a login-screen agent is off when this process is itself in login-screen mode, so
  // that it does not step aside for itself.
  login_check.enabled = !st_.login_screen_mode();
  auto& lookup_due = lookup_due_.emplace(ex_, clock);

  runtime::Recv<ReadEvent> frame(frames_);
  runtime::Recv<AgentToServer> outgoing(dispatch_.outgoing());
  runtime::Recv<context::EndedSession> ended(dispatch_.ended());
  runtime::Recv<Gathered> gathered(gathered_.receiver);
  runtime::Wake watch_lists(signals.watch_lists_changed);
  runtime::Wake devices(signals.devices_changed);
  runtime::Wake reconnect(signals.reconnect);
  runtime::Selector select;

  for (;;) {
    // One source is handled per turn and its branch awaits its write before the next select, so
    // writes made by these branches do not overlap.
    runtime::Source* ready =
        co_await select(login_check, frame, outgoing, ended, audit, status, gathered, watch_lists,
                        devices, lookup_due, ping, reconnect);
    if (ready == &login_check) {
      if (login_screen_agent_active(*ctx_)) {
        log::info(kTarget, "a login-screen agent takes over this device");
        // Success rather than an error: signal_task sees the active login-screen agent itself and
        // hands the sessions over.
        co_return Status{};
      }
    } else if (ready == &frame) {
      auto event = std::exchange(frame.value, std::nullopt);
      // A set outcome ends the connection with that status; an empty one means carry on.
      if (auto out = co_await on_frame(std::move(event))) co_return *out;
    } else if (ready == &outgoing) {
      if (auto w = co_await write(*outgoing.value); !w) co_return w;
    } else if (ready == &ended) {
      if (ended.value) dispatch_.session_ended(*ended.value);
    } else if (ready == &audit) {
      if (auto w = co_await send_audit(); !w) co_return w;
    } else if (ready == &status) {
      start_status_report();
    } else if (ready == &gathered) {
      // Cleared even when no value came, or later ticks would never start another gather.
      gathering_ = false;
      if (!gathered.value) continue;
      auto sent = send_status(std::move(*gathered.value));
      if (auto w = co_await std::move(sent); !w) co_return w;
    } else if (ready == &watch_lists) {
      // Nothing is sent here. Without a last time, start_status_report counts a full report as due
      // when its tick comes.
      last_status_.reset();
    } else if (ready == &devices || ready == &lookup_due) {
      auto next = co_await send_device_lookup();
      if (!next) co_return std::unexpected(next.error());
      // An empty `next` disarms the timer; a time makes this same branch run again when the
      // throttle has passed.
      lookup_due.set(*next);
    } else if (ready == &ping) {
      const AgentToServer ping_message{AgentToServer::Ping{}};
      if (auto w = co_await write(ping_message); !w) co_return w;
    } else if (ready == &reconnect) {
      log::info(kTarget, "server settings changed; reconnecting");
      // Ending with success makes signal_task reset its backoff before it connects with the new
      // settings.
      co_return Status{};
    }
  }
}

// Unwraps three layers: no event means the queue closed, an error means the read failed, and an
// empty optional means the server ended the stream. The first and last count as orderly ends; only
// real text reaches the dispatcher.
runtime::Task<DispatchOutcome> LiveConnection::on_frame(std::optional<ReadEvent> event) {
  if (!event) co_return Status{};
  if (!*event) co_return std::unexpected(event->error());
  if (!**event) co_return Status{};
  co_return co_await dispatch_.on_text(***event);
}

runtime::Task<Status> LiveConnection::send_audit() {
  // The oldest events in one bounded message; the next batch follows once these are
  // acknowledged, so the order holds and a long backlog never outgrows a frame.
  auto events = telemetry::pending_audit_batch(ctx_->audit);
  if (events.empty()) co_return Status{};
  const AgentToServer message{AgentToServer::Audit{std::move(events)}};
  co_return co_await write(message);
}

// Returns an error if the write failed, a time if the caller must try again later, or nothing if
// no retry is needed. With the last lookup at 100 s, a call at 104 s is inside the 10.5 s
// throttle, sends nothing and returns 110.5 s. Callers put the result into lookup_due_, so a
// throttled change is delayed and not lost.
runtime::Task<Result<std::optional<Clock::time_point>>> LiveConnection::send_device_lookup() {
  auto codes = st_.saved_device_codes();
  if (codes.empty()) co_return std::nullopt;
  const auto now = ctx_->clock->now();
  if (last_lookup_ && now - *last_lookup_ < kLookupThrottle)
    co_return std::optional(*last_lookup_ + kLookupThrottle);
  const AgentToServer message{AgentToServer::LookupDevices{std::move(codes)}};
  if (auto w = co_await write(message); !w) co_return std::unexpected(w.error());
  last_lookup_ = now;
  co_return std::nullopt;
}

// Decides what this tick gathers. At 90 s after the last report nothing is due, so a watched UI
// gets disk figures only and an unwatched one gets nothing; at 300 s the full report is gathered
// either way.
void LiveConnection::start_status_report() {
  const auto now = ctx_->clock->now();
  Gathered out{std::nullopt, now, st_.ui_seen_within(kUiWatchedWithin)};
  const bool due = !last_status_ || now - *last_status_ >= kFullReportAge;
  // A tick that finds a gather still running is skipped. last_status_ stays as it was, so a due
  // report is still due at the next tick.
  if ((!due && !out.watched) || gathering_) return;
  gathering_ = true;
  runtime::spawn_detached(ex_, gather_status(ctx_, due, std::move(out), gathered_.sender),
                          "status report");
}

runtime::Task<void> LiveConnection::gather_status(std::shared_ptr<const context::AgentContext> ctx,
                                                  bool due, Gathered out,
                                                  runtime::Sender<Gathered> done) {
  auto& pool = ctx->report();
  const auto devices = ctx->devices;
  auto disks_job = [devices] { return call_service(devices->fixed_disks); };
  auto disks = co_await runtime::run_blocking(pool, std::move(disks_job), "fixed disks");
  // A failed query becomes an empty list, which goes both to the local state and into a due
  // report.
  std::vector<protocol::DiskUsage> disk_list = disks ? std::move(*disks) : decltype(disk_list){};
  ctx->state->set_disk_usage(disk_list);

  if (due) {
    AgentToServer::StatusReport report{.disks = std::move(disk_list)};
    auto hw_job = [devices] { return call_service(devices->hardware_inventory); };
    auto hw = co_await runtime::run_blocking(pool, std::move(hw_job), "hardware");
    // One snapshot serves the program list, the control flag and the log labels, so a settings
    // change midway cannot mix old and new values in one report.
    const auto settings = ctx->state->settings_snapshot();
    auto programs_job = [devices, list = settings.watch_programs] {
      // Checked by hand because call_service only fits services without arguments.
      if (!devices->program_statuses) throw std::runtime_error("not available on this device");
      return devices->program_statuses(list);
    };
    auto programs = co_await runtime::run_blocking(pool, std::move(programs_job), "program states");
    if (hw) {
      report.hardware = std::move(*hw);
      // Program states travel inside the hardware section, so they are dropped when the hardware
      // query fails, even if they were read.
      report.hardware->programs = programs ? std::move(*programs) : std::nullopt;
      report.hardware->program_control = settings.remote_programs;
      // Rebuilt from the settings, and only the label of each log file goes into the report.
      report.hardware->log_sources.clear();
      for (const auto& f : settings.log_files)
        report.hardware->log_sources.push_back(f.label);
    }
    auto net_job = [devices] { return call_service(devices->local_network); };
    auto net = co_await runtime::run_blocking(pool, std::move(net_job), "local network");
    if (net) report.net = std::move(*net);
    out.report = std::move(report);
  }
  co_await done.send(std::move(out));  // dropped when the connection has ended
}

// Runs back on the loop, where writing is allowed. A disk-only result writes no report but, while
// the UI is watched, still refreshes the device lookup under the same throttle.
runtime::Task<Status> LiveConnection::send_status(Gathered gathered) {
  if (gathered.report) {
    const AgentToServer message{std::move(*gathered.report)};
    if (auto w = co_await write(message); !w) co_return w;
    last_status_ = gathered.made;  // the report's age counts from when it was asked for
  }
  if (gathered.watched) {
    auto next = co_await send_device_lookup();
    if (!next) co_return std::unexpected(next.error());
    lookup_due_->set(*next);
  }
  co_return Status{};
}

}  // namespace

runtime::Task<Status> serve_connection(std::shared_ptr<TextLink> socket,
                                       std::shared_ptr<const context::AgentContext> ctx,
                                       std::string server_url, runtime::Executor sessions_ex) {
  auto ex = co_await runtime::asio::this_coro::executor;
  LiveConnection live(ctx, socket, ex, std::move(sessions_ex), std::move(server_url));
  // With one slot, the reader stops reading while the loop is busy instead of piling up frames in
  // memory.
  runtime::Channel<ReadEvent> frames(1);
  live.set_frames(std::move(frames.receiver));
  runtime::Notify reader_done;
  // The handler refers to the local reader_done, so this coroutine must not finish before the
  // reader has.
  runtime::asio::co_spawn(ex, read_frames(socket, std::move(frames.sender)),
                          [&reader_done](std::exception_ptr) { reader_done.notify(); });

  Status result;
  try {
    result = co_await live.run();
  } catch (const std::exception& e) {
    // An exception becomes an ordinary error here, so the shutdown below runs on every path;
    // co_await is not allowed inside a catch handler.
    result = fail("signalling loop failed: {}", e.what());
  }
  // The order matters. finish() releases a reader blocked on a full queue, close() ends a read
  // still pending on the socket, and only then is the wait sure to end.
  live.finish();
  co_await socket->close();
  co_await reader_done.wait();
  co_return result;
}

namespace {

// The connection itself, on its strand.
runtime::Task<Status> connect_and_serve(state::Connection connection,
                                        std::optional<std::string> enrollment_token,
                                        std::shared_ptr<const context::AgentContext> ctx,
                                        std::shared_ptr<tls::TlsConfig> tls, WsTimings timings,
                                        runtime::Executor sessions_ex) {
  std::optional<protocol::SysInfo> sysinfo;
  // Without this service, registration goes ahead with no system identity.
  if (ctx->devices->system_identity) sysinfo = ctx->devices->system_identity();
  auto op = connect_and_register(connection, enrollment_token, *ctx->state, *ctx->pool,
                                 std::move(tls), timings, std::move(sysinfo));
  auto registered = co_await std::move(op);
  if (!registered) co_return std::unexpected(registered.error());
  std::shared_ptr<WsClient> socket = std::move(*registered);
  auto serve = serve_connection(std::move(socket), std::move(ctx), connection.server_url,
                                std::move(sessions_ex));
  co_return co_await std::move(serve);
}

}  // namespace

runtime::Task<Status> signal_loop(state::Connection connection,
                                  std::optional<std::string> enrollment_token,
                                  std::shared_ptr<const context::AgentContext> ctx,
                                  std::shared_ptr<tls::TlsConfig> tls, WsTimings timings) {
  // The stream, its timers and the loop run on one strand of their own, whatever the caller's
  // executor and however many threads run it.
  const runtime::Executor ex = co_await runtime::asio::this_coro::executor;
  // `ex` goes in as the sessions' executor, not the new strand, so sessions can run beside the
  // connection instead of taking turns with it.
  auto body = connect_and_serve(std::move(connection), std::move(enrollment_token), std::move(ctx),
                                std::move(tls), timings, ex);
  auto op = runtime::run_on(runtime::asio::make_strand(ex), std::move(body));
  co_return co_await std::move(op);
}

}  // namespace velmora::signal_client

#include "agent/signal_client/signal_loop.hpp"

#include <chrono>
#include <map>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/jobs/jobs.hpp"
#include "agent/signal_client/handover.hpp"
#include "agent/signal_client/registration.hpp"
#include "agent/signal_client/session_task.hpp"
#include "agent/state/admission.hpp"
#include "platform/log.hpp"
#include "protocol/code.hpp"
#include "protocol/text.hpp"

namespace velmora::signal_client {

namespace {

using namespace std::chrono_literals;
using protocol::AgentToServer;
using protocol::ServerToAgent;

constexpr std::string_view kTarget = "agent::signal_client";
constexpr auto kLoginCheckPeriod = 1s;
constexpr auto kAuditPeriod = 2s;
constexpr auto kStatusPeriod = 30s;
constexpr auto kPingPeriod = 15s;
constexpr auto kLookupThrottle = 10500ms;
constexpr auto kFullReportAge = 300s;
constexpr auto kUiWatchedWithin = 60s;

using ReadEvent = Result<std::optional<std::string>>;

runtime::Task<Status> write_message(TextLink& socket, const AgentToServer& message) {
  auto text = message.to_json();
  co_return co_await socket.write_text(std::move(text));
}

template <class F>
auto call_service(const F& service) {
  if (!service) throw std::runtime_error("not available on this device");
  return service();
}

// Reads frames into the connection's queue until the stream ends, fails or nobody listens.
runtime::Task<void> read_frames(std::shared_ptr<TextLink> socket, runtime::Sender<ReadEvent> out) {
  for (;;) {
    auto frame = co_await socket->read_text();
    const bool last = !frame || !*frame;
    const bool sent = co_await out.send(std::move(frame));
    if (!sent || last) co_return;
  }
}

// A text frame that ends the connection, or nothing to go on.
using Outcome = std::optional<Status>;

class LiveConnection {
 public:
  // `ex` is the connection's strand; each session gets a strand of its own on `sessions_ex`.
  LiveConnection(std::shared_ptr<const context::AgentContext> ctx, std::shared_ptr<TextLink> socket,
                 runtime::Executor ex, runtime::Executor sessions_ex, std::string url)
      : ctx_(std::move(ctx)),
        st_(*ctx_->state),
        socket_(std::move(socket)),
        ex_(std::move(ex)),
        sessions_ex_(std::move(sessions_ex)),
        url_(std::move(url)) {}

  runtime::Receiver<ReadEvent>& frames() { return frames_; }
  void set_frames(runtime::Receiver<ReadEvent> rx) { frames_ = std::move(rx); }

  runtime::Task<Status> run();

  // Drops the map, the ended-session queue and the outgoing queue: inboxes close, queued
  // messages are lost.
  void finish() {
    inboxes_.clear();
    ended_rx_.close();
    link_rx_.close();
    frames_.close();
  }

 private:
  struct InboxEntry {
    context::InboxSender tx;
    std::uint64_t generation = 0;
  };
  enum class Delivery { Delivered, Closed };

  runtime::Task<Outcome> on_frame(std::optional<ReadEvent> event);
  runtime::Task<Outcome> dispatch(ServerToAgent message);
  runtime::Task<Outcome> accept_viewer(ServerToAgent::ConnectRequest req);
  runtime::Task<Outcome> route_signal(ServerToAgent::Signal sig);
  runtime::Task<std::variant<Delivery, Status>> deliver(const context::InboxSender& tx,
                                                        const protocol::SignalPayload& payload);
  runtime::Task<Status> enqueue_own(AgentToServer message);
  runtime::Task<Status> write(const AgentToServer& message) {
    return write_message(*socket_, message);
  }
  runtime::Task<Status> send_audit();
  // The facts of a status report, gathered apart from the loop on the report's own lane.
  struct Gathered {
    std::optional<AgentToServer::StatusReport> report;  // none: only the disks were asked
    Clock::time_point made;
    bool watched = false;
  };
  void start_status_report();
  static runtime::Task<void> gather_status(std::shared_ptr<const context::AgentContext> ctx,
                                           bool due, Gathered out, runtime::Sender<Gathered> done);
  runtime::Task<Status> send_status(Gathered gathered);
  runtime::Task<Result<std::optional<Clock::time_point>>> send_device_lookup();
  void session_ended(const context::EndedSession& ended);
  template <class Job, class Req>
  void start_job(Job job, Req req, const char* name);

  std::shared_ptr<const context::AgentContext> ctx_;
  state::AgentState& st_;
  std::shared_ptr<TextLink> socket_;
  runtime::Executor ex_;
  runtime::Executor sessions_ex_;
  std::string url_;

  runtime::Channel<AgentToServer> link_{context::kServerLinkCapacity};
  context::ServerLinkSender& link_tx_ = link_.sender;
  context::ServerLinkReceiver& link_rx_ = link_.receiver;
  runtime::Channel<context::EndedSession> ended_{context::kEndedSessionCapacity};
  context::EndedReceiver& ended_rx_ = ended_.receiver;
  std::map<std::string, InboxEntry> inboxes_;
  runtime::Receiver<ReadEvent> frames_;

  runtime::Channel<Gathered> gathered_{1};
  bool gathering_ = false;  // a report's facts are being gathered
  std::optional<Clock::time_point> last_status_;
  std::optional<Clock::time_point> last_lookup_;
  std::optional<runtime::Timer> lookup_due_;
};

runtime::Task<Status> LiveConnection::run() {
  auto& clock = *ctx_->clock;
  auto& signals = *ctx_->signals;
  st_.set_server_link(context::offer_to(link_tx_));
  runtime::Timer ping(ex_, clock, kPingPeriod);
  ping.reset();  // the first ping goes out one period after registration
  runtime::Timer audit(ex_, clock, kAuditPeriod);
  runtime::Timer status(ex_, clock, kStatusPeriod);
  runtime::Timer login_check(ex_, clock, kLoginCheckPeriod);
  login_check.enabled = !st_.login_screen_mode();
  auto& lookup_due = lookup_due_.emplace(ex_, clock);

  runtime::Recv<ReadEvent> frame(frames_);
  runtime::Recv<AgentToServer> outgoing(link_rx_);
  runtime::Recv<context::EndedSession> ended(ended_rx_);
  runtime::Recv<Gathered> gathered(gathered_.receiver);
  runtime::Wake watch_lists(signals.watch_lists_changed);
  runtime::Wake devices(signals.devices_changed);
  runtime::Wake reconnect(signals.reconnect);
  runtime::Selector select;

  for (;;) {
    runtime::Source* ready =
        co_await select(login_check, frame, outgoing, ended, audit, status, gathered, watch_lists,
                        devices, lookup_due, ping, reconnect);
    if (ready == &login_check) {
      if (login_screen_agent_active(*ctx_)) {
        log::info(kTarget, "a login-screen agent takes over this device");
        co_return Status{};
      }
    } else if (ready == &frame) {
      auto event = std::exchange(frame.value, std::nullopt);
      if (auto out = co_await on_frame(std::move(event))) co_return *out;
    } else if (ready == &outgoing) {
      if (auto w = co_await write(*outgoing.value); !w) co_return w;
    } else if (ready == &ended) {
      if (ended.value) session_ended(*ended.value);
    } else if (ready == &audit) {
      if (auto w = co_await send_audit(); !w) co_return w;
    } else if (ready == &status) {
      start_status_report();
    } else if (ready == &gathered) {
      gathering_ = false;
      if (!gathered.value) continue;
      auto sent = send_status(std::move(*gathered.value));
      if (auto w = co_await std::move(sent); !w) co_return w;
    } else if (ready == &watch_lists) {
      last_status_.reset();
    } else if (ready == &devices || ready == &lookup_due) {
      auto next = co_await send_device_lookup();
      if (!next) co_return std::unexpected(next.error());
      lookup_due.set(*next);
    } else if (ready == &ping) {
      const AgentToServer ping_message{AgentToServer::Ping{}};
      if (auto w = co_await write(ping_message); !w) co_return w;
    } else if (ready == &reconnect) {
      log::info(kTarget, "server settings changed; reconnecting");
      co_return Status{};
    }
  }
}

runtime::Task<Outcome> LiveConnection::on_frame(std::optional<ReadEvent> event) {
  if (!event) co_return Status{};
  if (!*event) co_return std::unexpected(event->error());
  if (!**event) co_return Status{};
  auto message = ServerToAgent::deserialize(***event);
  if (!message) {
    log::warn(kTarget, "ignoring unreadable server message: {}", message.error());
    co_return std::nullopt;
  }
  co_return co_await dispatch(std::move(*message));
}

template <class Job, class Req>
void LiveConnection::start_job(Job job, Req req, const char* name) {
  runtime::spawn_detached(
      ex_,
      [job, req = std::move(req), link = link_tx_, ctx = ctx_]() mutable -> runtime::Task<void> {
        return job(std::move(req), std::move(link), std::move(ctx));
      },
      name);
}

runtime::Task<Outcome> LiveConnection::dispatch(ServerToAgent message) {
  using M = ServerToAgent;
  auto& v = message.value;
  if (auto* m = std::get_if<M::ConnectRequest>(&v)) co_return co_await accept_viewer(std::move(*m));
  if (auto* m = std::get_if<M::Signal>(&v)) co_return co_await route_signal(std::move(*m));
  if (auto* m = std::get_if<M::Policy>(&v)) {
    auto job = [ctx = ctx_, m = *m] { return ctx->state->apply_policy(m.rev, m.policy); };
    auto r = co_await runtime::run_blocking(*ctx_->pool, std::move(job), "policy");
    if (!r)
      log::warn(kTarget, "policy task failed");
    else if (!*r)
      log::warn(kTarget, "refused policy revision {}: {:#}", m->rev, r->error());
    else if (**r)
      log::info(kTarget, "applied policy revision {}", m->rev);
    co_return std::nullopt;
  }
  if (auto* m = std::get_if<M::AuditAck>(&v)) {
    auto job = [queue = ctx_->audit, nonces = std::move(m->nonces)] {
      return telemetry::ack_audit_events(queue, nonces);
    };
    auto r = co_await runtime::run_blocking(*ctx_->pool, std::move(job), "audit ack");
    Status s = r ? *r : Status(std::unexpected(std::move(r.error()).context("audit ack task")));
    if (!s) log::error(kTarget, "cannot update audit queue: {:#}", s.error());
    co_return std::nullopt;
  }
  if (auto* m = std::get_if<M::Code>(&v)) {
    auto parsed = protocol::parse_code(m->code);
    if (!parsed || *parsed != m->code) {
      log::warn(kTarget, "ignored a malformed connection code from the server");
      co_return std::nullopt;
    }
    auto job = [ctx = ctx_, m = *m] { ctx->state->set_code(m.code, m.pinned, m.expires_at); };
    auto r = co_await runtime::run_blocking(*ctx_->pool, std::move(job), "connection code");
    if (!r) log::warn(kTarget, "connection code task failed");
    co_return std::nullopt;
  }
  if (auto* m = std::get_if<M::DeviceStatuses>(&v)) {
    st_.store_device_statuses(m->devices);
    co_return std::nullopt;
  }
  if (auto* m = std::get_if<M::OrgDevice>(&v)) {
    auto job = [ctx = ctx_, m = *m] { return ctx->state->set_org_device(m.managed, m.name); };
    auto op = runtime::run_blocking(*ctx_->pool, std::move(job), "company device state");
    auto r = co_await std::move(op);
    Status s = r ? *r : Status(std::unexpected(std::move(r.error())));
    if (!s) {
      log::error(kTarget, "cannot store the company device state: {:#}", s.error());
      co_return std::nullopt;
    }
    log::event(log::Level::Info, kTarget, {{"managed", m->managed}},
               "company device state from the server");
    AgentToServer ack{AgentToServer::OrgDeviceAck{m->managed}};
    if (auto w = co_await enqueue_own(std::move(ack)); !w) co_return w;
    co_return std::nullopt;
  }
  if (auto* m = std::get_if<M::PrinterCheck>(&v)) {
    start_job(jobs::printer_check_job, std::move(*m), "printer check job");
  } else if (auto* m = std::get_if<M::PrinterTest>(&v)) {
    start_job(jobs::printer_test_job, std::move(*m), "test print job");
  } else if (auto* m = std::get_if<M::ProgramControl>(&v)) {
    start_job(jobs::program_control_job, std::move(*m), "program control job");
  } else if (auto* m = std::get_if<M::Wake>(&v)) {
    start_job(jobs::wake_job, std::move(*m), "wake job");
  } else if (auto* m = std::get_if<M::LogCollect>(&v)) {
    start_job(jobs::log_collect_job, std::move(*m), "log collection job");
  } else if (auto* m = std::get_if<M::ServerError>(&v)) {
    co_return fail("server error: {}", m->reason);
  }
  co_return std::nullopt;  // "registered" and "pong"
}

runtime::Task<Outcome> LiveConnection::accept_viewer(ServerToAgent::ConnectRequest req) {
  if (auto refusal = st_.admission_check(req.source)) {
    const std::string reason(state::refusal_code(*refusal));
    st_.record_audit("alarm", {{"reason", reason}, {"source", req.source}});
    AgentToServer reply{AgentToServer::ConnectReply{req.session_id, false, reason}};
    if (auto w = co_await enqueue_own(std::move(reply)); !w) co_return w;
    co_return std::nullopt;
  }
  runtime::Channel<protocol::SignalPayload> inbox(context::kSessionInboxCapacity);
  std::optional<std::string> viewer_name;
  if (req.viewer_name) viewer_name = protocol::clean_label(*req.viewer_name);
  if (viewer_name && viewer_name->empty()) viewer_name.reset();
  auto control = context::make_control_queue();
  const auto generation =
      st_.register_session(req.session_id, req.source, req.user, viewer_name, control.send);
  // An inbox already there under this id is replaced and thereby closed.
  inboxes_[req.session_id] = InboxEntry{std::move(inbox.sender), generation};

  AgentToServer reply{AgentToServer::ConnectReply{req.session_id, true, std::nullopt}};
  if (auto w = co_await enqueue_own(std::move(reply)); !w) co_return w;
  st_.record_audit("conn_new",
                   {{"session", req.session_id},
                    {"source", req.source},
                    {"user", req.user ? nlohmann::json(*req.user) : nullptr},
                    {"viewer_name", viewer_name ? nlohmann::json(*viewer_name) : nullptr}});
  context::SessionTaskArgs args{.session_id = req.session_id,
                                .generation = generation,
                                .source = req.source,
                                .ice_servers = std::move(req.ice_servers),
                                .state = ctx_->state,
                                .link = link_tx_,
                                .ended = ended_.sender,
                                .control = std::move(control.receiver),
                                .inbox = std::move(inbox.receiver)};
  runtime::Executor session_ex = runtime::asio::make_strand(sessions_ex_);
  if (ctx_->start_session)
    ctx_->start_session(std::move(session_ex), std::move(args));
  else
    start_placeholder_session(std::move(session_ex), std::move(args));
  co_return std::nullopt;
}

runtime::Task<Outcome> LiveConnection::route_signal(ServerToAgent::Signal sig) {
  auto it = inboxes_.find(sig.session_id);
  if (it == inboxes_.end()) co_return std::nullopt;
  const auto generation = it->second.generation;
  const context::InboxSender tx = it->second.tx;
  auto r = co_await deliver(tx, sig.payload);
  if (auto* end = std::get_if<Status>(&r)) co_return *end;
  if (std::get<Delivery>(r) == Delivery::Closed) {
    it = inboxes_.find(sig.session_id);
    if (it != inboxes_.end() && it->second.generation == generation) inboxes_.erase(it);
  }
  co_return std::nullopt;
}

// Puts a payload into a session's inbox. While the inbox is full the loop keeps writing the
// outgoing queue and taking ended sessions, so a session waiting for room in the outgoing queue
// gets it and can take its payload; the reconnect signal still ends the connection.
runtime::Task<std::variant<LiveConnection::Delivery, Status>> LiveConnection::deliver(
    const context::InboxSender& tx, const protocol::SignalPayload& payload) {
  auto copy = tx;
  if (auto r = copy.try_send(payload); r)
    co_return Delivery::Delivered;
  else if (r.error() == runtime::SendError::Closed)
    co_return Delivery::Closed;

  struct Waiting {
    runtime::Notify done;
    bool queued = false;
    runtime::asio::cancellation_signal cancel;
  };
  auto waiting = std::make_shared<Waiting>();
  runtime::asio::co_spawn(
      ex_,
      [waiting, tx = std::move(copy), payload]() mutable -> runtime::Task<void> {
        waiting->queued = co_await tx.send(std::move(payload));
      },
      runtime::asio::bind_cancellation_slot(
          waiting->cancel.slot(), [waiting](std::exception_ptr) { waiting->done.notify(); }));
  struct CancelOnExit {
    std::shared_ptr<Waiting> w;
    bool armed = true;
    ~CancelOnExit() {
      if (armed) w->cancel.emit(runtime::asio::cancellation_type::terminal);
    }
  } cancel_on_exit{waiting};

  runtime::Wake done(waiting->done);
  runtime::Recv<AgentToServer> outgoing(link_rx_);
  runtime::Recv<context::EndedSession> ended(ended_rx_);
  runtime::Wake reconnect(ctx_->signals->reconnect);
  runtime::Selector select;
  for (;;) {
    runtime::Source* ready = co_await select(done, outgoing, ended, reconnect);
    if (ready == &done) {
      cancel_on_exit.armed = false;
      co_return waiting->queued ? Delivery::Delivered : Delivery::Closed;
    } else if (ready == &outgoing) {
      if (auto w = co_await write(*outgoing.value); !w) co_return w;
    } else if (ready == &ended) {
      if (ended.value) session_ended(*ended.value);
    } else if (ready == &reconnect) {
      log::info(kTarget, "server settings changed; reconnecting");
      co_return Status{};
    }
  }
}

// Queues one of the loop's own messages. When the queue is full the loop makes room by writing
// the oldest queued messages itself: only this loop empties the queue, so waiting would never end.
runtime::Task<Status> LiveConnection::enqueue_own(AgentToServer message) {
  for (;;) {
    auto r = link_tx_.try_send(message);
    if (r || r.error() == runtime::SendError::Closed) co_return Status{};
    if (auto queued = link_rx_.try_recv()) {
      if (auto w = co_await write(*queued); !w) co_return w;
    }
  }
}

void LiveConnection::session_ended(const context::EndedSession& ended) {
  auto it = inboxes_.find(ended.id);
  if (it != inboxes_.end() && it->second.generation == ended.generation) inboxes_.erase(it);
}

runtime::Task<Status> LiveConnection::send_audit() {
  // The oldest events in one bounded message; the next batch follows once these are
  // acknowledged, so the order holds and a long backlog never outgrows a frame.
  auto events = telemetry::pending_audit_batch(ctx_->audit);
  if (events.empty()) co_return Status{};
  const AgentToServer message{AgentToServer::Audit{std::move(events)}};
  co_return co_await write(message);
}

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

void LiveConnection::start_status_report() {
  const auto now = ctx_->clock->now();
  Gathered out{std::nullopt, now, st_.ui_seen_within(kUiWatchedWithin)};
  const bool due = !last_status_ || now - *last_status_ >= kFullReportAge;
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
  std::vector<protocol::DiskUsage> disk_list = disks ? std::move(*disks) : decltype(disk_list){};
  ctx->state->set_disk_usage(disk_list);

  if (due) {
    AgentToServer::StatusReport report{.disks = std::move(disk_list)};
    auto hw_job = [devices] { return call_service(devices->hardware_inventory); };
    auto hw = co_await runtime::run_blocking(pool, std::move(hw_job), "hardware");
    const auto settings = ctx->state->settings_snapshot();
    auto programs_job = [devices, list = settings.watch_programs] {
      if (!devices->program_statuses) throw std::runtime_error("not available on this device");
      return devices->program_statuses(list);
    };
    auto programs = co_await runtime::run_blocking(pool, std::move(programs_job), "program states");
    if (hw) {
      report.hardware = std::move(*hw);
      report.hardware->programs = programs ? std::move(*programs) : std::nullopt;
      report.hardware->program_control = settings.remote_programs;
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
  runtime::Channel<ReadEvent> frames(1);
  live.set_frames(std::move(frames.receiver));
  runtime::Notify reader_done;
  runtime::asio::co_spawn(ex, read_frames(socket, std::move(frames.sender)),
                          [&reader_done](std::exception_ptr) { reader_done.notify(); });

  Status result;
  try {
    result = co_await live.run();
  } catch (const std::exception& e) {
    result = fail("signalling loop failed: {}", e.what());
  }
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
  auto body = connect_and_serve(std::move(connection), std::move(enrollment_token), std::move(ctx),
                                std::move(tls), timings, ex);
  auto op = runtime::run_on(runtime::asio::make_strand(ex), std::move(body));
  co_return co_await std::move(op);
}

}  // namespace velmora::signal_client

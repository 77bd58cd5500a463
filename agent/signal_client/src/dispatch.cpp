/*
 * Turns a decoded server message into work: policy, audit, code and company-device updates run on
 * the blocking pool and are awaited, printer, wake, program and log jobs run detached, and viewer
 * signalling goes into per-session inboxes. A connect request adds an entry to inboxes_, signals
 * look it up, and the end of a session with the same generation removes it. Sessions, jobs and
 * this code share the bounded queue link_, which the connection itself empties, so code here that
 * waits for room must also write from that queue. An outcome of nullopt keeps the connection
 * going; a Status, even a successful one, ends it.
 */
#include "agent/signal_client/dispatch.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include "agent/jobs/jobs.hpp"
#include "agent/signal_client/session_task.hpp"
#include "agent/state/admission.hpp"
#include "platform/log.hpp"
#include "protocol/code.hpp"
#include "protocol/text.hpp"
#include "runtime/select.hpp"

namespace velmora::signal_client {

namespace {
constexpr std::string_view kTarget = "agent::signal_client";
}  // namespace

using protocol::AgentToServer;
using protocol::ServerToAgent;

// st_ is bound through ctx_ because the parameter has already been moved from. This relies on ctx_
// being declared before st_, as members are initialised in declaration order.
ServerDispatch::ServerDispatch(std::shared_ptr<const context::AgentContext> ctx,
                               std::shared_ptr<TextLink> link, runtime::Executor ex,
                               runtime::Executor sessions_ex)
    : ctx_(std::move(ctx)),
      st_(*ctx_->state),
      socket_(std::move(link)),
      ex_(std::move(ex)),
      sessions_ex_(std::move(sessions_ex)) {}

void ServerDispatch::finish() {
  inboxes_.clear();
  // With the receiving ends closed, later sends from sessions and jobs that still hold sender
  // copies fail instead of filling queues nobody reads.
  ended_.receiver.close();
  link_.receiver.close();
}

runtime::Task<Status> ServerDispatch::write(const AgentToServer& message) {
  auto text = message.to_json();
  co_return co_await socket_->write_text(std::move(text));
}

runtime::Task<DispatchOutcome> ServerDispatch::on_text(std::string_view text) {
  auto message = ServerToAgent::deserialize(text);
  if (!message) {
    log::warn(kTarget, "ignoring unreadable server message: {}", message.error());
    co_return std::nullopt;
  }
  co_return co_await dispatch(std::move(*message));
}

// The job gets its own sender and context pointer, so it can answer through link_ while the
// connection goes on reading. The lambda is mutable because a const closure would turn the moves
// of its captures into copies.
template <class Job, class Req>
void ServerDispatch::start_job(Job job, Req req, const char* name) {
  runtime::spawn_detached(
      ex_,
      [job, req = std::move(req), link = link_.sender, ctx = ctx_]() mutable
      -> runtime::Task<void> { return job(std::move(req), std::move(link), std::move(ctx)); },
      name);
}

runtime::Task<DispatchOutcome> ServerDispatch::dispatch(ServerToAgent message) {
  using M = ServerToAgent;
  // The alternatives are read through pointers into `message`, which lives in this coroutine's
  // frame, so they stay valid across the awaits below unless a branch has moved from them.
  auto& v = message.value;
  if (auto* m = std::get_if<M::ConnectRequest>(&v)) co_return co_await accept_viewer(std::move(*m));
  if (auto* m = std::get_if<M::Signal>(&v)) co_return co_await route_signal(std::move(*m));
  if (auto* m = std::get_if<M::Policy>(&v)) {
    auto job = [ctx = ctx_, m = *m] { return ctx->state->apply_policy(m.rev, m.policy); };
    // Two results are nested here: the outer one says whether the pool ran the job, the inner one
    // whether the policy was accepted. An accepted call that yields false is not logged.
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
    // Folds a failed pool task and a failed queue update into one Status, so both are logged the
    // same way. Neither ends the connection.
    Status s = r ? *r : Status(std::unexpected(std::move(r.error()).context("audit ack task")));
    if (!s) log::error(kTarget, "cannot update audit queue: {:#}", s.error());
    co_return std::nullopt;
  }
  if (auto* m = std::get_if<M::Code>(&v)) {
    // The code must equal its own parsed form. Text that parses but comes back different is
    // ignored too, so what is stored is exactly what parse_code produces.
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
    // No acknowledgement is sent when storing fails, so an OrgDeviceAck tells the server that the
    // state was really stored.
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
    // The error becomes a non-empty outcome, which ends the connection with the server's reason in
    // its text.
    co_return fail("server error: {}", m->reason);
  }
  co_return std::nullopt;  // "registered" and "pong"
}

runtime::Task<DispatchOutcome> ServerDispatch::accept_viewer(ServerToAgent::ConnectRequest req) {
  // The admission check comes before anything is created, so a refused viewer leaves no inbox or
  // registry entry, just an audit record and a negative reply carrying the refusal code.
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
  // A name with nothing left after cleaning counts as no name, so the registry and the audit
  // record never get an empty string.
  if (viewer_name && viewer_name->empty()) viewer_name.reset();
  auto control = context::make_control_queue();
  // The generation tells apart two sessions that use the same id. It is kept with the inbox and
  // passed to the session, and later removals compare it.
  const auto generation =
      st_.register_session(req.session_id, req.source, req.user, viewer_name, control.send);
  // An inbox already there under this id is replaced and thereby closed.
  inboxes_[req.session_id] = InboxEntry{std::move(inbox.sender), generation};

  // The acceptance is queued before the session starts. The session sends through the same queue,
  // so its first message cannot overtake the reply.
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
                                .link = link_.sender,
                                .ended = ended_.sender,
                                .control = std::move(control.receiver),
                                .inbox = std::move(inbox.receiver)};
  // A strand for each session keeps its handlers from running at the same time as one another,
  // while different sessions may still run in parallel on sessions_ex_.
  runtime::Executor session_ex = runtime::asio::make_strand(sessions_ex_);
  if (ctx_->start_session)
    ctx_->start_session(std::move(session_ex), std::move(args));
  else
    start_placeholder_session(std::move(session_ex), std::move(args));
  co_return std::nullopt;
}

runtime::Task<DispatchOutcome> ServerDispatch::route_signal(ServerToAgent::Signal sig) {
  auto it = inboxes_.find(sig.session_id);
  // A signal for an id without an inbox, such as one arriving after its session ended, is dropped
  // silently.
  if (it == inboxes_.end()) co_return std::nullopt;
  // The generation and sender are copied out because deliver() may suspend and call
  // session_ended(), which can erase this entry and invalidate the iterator.
  const auto generation = it->second.generation;
  const context::InboxSender tx = it->second.tx;
  auto r = co_await deliver(tx, sig.payload);
  if (auto* end = std::get_if<Status>(&r)) co_return *end;
  if (std::get<Delivery>(r) == Delivery::Closed) {
    // Looked up again after the wait. The closed inbox is erased only if the entry still has the
    // old generation; a newer session under the same id keeps its own.
    it = inboxes_.find(sig.session_id);
    if (it != inboxes_.end() && it->second.generation == generation) inboxes_.erase(it);
  }
  co_return std::nullopt;
}

// Puts a payload into a session's inbox. While the inbox is full the connection's outgoing queue
// is still written and ended sessions taken, so a session waiting for room in the outgoing queue
// gets it and can take its payload; the reconnect signal still ends the connection.
runtime::Task<std::variant<ServerDispatch::Delivery, Status>> ServerDispatch::deliver(
    const context::InboxSender& tx, const protocol::SignalPayload& payload) {
  auto copy = tx;
  // The usual case ends here without starting a coroutine; just a full inbox leads to the waiting
  // part below.
  if (auto r = copy.try_send(payload); r)
    co_return Delivery::Delivered;
  else if (r.error() == runtime::SendError::Closed)
    co_return Delivery::Closed;

  struct Waiting {
    runtime::Notify done;
    bool queued = false;
    runtime::asio::cancellation_signal cancel;
  };
  // Shared by this coroutine, the spawned send and its completion handler, because the send may
  // finish after deliver() has returned. All run on ex_, the connection's strand, so the fields
  // need no lock.
  auto waiting = std::make_shared<Waiting>();
  runtime::asio::co_spawn(
      ex_,
      [waiting, tx = std::move(copy), payload]() mutable -> runtime::Task<void> {
        waiting->queued = co_await tx.send(std::move(payload));
      },
      runtime::asio::bind_cancellation_slot(
          waiting->cancel.slot(), [waiting](std::exception_ptr) { waiting->done.notify(); }));
  // Cancels the pending send on every way out except its own completion, including a failed write,
  // a reconnect or the destruction of this coroutine. Otherwise it could go on waiting for room
  // for a connection that has ended.
  struct CancelOnExit {
    std::shared_ptr<Waiting> w;
    bool armed = true;
    ~CancelOnExit() {
      if (armed) w->cancel.emit(runtime::asio::cancellation_type::terminal);
    }
  } cancel_on_exit{waiting};

  runtime::Wake done(waiting->done);
  runtime::Recv<AgentToServer> outgoing(link_.receiver);
  runtime::Recv<context::EndedSession> ended(ended_.receiver);
  runtime::Wake reconnect(ctx_->signals->reconnect);
  runtime::Selector select;
  for (;;) {
    runtime::Source* ready = co_await select(done, outgoing, ended, reconnect);
    if (ready == &done) {
      cancel_on_exit.armed = false;
      // A send that returned false or was ended by an exception leaves `queued` false and is
      // reported as Closed.
      co_return waiting->queued ? Delivery::Delivered : Delivery::Closed;
    } else if (ready == &outgoing) {
      if (auto w = co_await write(*outgoing.value); !w) co_return w;
    } else if (ready == &ended) {
      // The ended session may be the one being waited for. session_task closes its inbox before
      // reporting the end, so the pending send fails and `done` then ends this loop.
      if (ended.value) session_ended(*ended.value);
    } else if (ready == &reconnect) {
      log::info(kTarget, "server settings changed; reconnecting");
      // A successful Status here means an orderly end of the connection, not a delivered payload;
      // route_signal passes it on as the outcome.
      co_return Status{};
    }
  }
}

// Order is kept when the queue is full. If it holds A and B and C is to be added, A is written to
// the link, then C is queued behind B. A failed write is returned and C is not queued.
runtime::Task<Status> ServerDispatch::enqueue_own(AgentToServer message) {
  for (;;) {
    auto r = link_.sender.try_send(message);
    // A closed queue counts as success: the message is dropped, and the caller does not treat this
    // as a link error.
    if (r || r.error() == runtime::SendError::Closed) co_return Status{};
    if (auto queued = link_.receiver.try_recv()) {
      if (auto w = co_await write(*queued); !w) co_return w;
    }
  }
}

// If id "x" was accepted with generation 4 and again with 5, the late end of 4 finds 5 in the map
// and leaves the newer inbox open.
void ServerDispatch::session_ended(const context::EndedSession& ended) {
  auto it = inboxes_.find(ended.id);
  if (it != inboxes_.end() && it->second.generation == ended.generation) inboxes_.erase(it);
}

}  // namespace velmora::signal_client

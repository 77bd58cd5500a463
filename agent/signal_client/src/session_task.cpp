/*
 * Wraps a session body so that its end is handled the same way whether it returns, fails or throws
 * a standard exception. The steps run in a fixed order: close the queues, leave the registry, log,
 * send "bye", then report to the connection, which drops the inbox by id and generation. The
 * starter detaches this task, so the connection does not wait for it.
 */
#include "agent/signal_client/session_task.hpp"

#include <exception>

#include "platform/log.hpp"

namespace velmora::signal_client {

namespace {
constexpr std::string_view kSessionTarget = "agent::session";

// The body's result; an exception it ends with becomes an error.
runtime::Task<Status> run_body(const SessionBody& body, context::SessionTaskArgs& args) {
  std::string what;
  try {
    co_return co_await body(args);
  } catch (const std::exception& e) {
    // The text is copied because the exception object may be gone once the handler ends.
    what = e.what();
  }
  co_return fail("session task failed: {}", what);
}
}  // namespace

runtime::Task<void> session_task(context::SessionTaskArgs args, SessionBody body) {
  Status result = co_await run_body(body, args);
  // Payloads still on their way are of no use now; closing frees a loop waiting for room.
  args.inbox.close();
  args.control.close();
  // unregister_session stands first so that it runs even when left_registry is already set; either
  // one being true allows the "bye".
  const bool removed =
      args.state->unregister_session(args.session_id, args.generation) || args.left_registry;
  if (result)
    log::event(log::Level::Info, kSessionTarget, {{"session", args.session_id}}, "session ended");
  else
    log::event(log::Level::Warn, kSessionTarget, {{"session", args.session_id}},
               "session ended with error: {:#}", result.error());
  if (removed) {
    protocol::AgentToServer bye{protocol::AgentToServer::Signal{
        args.session_id, protocol::SignalPayload{protocol::SignalPayload::Bye{}}}};
    co_await args.link.send(std::move(bye));
  }
  context::EndedSession ended{args.session_id, args.generation};
  co_await args.ended.send(std::move(ended));
}

runtime::Task<Status> placeholder_session(context::SessionTaskArgs& args) {
  for (;;) {
    auto payload = co_await args.inbox.recv();
    // An empty result means the inbox was closed, which counts as a normal end like "bye".
    if (!payload || std::holds_alternative<protocol::SignalPayload::Bye>(payload->value))
      co_return Status{};
  }
}

context::SessionStarter session_starter(SessionBody body) {
  return [body = std::move(body)](runtime::Executor ex, context::SessionTaskArgs args) {
    auto name = "session " + args.session_id;
    // The body is copied for each start because one starter can serve many sessions, while the
    // arguments are moved into their single task.
    runtime::spawn_detached(
        std::move(ex),
        [args = std::move(args), body]() mutable -> runtime::Task<void> {
          return session_task(std::move(args), body);
        },
        std::move(name));
  };
}

void start_placeholder_session(runtime::Executor ex, context::SessionTaskArgs args) {
  session_starter(placeholder_session)(std::move(ex), std::move(args));
}

}  // namespace velmora::signal_client

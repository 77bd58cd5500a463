// What the agent does with the server's messages on one registered connection: each text frame is
// decoded and acted on (the sessions and their inboxes, the server's jobs, the state), and what the
// agent answers waits in the connection's outgoing queue. The loop of signal_loop.hpp reads the
// frames, writes the queue and runs the connection's timers around it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent/context/agent_context.hpp"
#include "agent/context/queues.hpp"
#include "agent/signal_client/ws_client.hpp"
#include "base/error.hpp"
#include "protocol/agent_to_server.hpp"
#include "protocol/signal.hpp"

namespace velmora::signal_client {

// What one message means for the connection: nothing (go on), or its end, with an error when the
// server ended it with one.
using DispatchOutcome = std::optional<Status>;

class ServerDispatch {
 public:
  // Every call comes from `ex`, the connection's strand; each accepted session starts on a new
  // strand of `sessions_ex`. `link` is written directly only while the outgoing queue is full.
  ServerDispatch(std::shared_ptr<const context::AgentContext> ctx, std::shared_ptr<TextLink> link,
                 runtime::Executor ex, runtime::Executor sessions_ex);
  ServerDispatch(const ServerDispatch&) = delete;
  ServerDispatch& operator=(const ServerDispatch&) = delete;

  // Decodes one text frame and acts on it; an unreadable frame is logged and skipped.
  runtime::Task<DispatchOutcome> on_text(std::string_view text);
  runtime::Task<DispatchOutcome> dispatch(protocol::ServerToAgent message);

  // The agent's messages to the server, in order: the sending end the sessions, the jobs and the
  // state offer to, and the end the connection writes from.
  const context::ServerLinkSender& link() const { return link_.sender; }
  context::ServerLinkReceiver& outgoing() { return link_.receiver; }
  // Sessions that ended; each goes to session_ended().
  context::EndedReceiver& ended() { return ended_.receiver; }
  // Forgets the session's inbox unless a newer session took over its id.
  void session_ended(const context::EndedSession& ended);

  // Writes one message straight to the link.
  runtime::Task<Status> write(const protocol::AgentToServer& message);
  // Queues one of the connection's own messages. When the queue is full the oldest queued messages
  // are written here: only the connection empties the queue, so waiting would never end.
  runtime::Task<Status> enqueue_own(protocol::AgentToServer message);

  // Drops the inboxes, the ended-session queue and the outgoing queue: inboxes close, queued
  // messages are lost.
  void finish();

 private:
  struct InboxEntry {
    context::InboxSender tx;
    std::uint64_t generation = 0;
  };
  enum class Delivery { Delivered, Closed };

  runtime::Task<DispatchOutcome> accept_viewer(protocol::ServerToAgent::ConnectRequest req);
  runtime::Task<DispatchOutcome> route_signal(protocol::ServerToAgent::Signal sig);
  runtime::Task<std::variant<Delivery, Status>> deliver(const context::InboxSender& tx,
                                                        const protocol::SignalPayload& payload);
  template <class Job, class Req>
  void start_job(Job job, Req req, const char* name);

  std::shared_ptr<const context::AgentContext> ctx_;
  state::AgentState& st_;
  std::shared_ptr<TextLink> socket_;
  runtime::Executor ex_;
  runtime::Executor sessions_ex_;
  runtime::Channel<protocol::AgentToServer> link_{context::kServerLinkCapacity};
  runtime::Channel<context::EndedSession> ended_{context::kEndedSessionCapacity};
  std::map<std::string, InboxEntry> inboxes_;
};

}  // namespace velmora::signal_client

// The queues between the agent's tasks and the signalling connection, and the agent's wake-up
// signals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/state/agent_state.hpp"
#include "base/error.hpp"
#include "protocol/agent_to_server.hpp"
#include "protocol/signal.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"

namespace velmora::context {

inline constexpr std::size_t kServerLinkCapacity = 64;
inline constexpr std::size_t kSessionInboxCapacity = 64;
inline constexpr std::size_t kEndedSessionCapacity = 64;

// Outgoing messages of the current signalling connection.
using ServerLinkSender = runtime::Sender<protocol::AgentToServer>;
using ServerLinkReceiver = runtime::Receiver<protocol::AgentToServer>;
// Signalling payloads for one session.
using InboxSender = runtime::Sender<protocol::SignalPayload>;
using InboxReceiver = runtime::Receiver<protocol::SignalPayload>;

// A session that ended, with the registry generation it was registered under, so that the end of
// an old session never removes a newer session of the same id.
struct EndedSession {
  std::string id;
  std::uint64_t generation = 0;
};
using EndedSender = runtime::Sender<EndedSession>;
using EndedReceiver = runtime::Receiver<EndedSession>;

// The state's offering end of a connection's outgoing queue.
state::ServerLinkSend offer_to(ServerLinkSender link);

// The agent state's wake-up signals, each keeping one pending wake-up. Made with make_shared.
struct AgentSignals : std::enable_shared_from_this<AgentSignals> {
  runtime::Notify reconnect;
  runtime::Notify devices_changed;
  runtime::Notify watch_lists_changed;
  runtime::Notify ui_changed;

  // Points the state's notify hooks at these signals; the hooks share their ownership.
  void wire(state::StateServices& services);
};

// The control queue of one session: the registry keeps an offering end, the session the receiver.
struct ControlQueue {
  state::ControlSend send;
  runtime::Receiver<state::HostCommand> receiver;
};
ControlQueue make_control_queue();

}  // namespace velmora::context

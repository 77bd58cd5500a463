// One viewer's remote session: the peer connection and its signalling, admission, the control
// channel, media sending, the time limits and the end.
#pragma once

#include <memory>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "agent/context/agent_context.hpp"
#include "agent/session/facilities.hpp"
#include "agent/session/peer.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "third_party/sorrel-udp/udp.hpp"

namespace velmora::session {

struct SessionOptions {
  Facilities facilities;
  std::shared_ptr<Clock> clock;                     // null: the real clock
  boost::asio::thread_pool* pool = nullptr;         // the blocking pool (required)
  boost::asio::thread_pool* logind_pool = nullptr;  // lock and restart; null: `pool`
  // Host candidate addresses; empty: every usable IPv4 interface.
  std::vector<sorrel::IpAddress> host_addresses;
  // Makes the session's peer connection; null: the WebRTC stack's.
  PeerFactory peers;
};

// The session body: runs until the session ends; its error, if any.
runtime::Task<Status> run_session(context::SessionTaskArgs& args,
                                  std::shared_ptr<const SessionOptions> options);

}  // namespace velmora::session

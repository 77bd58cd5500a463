// The test signalling server's inside, shared by its sources: the connections' common state and
// the WebSocket side of a connection, over a plain and over a TLS stream. Each stream type's
// instantiation of Beast's WebSocket is compiled in a source of its own, as they are by far the
// slowest compiles of the tests.
#pragma once

#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "agent/testing/test_server.hpp"
#include "platform/testing/event_log.hpp"
#include "runtime/channel.hpp"

namespace velmora::agent_testing {

struct ServerOut {
  std::string text;
  bool close = false;
};

struct TestSignalServer::Impl {
  boost::asio::io_context io;
  std::optional<boost::asio::ssl::context> ssl;
  boost::asio::ip::tcp::acceptor acceptor{io};
  std::thread thread;

  // The texts received and where each accepted connection came from.
  mutable velmora::testing::EventLog<std::string> received;
  mutable velmora::testing::EventLog<boost::asio::ip::tcp::endpoint> accepted;
  mutable std::mutex m;
  Upgrade upgrade = Upgrade::Accept;
  Registration registration;
  std::list<runtime::Sender<ServerOut>> open;  // newest last

  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket sock);
};

// One accepted connection, from the upgrade request on, as `mode` says.
boost::asio::awaitable<void> serve_plain(TestSignalServer::Impl& server,
                                         boost::asio::ip::tcp::socket sock,
                                         TestSignalServer::Upgrade mode);
boost::asio::awaitable<void> serve_tls(TestSignalServer::Impl& server,
                                       boost::asio::ip::tcp::socket sock,
                                       TestSignalServer::Upgrade mode);

}  // namespace velmora::agent_testing

#include <boost/beast/core/tcp_stream.hpp>

#include "agent/testing/test_server_stream.hpp"

namespace velmora::agent_testing {

boost::asio::awaitable<void> serve_plain(TestSignalServer::Impl& server,
                                         boost::asio::ip::tcp::socket sock,
                                         TestSignalServer::Upgrade mode) {
  boost::beast::tcp_stream stream(std::move(sock));
  co_await detail::serve_stream(server, stream, mode);
}

}  // namespace velmora::agent_testing

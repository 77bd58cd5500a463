#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "agent/testing/test_server_stream.hpp"

namespace velmora::agent_testing {

boost::asio::awaitable<void> serve_tls(TestSignalServer::Impl& server,
                                       boost::asio::ip::tcp::socket sock,
                                       TestSignalServer::Upgrade mode) {
  namespace beast = boost::beast;
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(sock)), *server.ssl);
  auto op = stream.async_handshake(boost::asio::ssl::stream_base::server, detail::kAwait);
  auto [ec] = co_await std::move(op);
  if (ec) co_return;
  co_await detail::serve_stream(server, stream, mode);
}

}  // namespace velmora::agent_testing

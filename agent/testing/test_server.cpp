#include "agent/testing/test_server.hpp"

#include <chrono>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/testing/test_server_impl.hpp"

namespace velmora::agent_testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

asio::awaitable<void> TestSignalServer::Impl::accept_loop() {
  for (;;) {
    auto op = acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    auto [ec, sock] = co_await std::move(op);
    if (ec) co_return;
    boost::system::error_code unknown;
    accepted.push(sock.remote_endpoint(unknown));
    asio::co_spawn(io, serve(std::move(sock)), asio::detached);
  }
}

asio::awaitable<void> TestSignalServer::Impl::serve(tcp::socket sock) {
  Upgrade mode;
  {
    std::lock_guard lock(m);
    mode = upgrade;
  }
  if (ssl)
    co_await serve_tls(*this, std::move(sock), mode);
  else
    co_await serve_plain(*this, std::move(sock), mode);
}

TestSignalServer::TestSignalServer(Options options) : impl_(std::make_unique<Impl>()) {
  if (options.tls) {
    impl_->ssl.emplace(asio::ssl::context::tls_server);
    impl_->ssl->use_certificate_chain(asio::buffer(options.tls->server_cert_pem));
    impl_->ssl->use_private_key(asio::buffer(options.tls->server_key_pem), asio::ssl::context::pem);
  }
  impl_->upgrade = options.upgrade;
  impl_->registration = std::move(options.registration);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

TestSignalServer::~TestSignalServer() {
  impl_->io.stop();
  impl_->thread.join();
}

std::string TestSignalServer::url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", impl_->ssl ? "wss" : "ws", port_, path);
}

void TestSignalServer::set_upgrade(Upgrade u) {
  std::lock_guard lock(impl_->m);
  impl_->upgrade = u;
}

void TestSignalServer::set_registration(Registration r) {
  std::lock_guard lock(impl_->m);
  impl_->registration = std::move(r);
}

bool TestSignalServer::push(std::string text) {
  std::lock_guard lock(impl_->m);
  for (auto it = impl_->open.rbegin(); it != impl_->open.rend(); ++it)
    if (it->try_send(ServerOut{text})) return true;
  return false;
}

void TestSignalServer::close_connections() {
  std::lock_guard lock(impl_->m);
  for (auto& s : impl_->open)
    (void)s.try_send(ServerOut{"", true});
}

std::vector<std::string> TestSignalServer::received() const {
  return impl_->received.snapshot();
}

std::vector<std::string> TestSignalServer::wait_received(std::size_t n) const {
  impl_->received.wait_for_count(n, std::chrono::seconds(10));
  return impl_->received.snapshot();
}

std::size_t TestSignalServer::connections() const {
  return impl_->accepted.size();
}

bool TestSignalServer::wait_connections(std::size_t n) const {
  return impl_->accepted.wait_for_count(n, std::chrono::seconds(10));
}

std::string TestSignalServer::registered(std::string_view key) {
  return nlohmann::json{{"type", "registered"}, {"server_public_key", key}}.dump();
}

std::string TestSignalServer::error(std::string_view reason) {
  return nlohmann::json{{"type", "error"}, {"reason", reason}}.dump();
}

}  // namespace velmora::agent_testing

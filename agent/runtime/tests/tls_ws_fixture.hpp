// A TLS WebSocket signalling server on 127.0.0.1 with a test CA made here, that records what the
// agent sends and pushes what a test gives it; and a Beast client socket for the agent.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "agent/runtime/server_session.hpp"

namespace velmora::runtime::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using WsStream = ws::stream<beast::ssl_stream<beast::tcp_stream>>;

// A CA and a server certificate for 127.0.0.1 signed by it, as PEM.
struct TestPki {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;

  // The CA certificate is made first, because the server certificate takes its issuer name from it
  // and is signed with its key.
  static TestPki make() {
    auto key = [] {
      EVP_PKEY* k = EVP_EC_gen("P-256");
      return std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>(k, EVP_PKEY_free);
    };
    auto ca_key = key();
    auto srv_key = key();
    // A null issuer gives a self-signed certificate: it names itself as issuer, and the caller
    // passes the same key twice.
    auto cert = [](EVP_PKEY* subject_key, EVP_PKEY* issuer_key, X509* issuer, const char* cn,
                   bool ca, long serial) {
      X509* x = X509_new();
      // The stored version counts from zero, so 2 means version 3, which extensions require.
      X509_set_version(x, 2);
      ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
      // Offsets are in seconds from now: valid from an hour ago, which tolerates a small clock
      // difference, until a day ahead.
      X509_gmtime_adj(X509_getm_notBefore(x), -3600);
      X509_gmtime_adj(X509_getm_notAfter(x), 86400);
      X509_set_pubkey(x, subject_key);
      X509_NAME* name = X509_get_subject_name(x);
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
      X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
      X509V3_CTX ctx;
      // Nulls the configuration database pointer of the uninitialised context, which
      // X509V3_set_ctx does not set.
      X509V3_set_ctx_nodb(&ctx);
      X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
      auto add = [&](int nid, const char* value) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        // Adds a copy at the end of the list, so the original still has to be freed here.
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
      };
      if (ca) {
        // Verification accepts a certificate as an issuer only if it is marked as a CA and may
        // sign certificates.
        add(NID_basic_constraints, "critical,CA:TRUE");
        add(NID_key_usage, "critical,keyCertSign,cRLSign");
      } else {
        add(NID_basic_constraints, "critical,CA:FALSE");
        // The client connects by address, and an address is matched against IP entries, not
        // against the common name.
        add(NID_subject_alt_name, "IP:127.0.0.1");
        add(NID_ext_key_usage, "serverAuth");
      }
      // Comes last because the signature covers all the fields and extensions set above.
      X509_sign(x, issuer_key, EVP_sha256());
      return std::unique_ptr<X509, decltype(&X509_free)>(x, X509_free);
    };
    auto ca = cert(ca_key.get(), ca_key.get(), nullptr, "velmora test CA", true, 1);
    auto srv = cert(srv_key.get(), ca_key.get(), ca.get(), "127.0.0.1", false, 2);
    auto pem = [](auto write) {
      BIO* b = BIO_new(BIO_s_mem());
      write(b);
      char* data = nullptr;
      // The pointer leads into the BIO's own buffer, so the text is copied before the BIO is
      // freed.
      long n = BIO_get_mem_data(b, &data);
      std::string out(data, static_cast<std::size_t>(n));
      BIO_free(b);
      return out;
    };
    TestPki p;
    p.ca_pem = pem([&](BIO* b) { PEM_write_bio_X509(b, ca.get()); });
    p.server_cert_pem = pem([&](BIO* b) { PEM_write_bio_X509(b, srv.get()); });
    p.server_key_pem = pem([&](BIO* b) {
      PEM_write_bio_PrivateKey(b, srv_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return p;
  }
};

// The signalling server. Serves one agent connection at a time on its own thread.
class TestServer {
 public:
  explicit TestServer(const TestPki& pki) : ssl_(asio::ssl::context::tls_server) {
    ssl_.use_certificate_chain(asio::buffer(pki.server_cert_pem));
    ssl_.use_private_key(asio::buffer(pki.server_key_pem), asio::ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    // Port 0 lets the system choose a free port, which url() reads back.
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    // Listening starts before the constructor returns, so a client can connect at once, even if
    // the accept loop has not run yet.
    acceptor_.listen();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestServer() {
    asio::post(io_, [this] {
      acceptor_.close();
      if (conn_) beast::get_lowest_layer(*conn_).close();
    });
    // Makes run() return although coroutines may still be suspended. The join has to follow before
    // the members they use are destroyed.
    io_.stop();
    thread_.join();
  }

  std::string url() const {
    return "wss://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/ws/agent";
  }

  // Every text the agent sent, over all connections, in order.
  std::vector<std::string> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

  // Waits (bounded, as a guard only) until the received texts from index `from` hold one that
  // matches; returns its index.
  std::optional<std::size_t> wait_for(const std::function<bool(const nlohmann::json&)>& match,
                                      std::size_t from = 0) const {
    // The predicate rescans from the starting index at every wake and leaves its hit in found,
    // which stays empty after 20 s. match runs with mu_ held, so it must not call received() or
    // connections().
    std::unique_lock lock(mu_);
    std::optional<std::size_t> found;
    cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (std::size_t i = from; i < received_.size(); ++i) {
        auto j = nlohmann::json::parse(received_[i], nullptr, false);
        if (match(j)) {
          found = i;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::optional<std::size_t> wait_type(std::string_view type, std::size_t from = 0) const {
    return wait_for([&](const nlohmann::json& j) { return j.value("type", "") == type; }, from);
  }

  // Sends a text to the connected agent.
  void send(std::string text) {
    asio::post(io_, [this, text = std::move(text)] {
      // Without a connection the text stays queued, and serve() starts the writing once an agent
      // has connected.
      outbox_.push_back(text);
      if (conn_ && !writing_) asio::co_spawn(io_, write_loop(), asio::detached);
    });
  }
  void send(const nlohmann::json& j) { send(j.dump()); }

  // Ends the current connection from the server's side (as a restart does).
  void drop_connection() {
    asio::post(io_, [this] {
      // Closes TCP with neither a TLS nor a WebSocket goodbye. The pending read in serve() then
      // fails, which ends that connection and lets the next be accepted.
      if (conn_) beast::get_lowest_layer(*conn_).close();
    });
  }

  std::size_t connections() const {
    std::lock_guard lock(mu_);
    return connections_;
  }

  // Answers "register" with "registered" and this key.
  std::string server_key = "c2VydmVyLWtleS0wMTIzNDU2Nzg5MDEyMzQ1Njc4OTA=";
  // When set, "register" is answered with "error" and this reason instead.
  std::string refuse_with;

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Waiting here is what limits the server to one agent; another client stays in the listen
      // backlog. An accept error, such as a closed acceptor, ends the loop.
      co_await serve(std::move(sock));
    }
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    auto stream = std::make_shared<WsStream>(std::move(sock), ssl_);
    // Errors come back as values, so a failed handshake just returns to the accept loop instead of
    // throwing through it.
    auto tok = asio::as_tuple(asio::use_awaitable);
    if (auto [ec] = co_await stream->next_layer().async_handshake(asio::ssl::stream_base::server, tok); ec)
      co_return;
    if (auto [ec] = co_await stream->async_accept(tok); ec) co_return;
    // Set only after both handshakes, so a queued text is never written to a stream that is not
    // ready.
    conn_ = stream;
    {
      std::lock_guard lock(mu_);
      ++connections_;
    }
    // Texts queued earlier go out now, ahead of the reply to "register".
    if (!outbox_.empty() && !writing_) asio::co_spawn(io_, write_loop(), asio::detached);
    for (;;) {
      beast::flat_buffer buf;
      auto [ec, n] = co_await stream->async_read(buf, tok);
      if (ec) break;
      std::string text = beast::buffers_to_string(buf.data());
      auto j = nlohmann::json::parse(text, nullptr, false);
      {
        std::lock_guard lock(mu_);
        // Recorded before the reply is queued, so a test that sees the agent registered also finds
        // its "register" text here.
        received_.push_back(text);
      }
      cv_.notify_all();
      if (j.value("type", "") == "register") {
        if (refuse_with.empty())
          send(nlohmann::json{{"type", "registered"}, {"server_public_key", server_key}});
        else
          send(nlohmann::json{{"type", "error"}, {"reason", refuse_with}});
      }
    }
    // From here on texts are only queued, and a running write loop stops at its next check.
    conn_.reset();
  }

  asio::awaitable<void> write_loop() {
    writing_ = true;
    while (!outbox_.empty() && conn_) {
      // Keeps the stream alive during the write, since serve() may reset conn_ meanwhile.
      auto conn = conn_;
      // The write only refers to the buffer, so the text must live in this frame. It leaves the
      // queue first: a failed write loses this text, while the later ones wait for the next
      // connection.
      std::string text = std::move(outbox_.front());
      outbox_.pop_front();
      auto [ec, n] = co_await conn->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    writing_ = false;
  }

  // Declared first because acceptor_ is built on it, and therefore destroyed last.
  asio::io_context io_;
  asio::ssl::context ssl_;
  tcp::acceptor acceptor_{io_};
  // This, the outbox and writing_ are touched only on the server's thread and need no lock; mu_
  // guards the received texts and the connection count, which tests read from their own thread.
  std::shared_ptr<WsStream> conn_;
  std::deque<std::string> outbox_;
  bool writing_ = false;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> received_;
  std::size_t connections_ = 0;
  std::thread thread_;
};

// The agent's side: a Beast TLS WebSocket that trusts the test CA and checks the host.
class TestClientSocket final : public SignalSocket {
 public:
  static Connector connector(std::shared_ptr<asio::ssl::context> ctx) {
    return [ctx](std::string url) -> Task<Result<std::unique_ptr<SignalSocket>>> {
      auto ex = co_await asio::this_coro::executor;
      auto host_port = url.substr(6, url.find('/', 6) - 6);
      auto colon = host_port.rfind(':');
      auto host = host_port.substr(0, colon);
      auto port = host_port.substr(colon + 1);
      auto s = std::unique_ptr<TestClientSocket>(new TestClientSocket(ex, *ctx));
      auto tok = asio::as_tuple(asio::use_awaitable);
      tcp::resolver resolver(ex);
      auto [rec, results] = co_await resolver.async_resolve(host, port, tok);
      if (rec) co_return fail("connect {}: {}", url, rec.message());
      auto& tcp_layer = beast::get_lowest_layer(s->ws_);
      if (auto [ec, ep] = co_await tcp_layer.async_connect(results, tok); ec)
        co_return fail("connect {}: {}", url, ec.message());
      // Both settings must precede the handshake. The mode makes a bad certificate chain fatal,
      // and the callback adds the check of the host.
      s->ws_.next_layer().set_verify_mode(asio::ssl::verify_peer);
      s->ws_.next_layer().set_verify_callback(asio::ssl::host_name_verification(host));
      if (auto [ec] = co_await s->ws_.next_layer().async_handshake(asio::ssl::stream_base::client, tok); ec)
        co_return fail("connect {}: {}", url, ec.message());
      if (auto [ec] = co_await s->ws_.async_handshake(host_port, "/ws/agent", tok); ec)
        co_return fail("connect {}: {}", url, ec.message());
      co_return std::unique_ptr<SignalSocket>(std::move(s));
    };
  }

  Task<Status> write_text(std::string text) override {
    // text is a by-value parameter, so it lives in the coroutine frame until the write completes.
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(ec.message());
    co_return Status{};
  }
  Task<Result<std::optional<std::string>>> read_text() override {
    for (;;) {
      beast::flat_buffer buf;
      auto [ec, n] = co_await ws_.async_read(buf, asio::as_tuple(asio::use_awaitable));
      // A close frame, a bare TCP end and a TLS stream cut without its closing alert all count as
      // an orderly end, so a server that simply vanishes can give an empty result instead of an
      // error.
      if (ec == ws::error::closed || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
        co_return std::optional<std::string>{};
      if (ec) co_return fail(ec.message());
      // Any binary message is dropped and the next one read.
      if (ws_.got_text()) co_return std::optional(beast::buffers_to_string(buf.data()));
    }
  }
  Task<void> close() override {
    beast::error_code ec;
    // Goes straight to TCP, so it never waits for the peer to answer a closing handshake. The
    // error is ignored because the socket may already be disconnected.
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
    co_return;
  }

 private:
  TestClientSocket(Executor ex, asio::ssl::context& ctx) : ws_(ex, ctx) {}
  WsStream ws_;
};

inline std::shared_ptr<asio::ssl::context> client_tls(const TestPki& pki) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  // Leaves TLS 1.2 and newer.
  ctx->set_options(asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  // The system's roots are not loaded, so only chains ending at the test CA verify.
  ctx->add_certificate_authority(asio::buffer(pki.ca_pem));
  return ctx;
}

}  // namespace velmora::runtime::testing

// The one TLS client configuration of the agent: OS roots plus an optional CA file, TLS 1.2/1.3.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include "base/error.hpp"

namespace velmora::tls {

// Built once, shared by every outgoing TLS connection and not changed afterwards. Peers are
// verified against the trust store; each connection also checks the host name (see
// prepare_tls_client).
struct TlsConfig {
  explicit TlsConfig(boost::asio::ssl::context ctx) : context(std::move(ctx)) {}
  boost::asio::ssl::context context;
  std::size_t os_roots = 0;       // usable OS root certificates
  std::size_t ca_file_roots = 0;  // certificates taken from the CA file
};

// Reads the optional CA file ("read CA certificate {}") and builds the configuration.
Result<std::shared_ptr<TlsConfig>> load_tls_config(
    const std::optional<std::filesystem::path>& ca_file);

// Builds the configuration from the optional PEM text of a CA file.
Result<std::shared_ptr<TlsConfig>> build_tls_config(std::optional<std::string_view> ca_pem);

// Sets SNI (for names) and the expected peer name or address on a client connection's SSL.
Status prepare_tls_client(SSL* ssl, std::string_view host);

}  // namespace velmora::tls

#include "agent/tls/tls.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <boost/asio/ip/address.hpp>

#include "base/openssl.hpp"
#include "platform/log.hpp"

namespace velmora::tls {

namespace {

constexpr std::string_view kTarget = "agent::tls";

// True when the last queued error only says that no further PEM section starts.
bool at_pem_end() {
  unsigned long code = ERR_peek_last_error();
  return code == 0 ||
         (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE);
}

std::string env_or(const char* env, const char* fallback) {
  const char* v = std::getenv(env);
  return v && *v ? v : fallback;
}

// Adds the system's root certificates (the OpenSSL default bundle and folder).
std::size_t load_os_roots(X509_STORE* store) {
  std::size_t usable = 0, refused = 0;
  const std::string file = env_or(X509_get_default_cert_file_env(), X509_get_default_cert_file());
  ossl::Owned<BIO> bio(BIO_new_file(file.c_str(), "r"));
  if (!bio) {
    log::debug(kTarget, "skipped an OS root certificate: {}: {}", file,
               ossl::error_text("cannot open"));
  } else {
    for (;;) {
      ossl::Owned<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
      if (!cert) {
        if (at_pem_end()) break;
        log::debug(kTarget, "skipped an OS root certificate: {}", ossl::error_text("unreadable"));
        continue;
      }
      if (X509_STORE_add_cert(store, cert.get()) == 1)
        ++usable;
      else
        ++refused, ERR_clear_error();
    }
    ERR_clear_error();
  }
  if (refused > 0) log::debug(kTarget, "{} OS root certificates were not usable", refused);
  const std::string dir = env_or(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  if (std::error_code ec; std::filesystem::is_directory(dir, ec)) {
    if (X509_STORE_load_path(store, dir.c_str()) != 1)
      log::debug(kTarget, "skipped an OS root certificate: {}: {}", dir,
                 ossl::error_text("unusable"));
  }
  return usable;
}

// Adds every certificate section of `pem`; other sections are skipped.
Result<std::size_t> load_ca_pem(X509_STORE* store, std::string_view pem) {
  ossl::Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return fail("parse CA certificate");
  std::size_t added = 0;
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      if (at_pem_end()) break;
      return std::unexpected(
          Error("parse CA certificate", Error(ossl::error_text("malformed PEM"))));
    }
    const std::string section = name;
    OPENSSL_free(name);
    OPENSSL_free(header);
    const unsigned char* p = data;
    X509* raw = nullptr;
    if (section == "CERTIFICATE" || section == "X509 CERTIFICATE")
      raw = d2i_X509(nullptr, &p, len);
    else if (section == "TRUSTED CERTIFICATE")
      raw = d2i_X509_AUX(nullptr, &p, len);
    else {
      OPENSSL_free(data);
      continue;
    }
    OPENSSL_free(data);
    ossl::Owned<X509> cert(raw);
    if (!cert || X509_STORE_add_cert(store, cert.get()) != 1)
      return std::unexpected(Error("add CA certificate", Error(ossl::error_text("refused"))));
    ++added;
  }
  ERR_clear_error();
  if (added == 0) return fail("the CA file contains no certificate");
  return added;
}

}  // namespace

Result<std::shared_ptr<TlsConfig>> load_tls_config(
    const std::optional<std::filesystem::path>& ca_file) {
  if (!ca_file) return build_tls_config(std::nullopt);
  std::ifstream in(*ca_file, std::ios::binary);
  if (!in.is_open())
    return std::unexpected(Error(fmt::format("read CA certificate {}", ca_file->string()),
                                 Error(std::strerror(errno))));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad())
    return std::unexpected(Error(fmt::format("read CA certificate {}", ca_file->string()),
                                 Error(std::strerror(errno))));
  return build_tls_config(bytes);
}

Result<std::shared_ptr<TlsConfig>> build_tls_config(std::optional<std::string_view> ca_pem) {
  ossl::Owned<X509_STORE> store(X509_STORE_new());
  if (!store) return fail("create trust store");
  const std::size_t os = load_os_roots(store.get());
  std::size_t extra = 0;
  if (ca_pem) {
    auto n = load_ca_pem(store.get(), *ca_pem);
    if (!n) return std::unexpected(n.error());
    extra = *n;
  }

  boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
  SSL_CTX* native = ctx.native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1)
    return std::unexpected(Error("TLS protocol versions", Error(ossl::error_text("refused"))));
  SSL_CTX_set_cert_store(native, store.release());
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);

  auto config = std::make_shared<TlsConfig>(std::move(ctx));
  config->os_roots = os;
  config->ca_file_roots = extra;
  return config;
}

Status prepare_tls_client(SSL* ssl, std::string_view host_view) {
  std::string host(host_view);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  if (!ec) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1)
      return fail("set the expected peer address: {}", ossl::error_text("refused"));
  } else {
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1)
      return fail("set the server name: {}", ossl::error_text("refused"));
    if (SSL_set1_host(ssl, host.c_str()) != 1)
      return fail("set the expected peer name: {}", ossl::error_text("refused"));
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  return {};
}

}  // namespace velmora::tls

/*
 * Runs a DTLS 1.2 session over datagrams supplied by the caller, with OpenSSL kept away from
 * sockets and timers. Incoming datagrams go into a memory BIO, then either the handshake advances
 * or application data is read; what OpenSSL writes is queued and handed to the send callback by
 * flush_output(). The peer is authenticated by comparing its certificate with the expected
 * fingerprints, not by a certificate chain. A finished handshake also yields the SRTP keys. The
 * owner must call handle_timeout() when the deadline passes, or lost handshake flights are not
 * sent again.
 */
#include "rtc/src/dtls.hpp"

#include <algorithm>
#include <deque>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/openssl.hpp"
#include "platform/log.hpp"

namespace velmora::rtc {
namespace {

constexpr std::string_view kTarget = "rtc::dtls";

std::string openssl_errors() {
  return ossl::all_errors_text("unknown OpenSSL error");
}

// The first call only measures. i2d_X509 moves the pointer it is given past the bytes written, so
// it gets a copy rather than the vector's own. The result is empty if encoding fails.
std::vector<std::uint8_t> der_of(X509* x) {
  int len = i2d_X509(x, nullptr);
  if (len <= 0) return {};
  std::vector<std::uint8_t> der(static_cast<std::size_t>(len));
  unsigned char* p = der.data();
  i2d_X509(x, &p);
  return der;
}

}  // namespace

// Makes a fresh P-256 key and a self-signed certificate for it. Peers recognise it by its
// fingerprint, so no authority has to sign it.
Result<std::shared_ptr<const DtlsCertificate>> DtlsCertificate::generate() {
  std::shared_ptr<DtlsCertificate> c(new DtlsCertificate());
  c->key_.reset(EVP_EC_gen("P-256"));
  EVP_PKEY* key = c->key_.get();
  if (!key) return fail("cannot generate the DTLS key: {}", openssl_errors());
  c->x509_.reset(X509_new());
  X509* x = c->x509_.get();
  if (!x) return fail("cannot create the DTLS certificate: {}", openssl_errors());
  // Version numbers start at 0 in the encoding, so 2 means X.509 v3. From here each step runs only
  // if the earlier ones worked, and one check at the end reports the failure.
  bool ok = X509_set_version(x, 2) == 1;
  ossl::Owned<BIGNUM> serial(BN_new());
  // 63 random bits keep the serial number positive and within 8 bytes.
  ok = ok && serial && BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
       BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x)) != nullptr;
  // Validity starts a day in the past, so a peer whose clock runs somewhat behind does not see a
  // certificate from the future. It ends 30 days from now.
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(x), -86400) != nullptr &&
       X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400) != nullptr &&
       X509_set_pubkey(x, key) == 1;
  // This points into the certificate itself, so the added entry changes the subject directly.
  // Copying it to the issuer makes the certificate self-issued. Signing comes last because the
  // signature covers the other fields.
  X509_NAME* name = X509_get_subject_name(x);
  ok = ok &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>("velmora"), -1, -1,
                                  0) == 1 &&
       X509_set_issuer_name(x, name) == 1 && X509_sign(x, key, EVP_sha256()) > 0;
  if (!ok) return fail("cannot create the DTLS certificate: {}", openssl_errors());
  c->der_ = der_of(x);
  auto fp = Fingerprint::of_certificate("sha-256", c->der_);
  if (!fp) return fail("cannot compute the certificate fingerprint");
  c->fingerprint_ = std::move(*fp);
  return std::shared_ptr<const DtlsCertificate>(std::move(c));
}

// OpenSSL objects hold this struct's address as verify argument, app data and BIO data. It must
// therefore stay where it was allocated for as long as the session lives.
struct DtlsTransport::Impl {
  // Freed in reverse order: the session, then its context, then the method of its write BIO.
  ossl::Owned<BIO_METHOD> wmethod;
  ossl::Owned<SSL_CTX> ctx;
  ossl::Owned<SSL> ssl;
  BIO* rbio = nullptr;  // owned by ssl
  std::shared_ptr<const DtlsCertificate> cert;
  std::vector<Fingerprint> remote;
  std::vector<std::uint8_t> peer_der;
  // Set by verify_certificate() so that advance() can name the real cause instead of a general
  // OpenSSL error.
  bool fingerprint_mismatch = false;
  // Queued rather than sent at once, so the send callback never runs inside an OpenSSL call.
  std::deque<std::vector<std::uint8_t>> out;  // datagrams written by OpenSSL
  std::size_t mtu = 1200;
  unsigned initial_us = 400000;
  // Larger than the 16 KiB of plaintext a DTLS record can hold, so one read takes a whole record.
  std::vector<std::uint8_t> read_buffer = std::vector<std::uint8_t>(64 * 1024);
};

namespace {

// The write side keeps OpenSSL's datagram boundaries: each write is one datagram.
int dgram_write(BIO* b, const char* data, int len) {
  auto* impl = static_cast<DtlsTransport::Impl*>(BIO_get_data(b));
  if (len < 0) return -1;
  // Copied because OpenSSL may reuse its buffer as soon as the write returns.
  impl->out.emplace_back(reinterpret_cast<const std::uint8_t*>(data),
                         reinterpret_cast<const std::uint8_t*>(data) + len);
  return len;
}

// Flushing succeeds at once because dgram_write() has already queued the data. MTU queries get the
// configured size, and unhandled commands report 0.
long dgram_ctrl(BIO* b, int cmd, long, void*) {
  auto* impl = static_cast<DtlsTransport::Impl*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
      return static_cast<long>(impl->mtu);
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING:
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
      return 0;
    default:
      return 0;
  }
}

int dgram_create(BIO* b) {
  // OpenSSL refuses writes to a BIO that is not marked as initialised. The Impl pointer is
  // attached later, in create().
  BIO_set_init(b, 1);
  return 1;
}

// Replaces OpenSSL's chain check: the leaf's DER encoding is compared with the remote
// fingerprints. peer_der is filled only on a match, which is why advance() refuses to connect
// while it is empty.
int verify_certificate(X509_STORE_CTX* store, void* arg) {
  auto* impl = static_cast<DtlsTransport::Impl*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (!leaf) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  auto der = der_of(leaf);
  if (certificate_matches(impl->remote, der)) {
    impl->peer_der = std::move(der);
    return 1;
  }
  impl->fingerprint_mismatch = true;
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

// OpenSSL passes 0 for the first timeout. With the default start the waits are 400 ms, 800 ms and
// so on up to 51.2 s, and then stay at 60 s.
unsigned int timer_cb(SSL* ssl, unsigned int previous_us) {
  auto* impl = static_cast<DtlsTransport::Impl*>(SSL_get_app_data(ssl));
  if (previous_us == 0) return impl->initial_us;
  return std::min<unsigned>(previous_us * 2, 60'000'000u);
}

}  // namespace

Result<std::unique_ptr<DtlsTransport>> DtlsTransport::create(
    std::shared_ptr<const DtlsCertificate> cert, DtlsRole role,
    std::vector<Fingerprint> remote_fingerprints, Callbacks callbacks, DtlsOptions options) {
  if (!cert) return fail("no DTLS certificate");
  if (remote_fingerprints.empty()) return fail("no remote fingerprint to check the peer against");
  std::unique_ptr<DtlsTransport> t(new DtlsTransport());
  t->cb_ = std::move(callbacks);
  t->options_ = options;
  t->impl_ = std::make_unique<Impl>();
  Impl& im = *t->impl_;
  im.cert = std::move(cert);
  im.remote = std::move(remote_fingerprints);
  im.mtu = options.mtu;
  im.initial_us = static_cast<unsigned>(
      std::chrono::duration_cast<std::chrono::microseconds>(options.initial_retransmit).count());

  im.ctx.reset(SSL_CTX_new(DTLS_method()));
  if (!im.ctx.get()) return fail("cannot create the DTLS context: {}", openssl_errors());
  SSL_CTX_set_min_proto_version(im.ctx.get(), DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(im.ctx.get(), DTLS1_2_VERSION);
  if (SSL_CTX_use_certificate(im.ctx.get(), im.cert->x509()) != 1 ||
      SSL_CTX_use_PrivateKey(im.ctx.get(), im.cert->key()) != 1 ||
      SSL_CTX_check_private_key(im.ctx.get()) != 1)
    return fail("cannot load the DTLS certificate: {}", openssl_errors());
  if (SSL_CTX_set_cipher_list(im.ctx.get(),
                              "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:"
                              "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-SHA:"
                              "ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES128-SHA") != 1)
    return fail("cannot set the DTLS ciphers: {}", openssl_errors());
  // SSL_CTX_set_tlsext_use_srtp returns 0 on success.
  std::string profiles;
  // Builds the colon-separated list OpenSSL expects, in the order of the options, for example
  // SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80.
  for (auto p : options.srtp_profiles) {
    if (!profiles.empty()) profiles += ':';
    profiles +=
        p == SrtpProfile::AeadAes128Gcm ? "SRTP_AEAD_AES_128_GCM" : "SRTP_AES128_CM_SHA1_80";
  }
  if (profiles.empty()) return fail("no SRTP profile to offer");
  if (SSL_CTX_set_tlsext_use_srtp(im.ctx.get(), profiles.c_str()) != 0)
    return fail("cannot enable DTLS-SRTP: {}", openssl_errors());
  // As server, this also requests a certificate from the client and fails the handshake if none
  // comes, so both sides are checked.
  SSL_CTX_set_verify(im.ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(im.ctx.get(), verify_certificate, &im);
  SSL_CTX_set_read_ahead(im.ctx.get(), 1);

  im.ssl.reset(SSL_new(im.ctx.get()));
  if (!im.ssl.get()) return fail("cannot create the DTLS session: {}", openssl_errors());
  SSL_set_app_data(im.ssl.get(), &im);
  ossl::Owned<BIO> rbio(BIO_new(BIO_s_mem()));
  im.wmethod.reset(
      BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velmora datagram out"));
  if (!rbio || !im.wmethod) return fail("cannot create the DTLS BIOs");
  // An empty read BIO then means "try again" and not end of file, so OpenSSL reports WANT_READ
  // between datagrams.
  BIO_set_mem_eof_return(rbio.get(), -1);
  BIO_meth_set_write(im.wmethod.get(), dgram_write);
  BIO_meth_set_ctrl(im.wmethod.get(), dgram_ctrl);
  BIO_meth_set_create(im.wmethod.get(), dgram_create);
  ossl::Owned<BIO> wbio(BIO_new(im.wmethod.get()));
  if (!wbio) return fail("cannot create the DTLS BIOs");
  BIO_set_data(wbio.get(), &im);
  // The plain pointer is kept for handle_datagram(), because SSL_set_bio takes ownership of both
  // BIOs.
  im.rbio = rbio.get();
  SSL_set_bio(im.ssl.get(), rbio.release(), wbio.release());
  // With MTU queries off, OpenSSL uses the size set on the next line to split handshake messages.
  SSL_set_options(im.ssl.get(), SSL_OP_NO_QUERY_MTU | SSL_OP_NO_RENEGOTIATION);
  SSL_set_mtu(im.ssl.get(), static_cast<long>(options.mtu));
  DTLS_set_timer_cb(im.ssl.get(), timer_cb);
  if (role == DtlsRole::Client)
    SSL_set_connect_state(im.ssl.get());
  else
    SSL_set_accept_state(im.ssl.get());
  return t;
}

DtlsTransport::~DtlsTransport() = default;

// Does nothing if an early datagram has already begun the handshake. A client sends its first
// flight here, while a server has nothing to send until the peer speaks.
void DtlsTransport::start(TimePoint now) {
  if (state_ != DtlsState::New) return;
  state_ = DtlsState::Connecting;
  log::debug(kTarget, "starting the DTLS handshake");
  advance(now);
}

void DtlsTransport::handle_datagram(std::span<const std::uint8_t> d, TimePoint now) {
  if (state_ == DtlsState::Failed || state_ == DtlsState::Closed || d.empty()) return;
  if (state_ == DtlsState::New) state_ = DtlsState::Connecting;
  BIO_write(impl_->rbio, d.data(), static_cast<int>(d.size()));
  if (state_ == DtlsState::Connecting)
    advance(now);
  else
    read_application_data();
  // A datagram the record layer did not take (garbage) must not linger for the next one.
  (void)BIO_reset(impl_->rbio);
  flush_output();
}

void DtlsTransport::advance(TimePoint now) {
  // SSL_get_error also looks at the thread's error queue, so a stale entry from an earlier call
  // could turn a plain WANT_READ into a failure.
  ERR_clear_error();
  int r = SSL_do_handshake(impl_->ssl.get());
  if (r == 1) {
    // Our last flight must leave before on_connected runs, since that callback may send
    // application data.
    flush_output();
    deadline_.reset();
    if (impl_->peer_der.empty()) {
      fail_with(Error("the peer presented no certificate"));
      return;
    }
    peer_der_ = impl_->peer_der;
    if (const SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(impl_->ssl.get())) {
      std::size_t key = 16;
      // The salt is 12 bytes for GCM and 14 for the SHA1_80 profile, so the exported block has 2 *
      // (16 + 12) = 56 or 2 * (16 + 14) = 60 bytes.
      std::size_t salt = p->id == SRTP_AEAD_AES_128_GCM ? 12 : 14;
      if (p->id == SRTP_AEAD_AES_128_GCM || p->id == SRTP_AES128_CM_SHA1_80) {
        std::vector<std::uint8_t> material(2 * (key + salt));
        // The exporter label defined for DTLS-SRTP in RFC 5764. Its length is passed without the
        // terminating zero, as both ends must use identical bytes to derive the same keys.
        static constexpr char kLabel[] = "EXTRACTOR-dtls_srtp";
        if (SSL_export_keying_material(impl_->ssl.get(), material.data(), material.size(), kLabel,
                                       sizeof kLabel - 1, nullptr, 0, 0) != 1) {
          fail_with(Error(fmt::format("DTLS-SRTP key export failed: {}", openssl_errors())));
          return;
        }
        // client key, server key, client salt, server salt
        auto part = [&](std::size_t off, std::size_t len) {
          return std::vector<std::uint8_t>(material.begin() + static_cast<long>(off),
                                           material.begin() + static_cast<long>(off + len));
        };
        // With a 14-byte salt the parts start at 0, 16, 32 and 46. Each side's salt is then
        // appended to its key.
        std::vector<std::uint8_t> ck = part(0, key), sk = part(key, key), cs = part(2 * key, salt),
                                  ss = part(2 * key + salt, salt);
        ck.insert(ck.end(), cs.begin(), cs.end());
        sk.insert(sk.end(), ss.begin(), ss.end());
        bool client = !SSL_is_server(impl_->ssl.get());
        SrtpKeys keys;
        keys.profile = p->id == SRTP_AEAD_AES_128_GCM ? SrtpProfile::AeadAes128Gcm
                                                      : SrtpProfile::Aes128CmSha1_80;
        // We protect what we send with our own role's key and open what we receive with the
        // other's. Swapping them would leave both directions unreadable.
        keys.local = client ? std::move(ck) : std::move(sk);
        keys.remote = client ? std::move(sk) : std::move(ck);
        srtp_keys_ = std::move(keys);
      }
    } else {
      log::warn(kTarget, "the peer negotiated no SRTP profile");
    }
    // Set before the callback so that send() already works from inside it.
    state_ = DtlsState::Connected;
    log::debug(kTarget, "DTLS connected with {}", SSL_get_cipher_name(impl_->ssl.get()));
    if (cb_.on_connected) cb_.on_connected();
    // The datagram that finished the handshake may also carry application data. The state is
    // checked again because on_connected may have closed the transport.
    if (state_ == DtlsState::Connected) read_application_data();
    return;
  }
  int err = SSL_get_error(impl_->ssl.get(), r);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    flush_output();
    // The handshake waits for the peer; the deadline tells the owner when to call handle_timeout()
    // if no answer comes.
    update_deadline(now);
    return;
  }
  std::string why = impl_->fingerprint_mismatch ? "the peer's certificate does not match the "
                                                  "offered fingerprint"
                                                : "DTLS handshake failed: " + openssl_errors();
  ERR_clear_error();
  flush_output();  // the alert
  fail_with(Error(std::move(why)));
}

void DtlsTransport::read_application_data() {
  auto& buf = impl_->read_buffer;
  // One datagram can hold several records, so reading goes on until OpenSSL wants more input. The
  // state is tested each time because on_data may close the transport. The span it gets is valid
  // only during the call, as the buffer is reused.
  while (state_ == DtlsState::Connected) {
    ERR_clear_error();
    int n = SSL_read(impl_->ssl.get(), buf.data(), static_cast<int>(buf.size()));
    if (n > 0) {
      if (cb_.on_data) cb_.on_data(std::span<const std::uint8_t>(buf.data(), std::size_t(n)));
      continue;
    }
    int err = SSL_get_error(impl_->ssl.get(), n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
    if (err == SSL_ERROR_ZERO_RETURN) {
      log::debug(kTarget, "the peer closed the DTLS connection");
      state_ = DtlsState::Closed;
      deadline_.reset();
      if (cb_.on_closed) cb_.on_closed();
      break;
    }
    fail_with(Error("DTLS read failed: " + openssl_errors()));
    break;
  }
}

void DtlsTransport::handle_timeout(TimePoint now) {
  if (!deadline_ || now < *deadline_ || state_ != DtlsState::Connecting) return;
  // Sends the last flight again when OpenSSL's own timer has run out. A negative result, as after
  // too many attempts, ends the handshake.
  if (DTLSv1_handle_timeout(impl_->ssl.get()) < 0) {
    flush_output();
    fail_with(Error("DTLS handshake timed out: " + openssl_errors()));
    return;
  }
  flush_output();
  update_deadline(now);
}

void DtlsTransport::update_deadline(TimePoint now) {
  timeval tv{};
  // OpenSSL gives the time left, not a point in time, so it is added to now. When no timer runs,
  // the deadline is cleared.
  if (DTLSv1_get_timeout(impl_->ssl.get(), &tv) == 1) {
    deadline_ = now + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
  } else {
    deadline_.reset();
  }
}

// Empty data succeeds without sending anything. A failed write is returned to the caller and
// leaves the connection state as it was.
Status DtlsTransport::send(std::span<const std::uint8_t> data) {
  if (state_ != DtlsState::Connected) return velmora::fail("the DTLS connection is not open");
  if (data.empty()) return {};
  ERR_clear_error();
  int n = SSL_write(impl_->ssl.get(), data.data(), static_cast<int>(data.size()));
  if (n <= 0) {
    auto e = Error("DTLS write failed: " + openssl_errors());
    flush_output();
    return std::unexpected(std::move(e));
  }
  flush_output();
  return {};
}

// Sends close_notify if connected, without waiting for the peer's, and does not call on_closed. A
// Failed transport stays Failed.
void DtlsTransport::close() {
  if (state_ == DtlsState::Connected) {
    SSL_shutdown(impl_->ssl.get());
    flush_output();
  }
  if (state_ != DtlsState::Failed) state_ = DtlsState::Closed;
  deadline_.reset();
}

void DtlsTransport::flush_output() {
  while (!impl_->out.empty()) {
    auto d = std::move(impl_->out.front());
    // Removed before sending, so a callback that re-enters the transport and flushes again cannot
    // send the same datagram twice.
    impl_->out.pop_front();
    if (cb_.send) cb_.send(d);
  }
}

// Reports the first failure only. The state is already Failed when on_failed runs, so calls made
// from there see a dead transport.
void DtlsTransport::fail_with(Error e) {
  if (state_ == DtlsState::Failed) return;
  state_ = DtlsState::Failed;
  deadline_.reset();
  log::error(kTarget, "{}", e.what());
  if (cb_.on_failed) cb_.on_failed(e);
}

}  // namespace velmora::rtc

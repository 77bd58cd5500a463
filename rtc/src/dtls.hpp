// DTLS 1.2 over caller-driven datagrams, with DTLS-SRTP. OpenSSL reads each received datagram
// from a memory BIO and writes into a small BIO that keeps its datagram boundaries (one write,
// one datagram of at most the MTU); fragmented handshake messages are reassembled by OpenSSL.
//
// The peer's certificate must satisfy the remote fingerprints (certificate_matches); otherwise
// the handshake fails with a bad_certificate alert, on_failed is called and no application data
// is ever delivered. Callbacks run inside the calls below; the transport must not be destroyed
// from inside them. OpenSSL's retransmission timer reads the system's monotonic clock, so "now"
// must come from SteadyClock::now() in production.
// Log target "rtc::dtls".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/openssl.hpp"
#include "rtc/clock.hpp"
#include "rtc/sdp.hpp"

namespace velmora::rtc {

// Made once per process or peer connection and shared by its transports.
class DtlsCertificate {
 public:
  // A fresh ECDSA P-256 key and a self-signed certificate valid from a day ago for 30 days.
  static Result<std::shared_ptr<const DtlsCertificate>> generate();
  DtlsCertificate(const DtlsCertificate&) = delete;
  DtlsCertificate& operator=(const DtlsCertificate&) = delete;

  const Fingerprint& fingerprint() const noexcept { return fingerprint_; }  // SHA-256
  const std::vector<std::uint8_t>& der() const noexcept { return der_; }
  X509* x509() const noexcept { return x509_.get(); }
  EVP_PKEY* key() const noexcept { return key_.get(); }

 private:
  DtlsCertificate() = default;
  ossl::Owned<X509> x509_;
  ossl::Owned<EVP_PKEY> key_;
  std::vector<std::uint8_t> der_;
  Fingerprint fingerprint_;
};

enum class DtlsRole : std::uint8_t { Client, Server };
enum class DtlsState : std::uint8_t { New, Connecting, Connected, Failed, Closed };
enum class SrtpProfile : std::uint8_t { AeadAes128Gcm, Aes128CmSha1_80 };

struct SrtpKeys {
  SrtpProfile profile = SrtpProfile::AeadAes128Gcm;
  std::vector<std::uint8_t> local;   // master key || master salt for what we send
  std::vector<std::uint8_t> remote;  // for what the peer sends
};

struct DtlsOptions {
  std::size_t mtu = 1200;
  std::chrono::milliseconds initial_retransmit{400};
  // Offered (client) or accepted (server) in order of preference.
  std::vector<SrtpProfile> srtp_profiles{SrtpProfile::AeadAes128Gcm, SrtpProfile::Aes128CmSha1_80};
};

class DtlsTransport {
 public:
  struct Callbacks {
    std::function<void(std::span<const std::uint8_t>)> send;
    std::function<void()> on_connected;
    std::function<void(const Error&)> on_failed;
    std::function<void(std::span<const std::uint8_t>)> on_data;
    std::function<void()> on_closed;
  };

  static Result<std::unique_ptr<DtlsTransport>> create(std::shared_ptr<const DtlsCertificate> cert,
                                                       DtlsRole role,
                                                       std::vector<Fingerprint> remote_fingerprints,
                                                       Callbacks callbacks,
                                                       DtlsOptions options = {});
  ~DtlsTransport();
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  // Begins the handshake (the client sends its ClientHello).
  void start(TimePoint now);
  // One received DTLS datagram (first byte 20..63).
  void handle_datagram(std::span<const std::uint8_t> datagram, TimePoint now);
  // The retransmission deadline, if one is armed; handle_timeout resends the last flight.
  std::optional<TimePoint> next_timeout() const noexcept { return deadline_; }
  void handle_timeout(TimePoint now);
  // One application-data record (an SCTP packet), once connected.
  Status send(std::span<const std::uint8_t> data);
  // Sends close_notify; the state becomes Closed.
  void close();

  DtlsState state() const noexcept { return state_; }
  // Once connected: the negotiated profile with our and the peer's master key and salt.
  const std::optional<SrtpKeys>& srtp_keys() const noexcept { return srtp_keys_; }
  // DER of the peer's certificate once connected.
  const std::vector<std::uint8_t>& peer_certificate() const noexcept { return peer_der_; }

  // Used by the OpenSSL callbacks.
  struct Impl;

 private:
  DtlsTransport() = default;
  void advance(TimePoint now);
  void flush_output();
  void fail_with(Error e);
  void update_deadline(TimePoint now);
  void read_application_data();

  std::unique_ptr<Impl> impl_;
  Callbacks cb_;
  DtlsOptions options_;
  DtlsState state_ = DtlsState::New;
  std::optional<TimePoint> deadline_;
  std::optional<SrtpKeys> srtp_keys_;
  std::vector<std::uint8_t> peer_der_;
};

}  // namespace velmora::rtc

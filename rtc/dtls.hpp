// DTLS 1.2 over caller-driven datagrams, with DTLS-SRTP. OpenSSL reads each received datagram
// from a memory BIO and writes into a small BIO that keeps its datagram boundaries (one write,
// one datagram of at most the MTU); fragmented handshake messages are reassembled by OpenSSL.
//
// Interface:
//   DtlsCertificate::generate() -> shared certificate: ECDSA P-256, self-signed, made once per
//     process or peer connection; fingerprint() is its SHA-256 fingerprint for the answer.
//   DtlsTransport::create(cert, role, remote fingerprints, callbacks, options)
//     role Client for the agent (setup:active). The peer's certificate must match one of the
//     remote fingerprints (from the offer); otherwise the handshake fails with a
//     bad_certificate alert, on_failed is called and no application data is ever delivered.
//   start(now)              begins the handshake (the client sends its ClientHello).
//   handle_datagram(d, now) feeds one received DTLS datagram (RFC 7983 first byte 20..63).
//   next_timeout()          the retransmission deadline, if one is armed; call
//   handle_timeout(now)     when it has passed (retransmits the last flight).
//   send(bytes)             one application-data record (SCTP packet) once connected.
//   close()                 sends close_notify; state becomes Closed.
//   srtp_keys()             after connection: the negotiated SRTP profile with our and the
//                           peer's master key and salt (RFC 5764 key export).
//   Callbacks: send (datagram out), on_connected, on_failed(Error), on_data (application data
//   in), on_closed (peer's close_notify). They run inside the calls above; the transport must
//   not be destroyed from inside them.
//   OpenSSL's retransmission timer reads the system's monotonic clock, so "now" must come from
//   Clock::now() in production.
// Log target "rtc::dtls".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "rtc/clock.hpp"
#include "rtc/sdp.hpp"

namespace velmora::rtc {

class DtlsCertificate {
 public:
  // A fresh ECDSA P-256 key and a self-signed certificate valid from a day ago for 30 days.
  static Result<std::shared_ptr<const DtlsCertificate>> generate();
  ~DtlsCertificate();
  DtlsCertificate(const DtlsCertificate&) = delete;
  DtlsCertificate& operator=(const DtlsCertificate&) = delete;

  const Fingerprint& fingerprint() const noexcept { return fingerprint_; }
  // OpenSSL handles (X509*, EVP_PKEY*), owned by this object.
  void* x509() const noexcept { return x509_; }
  void* key() const noexcept { return key_; }

 private:
  DtlsCertificate() = default;
  void* x509_ = nullptr;
  void* key_ = nullptr;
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

  void start(TimePoint now);
  void handle_datagram(std::span<const std::uint8_t> datagram, TimePoint now);
  std::optional<TimePoint> next_timeout() const noexcept { return deadline_; }
  void handle_timeout(TimePoint now);
  Status send(std::span<const std::uint8_t> data);
  void close();

  DtlsState state() const noexcept { return state_; }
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

/*
 * Turns RTP and RTCP packets into protected ones and back with libsrtp, using two sessions made
 * from one set of keys: outbound from the local key, inbound from the remote one. Both directions
 * end in apply, which runs a libsrtp call in place on a copy, so the caller's packet stays
 * untouched. Inbound packets first pass a cap on distinct SSRCs. An SrtpSession also holds a share
 * of Library, which has to be acquired before a libsrtp session is created and let go after both
 * are freed.
 */
#include "rtc/src/srtp.hpp"

#include <mutex>

#include "rtc/src/bytes.hpp"

#include <srtp2/srtp.h>

namespace velmora::rtc {

// Keeps libsrtp initialised while any session lives.
struct SrtpSession::Library {
  static Result<std::shared_ptr<Library>> acquire() {
    std::lock_guard lock(mutex());
    if (auto lib = current().lock()) return lib;
    // The weak pointer can be expired while the old owner's destructor still waits for the mutex;
    // libsrtp is then still up and is not initialised a second time.
    if (!initialised()) {
      if (auto st = srtp_init(); st != srtp_err_status_ok)
        return fail("cannot initialise libsrtp (status {})", static_cast<int>(st));
      initialised() = true;
    }
    auto lib = std::shared_ptr<Library>(new Library());
    // Held weakly, so that this static does not itself keep the library up.
    current() = lib;
    return lib;
  }
  ~Library() {
    std::lock_guard lock(mutex());
    // A new owner may have been made while this one was going; it keeps the library.
    if (current().lock()) return;
    srtp_shutdown();
    initialised() = false;
  }

 private:
  Library() = default;
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::weak_ptr<Library>& current() {
    static std::weak_ptr<Library> w;
    return w;
  }
  static bool& initialised() {
    static bool b = false;
    return b;
  }
};

namespace {

Result<srtp_t> make_session(const SrtpKeys& keys, bool outbound) {
  const auto& key = outbound ? keys.local : keys.remote;
  srtp_policy_t policy{};
  std::size_t expected;
  if (keys.profile == SrtpProfile::AeadAes128Gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
    expected = SRTP_AES_GCM_128_KEY_LEN_WSALT;
  } else {
    srtp_crypto_policy_set_rtp_default(&policy.rtp);
    srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
    expected = SRTP_AES_ICM_128_KEY_LEN_WSALT;
  }
  // libsrtp gets the key as a bare pointer without a length, so a short buffer would be read past
  // its end. The sizes are 16 + 12 = 28 bytes for GCM and 16 + 14 = 30 for counter mode, key plus
  // salt.
  if (key.size() != expected)
    return fail("SRTP master key and salt must be {} bytes, not {}", expected, key.size());
  policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
  policy.key = const_cast<unsigned char*>(key.data());
  policy.window_size = 1024;
  policy.allow_repeat_tx = outbound ? 1 : 0;
  srtp_t session = nullptr;
  if (auto st = srtp_create(&session, &policy); st != srtp_err_status_ok)
    return fail("cannot create the SRTP session (status {})", static_cast<int>(st));
  return session;
}

using Op = srtp_err_status_t (*)(srtp_t, void*, int*);

Result<std::vector<std::uint8_t>> apply(srtp_t session, Op op, std::span<const std::uint8_t> in,
                                        bool grow, const char* what, std::size_t min_len) {
  if (in.size() < min_len) return fail("{}: packet of {} bytes is too short", what, in.size());
  // Protecting appends an authentication tag, and for SRTCP a 4-byte index word, so the buffer
  // needs spare room; unprotecting shrinks the packet. len goes in as the packet's size and comes
  // back as the result's.
  std::vector<std::uint8_t> buf(in.size() + (grow ? SRTP_MAX_TRAILER_LEN + 4 : 0));
  std::copy(in.begin(), in.end(), buf.begin());
  int len = static_cast<int>(in.size());
  if (auto st = op(session, buf.data(), &len); st != srtp_err_status_ok)
    return fail("{} failed (status {})", what, static_cast<int>(st));
  buf.resize(static_cast<std::size_t>(len));
  return buf;
}

}  // namespace

Result<std::unique_ptr<SrtpSession>> SrtpSession::create(const SrtpKeys& keys) {
  auto lib = Library::acquire();
  if (!lib) return std::unexpected(lib.error());
  std::unique_ptr<SrtpSession> s(new SrtpSession());
  // From here an early return destroys s, which frees the sessions made so far and then drops the
  // library.
  s->library_ = std::move(*lib);
  s->profile_ = keys.profile;
  auto out = make_session(keys, true);
  if (!out) return std::unexpected(out.error());
  s->outbound_.reset(*out);
  auto in = make_session(keys, false);
  if (!in) return std::unexpected(in.error());
  s->inbound_.reset(*in);
  return s;
}

void SrtpSession::Free::operator()(srtp_ctx_t_* session) const noexcept {
  srtp_dealloc(session);
}

SrtpSession::~SrtpSession() = default;

Result<std::vector<std::uint8_t>> SrtpSession::protect_rtp(std::span<const std::uint8_t> p) {
  return apply(outbound_.get(), srtp_protect, p, true, "SRTP protect", 12);
}
Result<std::vector<std::uint8_t>> SrtpSession::protect_rtcp(std::span<const std::uint8_t> p) {
  return apply(outbound_.get(), srtp_protect_rtcp, p, true, "SRTCP protect", 8);
}
Result<std::vector<std::uint8_t>> SrtpSession::unprotect(std::span<const std::uint8_t> p,
                                                         bool rtcp) {
  const char* what = rtcp ? "SRTCP unprotect" : "SRTP unprotect";
  std::size_t at = rtcp ? 4 : 8;  // the sender's SSRC
  // This has to precede the read of the SSRC: RTP needs 8 + 4 = 12 bytes, RTCP 4 + 4 = 8.
  if (p.size() < at + 4) return fail("{}: packet of {} bytes is too short", what, p.size());
  std::uint32_t ssrc = be32(p.data() + at);
  bool known = inbound_ssrcs_.contains(ssrc);
  if (!known && inbound_ssrcs_.size() >= kMaxInboundSsrcs)
    return fail("{}: more than {} SSRCs from the peer", what, kMaxInboundSsrcs);
  auto out = rtcp ? apply(inbound_.get(), srtp_unprotect_rtcp, p, false, what, 8)
                  : apply(inbound_.get(), srtp_unprotect, p, false, what, 12);
  // An SSRC takes a slot once a packet of it has been unprotected, so forged packets do not use up
  // the 32 slots. With 32 known, those keep working and a 33rd is refused.
  if (out && !known) inbound_ssrcs_.insert(ssrc);
  return out;
}

Result<std::vector<std::uint8_t>> SrtpSession::unprotect_rtp(std::span<const std::uint8_t> p) {
  return unprotect(p, false);
}
Result<std::vector<std::uint8_t>> SrtpSession::unprotect_rtcp(std::span<const std::uint8_t> p) {
  return unprotect(p, true);
}

}  // namespace velmora::rtc

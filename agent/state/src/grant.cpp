#include "agent/state/grant.hpp"

#include <openssl/bn.h>

#include <limits>
#include <memory>
#include <span>

#include "base/ed25519.hpp"
#include "protocol/proof.hpp"

namespace velmora::state {

namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
Bn bn() {
  return Bn(BN_new());
}
Bn bn_word(unsigned long w) {
  Bn b = bn();
  BN_set_word(b.get(), w);
  return b;
}

}  // namespace

// RFC 8032 section 5.1.3.
bool ed25519_point_valid(const std::array<std::uint8_t, 32>& key) {
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  if (!ctx) return false;
  std::array<std::uint8_t, 32> le = key;
  const bool x0 = (le[31] & 0x80) != 0;
  le[31] &= 0x7f;
  Bn y(BN_lebin2bn(le.data(), static_cast<int>(le.size()), nullptr));
  // p = 2^255 - 19
  Bn p = bn();
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  if (!y || BN_cmp(y.get(), p.get()) >= 0) return false;
  // d = -121665 / 121666
  Bn d = bn(), inv = bn();
  BN_mod_inverse(inv.get(), bn_word(121666).get(), p.get(), ctx.get());
  BN_mod_mul(d.get(), bn_word(121665).get(), inv.get(), p.get(), ctx.get());
  BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get());
  // u = y^2 - 1, v = d y^2 + 1
  Bn y2 = bn(), u = bn(), v = bn();
  BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
  BN_mod_sub(u.get(), y2.get(), BN_value_one(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), ctx.get());
  // x = u v^3 (u v^7)^((p-5)/8)
  Bn v3 = bn(), v7 = bn(), t = bn(), e = bn(), x = bn();
  BN_mod_sqr(v3.get(), v.get(), p.get(), ctx.get());
  BN_mod_mul(v3.get(), v3.get(), v.get(), p.get(), ctx.get());
  BN_mod_sqr(v7.get(), v3.get(), p.get(), ctx.get());
  BN_mod_mul(v7.get(), v7.get(), v.get(), p.get(), ctx.get());
  BN_mod_mul(t.get(), u.get(), v7.get(), p.get(), ctx.get());
  BN_copy(e.get(), p.get());
  BN_sub_word(e.get(), 5);
  BN_rshift(e.get(), e.get(), 3);
  BN_mod_exp(t.get(), t.get(), e.get(), p.get(), ctx.get());
  BN_mod_mul(x.get(), u.get(), v3.get(), p.get(), ctx.get());
  BN_mod_mul(x.get(), x.get(), t.get(), p.get(), ctx.get());
  // v x^2 must be u or -u
  Bn vx2 = bn(), neg_u = bn();
  BN_mod_sqr(vx2.get(), x.get(), p.get(), ctx.get());
  BN_mod_mul(vx2.get(), vx2.get(), v.get(), p.get(), ctx.get());
  BN_mod_sub(neg_u.get(), p.get(), u.get(), p.get(), ctx.get());
  if (BN_cmp(vx2.get(), u.get()) != 0 && BN_cmp(vx2.get(), neg_u.get()) != 0) return false;
  if (BN_is_zero(x.get()) && x0) return false;
  return true;
}

bool remember_nonce(GrantReplayCache& cache, const std::string& nonce, std::int64_t exp,
                    std::int64_t now) {
  for (auto it = cache.begin(); it != cache.end();) {
    if (static_cast<std::int64_t>(it->second) <= now)
      it = cache.erase(it);
    else
      ++it;
  }
  if (cache.contains(nonce)) return false;
  cache.emplace(nonce, static_cast<std::uint64_t>(exp));
  return true;
}

std::expected<protocol::Grant, std::string> verify_grant(
    const std::array<std::uint8_t, 32>& key, std::string_view grant, std::string_view signature,
    std::string_view device_id, std::uint64_t now_u, GrantReplayCache& cache) {
  if (!ed25519_point_valid(key)) return std::unexpected("bad_key");
  auto sig = protocol::base64_decode(signature);
  if (!sig || sig->size() != 64) return std::unexpected("bad_signature");
  const std::span message(reinterpret_cast<const std::uint8_t*>(grant.data()), grant.size());
  if (!ed25519_verify(key, message, *sig)) return std::unexpected("bad_signature");
  auto parsed = protocol::parse_grant(grant);
  if (!parsed || parsed->v != 1) return std::unexpected("bad_grant");
  if (parsed->device != device_id) return std::unexpected("wrong_device");
  // exp - now without overflow: good when now < exp <= now + 120.
  const std::int64_t now =
      now_u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
          ? std::numeric_limits<std::int64_t>::max()
          : static_cast<std::int64_t>(now_u);
  const std::int64_t exp = parsed->exp;
  if (exp <= now) return std::unexpected("expired");
  if (now <= std::numeric_limits<std::int64_t>::max() - 120 && exp > now + 120)
    return std::unexpected("expired");
  if (!remember_nonce(cache, parsed->nonce, exp, now)) return std::unexpected("replayed");
  return std::move(*parsed);
}

bool fingerprint_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace velmora::state

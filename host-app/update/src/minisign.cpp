#include "host-app/update/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

#include "base/ed25519.hpp"
#include "base/openssl.hpp"
#include "host-app/context/semver.hpp"
#include "protocol/proof.hpp"

namespace velmora::host::update {

namespace {

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

Result<std::vector<std::uint8_t>> decode(std::string_view text, std::string_view what) {
  auto bytes = protocol::base64_decode(text);
  if (!bytes)
    return std::unexpected(std::move(bytes.error()).context(fmt::format("{} is not Base64", what)));
  return bytes;
}

Result<std::string> decode_text(std::string_view base64, std::string_view what) {
  auto bytes = decode(std::string(base64.begin(), base64.end()), what);
  if (!bytes) return std::unexpected(bytes.error());
  return std::string(bytes->begin(), bytes->end());
}

std::string_view strip_v(std::string_view s) {
  while (!s.empty() && s.front() == 'v')
    s.remove_prefix(1);
  return s;
}

}  // namespace

Result<MinisignKey> parse_minisign_key(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:"))
    return fail("not a minisign public key");
  auto bytes = decode(lines[1], "the public key line");
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd')
    return fail("not an Ed25519 minisign public key");
  MinisignKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.public_key.begin());
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view file_text) {
  auto lines = lines_of(file_text);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with(kTrusted))
    return fail("not a minisign signature");
  auto sig = decode(lines[1], "the signature line");
  if (!sig) return std::unexpected(sig.error());
  if (sig->size() != 74 || (*sig)[0] != 'E' || ((*sig)[1] != 'd' && (*sig)[1] != 'D'))
    return fail("unsupported minisign signature algorithm");
  auto global = decode(lines[3], "the global signature line");
  if (!global) return std::unexpected(global.error());
  if (global->size() != 64) return fail("the global signature has {} bytes", global->size());
  MinisignSignature s;
  s.prehashed = (*sig)[1] == 'D';
  std::copy_n(sig->begin() + 2, 8, s.key_id.begin());
  std::copy_n(sig->begin() + 10, 64, s.signature.begin());
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::copy_n(global->begin(), 64, s.global_signature.begin());
  return s;
}

Result<MinisignKey> decode_minisign_key(std::string_view base64) {
  auto text = decode_text(base64, "the update public key");
  if (!text) return std::unexpected(text.error());
  return parse_minisign_key(*text);
}

Result<MinisignSignature> decode_minisign_signature(std::string_view base64) {
  auto text = decode_text(base64, "the signature");
  if (!text) return std::unexpected(text.error());
  return parse_minisign_signature(*text);
}

struct Blake2b512::State {
  ossl::Owned<EVP_MD_CTX> ctx{EVP_MD_CTX_new()};
  bool ok = false;
};

Blake2b512::Blake2b512() : state_(std::make_unique<State>()) {
  state_->ok = state_->ctx && EVP_DigestInit_ex(state_->ctx.get(), EVP_blake2b512(), nullptr) == 1;
}
Blake2b512::~Blake2b512() = default;

Status Blake2b512::update(std::span<const std::uint8_t> data) {
  if (!state_->ok || EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()) != 1)
    return fail("BLAKE2b-512 failed");
  return {};
}

Result<std::array<std::uint8_t, 64>> Blake2b512::finish() {
  std::array<std::uint8_t, 64> out{};
  unsigned n = 0;
  if (!state_->ok || EVP_DigestFinal_ex(state_->ctx.get(), out.data(), &n) != 1 || n != 64)
    return fail("BLAKE2b-512 failed");
  state_->ok = false;
  return out;
}

Status verify_minisign(const MinisignKey& key, const MinisignSignature& sig,
                       std::span<const std::uint8_t, 64> digest,
                       const std::filesystem::path& path) {
  if (sig.key_id != key.key_id) return fail("the signature was made with another key");
  bool valid = false;
  if (sig.prehashed) {
    valid = ed25519_verify(key.public_key, digest, sig.signature);
  } else {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> whole((std::istreambuf_iterator<char>(in)), {});
    if (!in.eof() && in.fail()) return fail("read {}", path.string());
    valid = ed25519_verify(key.public_key, whole, sig.signature);
  }
  if (!valid) return fail("the signature does not match the file");
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (!ed25519_verify(key.public_key, global, sig.global_signature))
    return fail("the global signature does not match the trusted comment");
  return {};
}

Status check_signed_version(std::string_view trusted_comment, std::string_view announced,
                            bool required) {
  bool any = false;
  std::string_view rest = trusted_comment;
  std::string first;
  while (true) {
    auto tab = rest.find('\t');
    auto item = rest.substr(0, tab);
    constexpr std::string_view kVersion = "version:";
    if (item.starts_with(kVersion)) {
      auto signed_for = strip_v(item.substr(kVersion.size()));
      auto offered = strip_v(announced);
      auto a = parse_semver(signed_for), b = parse_semver(offered);
      if (a && b ? *a == *b : signed_for == offered) return {};
      if (!any) first = std::string(signed_for);
      any = true;
    }
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  if (any)
    return fail(
        "The update was signed for version {} but the update endpoint announced version {}. The "
        "endpoint response may have been tampered with to force installing a different release.",
        first, strip_v(announced));
  if (required)
    return fail(
        "The update signature does not specify the version it was signed for, which "
        "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
        "`requireSignedVersion`.");
  return {};
}

}  // namespace velmora::host::update

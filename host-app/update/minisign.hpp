// Minisign public keys and signatures (Ed25519; "ED" signs the BLAKE2b-512 hash of the file,
// the legacy "Ed" the file itself; the global signature covers the signature and the trusted
// comment).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velmora::host::update {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The key from the text of a public-key file: a comment line, then the Base64 key line.
Result<MinisignKey> parse_minisign_key(std::string_view file_text);
// The signature from the text of a signature file (four lines).
Result<MinisignSignature> parse_minisign_signature(std::string_view file_text);

// Both forms again, each given as the Base64 of the whole file (the updater's settings).
Result<MinisignKey> decode_minisign_key(std::string_view base64);
Result<MinisignSignature> decode_minisign_signature(std::string_view base64);

// BLAKE2b-512 of a stream, fed piece by piece.
class Blake2b512 {
 public:
  Blake2b512();
  ~Blake2b512();
  Blake2b512(const Blake2b512&) = delete;
  Blake2b512& operator=(const Blake2b512&) = delete;
  Status update(std::span<const std::uint8_t> data);
  Result<std::array<std::uint8_t, 64>> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Checks the signature of the file at `path`, whose BLAKE2b-512 is `digest`; the legacy form
// reads the file, which the caller has bounded in size.
Status verify_minisign(const MinisignKey& key, const MinisignSignature& sig,
                       std::span<const std::uint8_t, 64> digest, const std::filesystem::path& path);

// The checks of the trusted comment's "version:" items against the announced version.
Status check_signed_version(std::string_view trusted_comment, std::string_view announced,
                            bool required);

}  // namespace velmora::host::update

#include "host-app/update/minisign.hpp"

#include <gtest/gtest.h>

#include "host-app/update/tests/release_fixture.hpp"

namespace velmora::host::update {
namespace {

using testing::base64_of;
using testing::Signer;
using velmora::testing::read_file;
using velmora::testing::TempDir;
using velmora::testing::write_file;

std::array<std::uint8_t, 64> blake2b(const std::string& data) {
  Blake2b512 h;
  // Fed in two pieces: the stream form gives the one-shot digest.
  auto half = data.size() / 2;
  EXPECT_TRUE(h.update({reinterpret_cast<const std::uint8_t*>(data.data()), half}));
  EXPECT_TRUE(
      h.update({reinterpret_cast<const std::uint8_t*>(data.data()) + half, data.size() - half}));
  auto d = h.finish();
  EXPECT_TRUE(d);
  return d ? *d : std::array<std::uint8_t, 64>{};
}

class Minisign : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(signer_.ok()) << "minisign is missing (scripts/install-deps)";
    file_ = dir_.path() / "package";
    write_file(file_, std::string(100000, 'x') + "end");
  }
  TempDir dir_{"velmora-minisign"};
  Signer signer_{dir_.path()};
  std::filesystem::path file_;
};

TEST_F(Minisign, KeyFileIsReadByItsLines) {
  auto text = signer_.key_file();
  auto key = parse_minisign_key(text);
  ASSERT_TRUE(key) << key.error().full();
  // The comment ends with the key id, shown as a hexadecimal number of the little-endian bytes
  // without leading zeros (about one key in sixteen has a shorter id text).
  std::uint64_t id = 0;
  for (int i = 7; i >= 0; --i)
    id = (id << 8) | key->key_id[static_cast<std::size_t>(i)];
  EXPECT_TRUE(text.find(fmt::format("public key {:X}\n", id)) != std::string::npos) << text;
  auto decoded = decode_minisign_key(signer_.pubkey());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->public_key, key->public_key);
  // CRLF line ends and a missing final line feed read the same.
  std::string crlf = text;
  crlf.insert(crlf.find('\n'), "\r");
  crlf.pop_back();
  ASSERT_TRUE(parse_minisign_key(crlf));
  EXPECT_EQ(parse_minisign_key(crlf)->key_id, key->key_id);

  struct Bad {
    std::string text, error;
  };
  for (const auto& b : std::vector<Bad>{
           {"", "not a minisign public key"},
           {"untrusted comment: x\n", "not a minisign public key"},
           {"comment\n" + text.substr(text.find('\n') + 1), "not a minisign public key"},
           {"untrusted comment: x\nRWQ!\n", "the public key line is not Base64"},
           {"untrusted comment: x\n" + base64_of(std::string(42, 'a')) + "\n",
            "not an Ed25519 minisign public key"},
       }) {
    auto r = parse_minisign_key(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().what(), b.error);
  }
  auto r = decode_minisign_key("not base64");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "the update public key is not Base64");
}

TEST_F(Minisign, BothFormsVerifyAndEveryTamperingFails) {
  auto key = parse_minisign_key(signer_.key_file());
  ASSERT_TRUE(key);
  const auto digest = blake2b(read_file(file_));
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "Ed" : "ED");
    auto sig = parse_minisign_signature(signer_.sign(file_, "version:1.2.3", legacy));
    ASSERT_TRUE(sig) << sig.error().full();
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_EQ(sig->trusted_comment, "version:1.2.3");
    EXPECT_TRUE(verify_minisign(*key, *sig, digest, file_));

    auto other_file = dir_.path() / "other";
    write_file(other_file, read_file(file_) + "!");
    auto r = verify_minisign(*key, *sig, blake2b(read_file(other_file)), other_file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), "the signature does not match the file");

    auto comment = *sig;
    comment.trusted_comment = "version:9.9.9";
    r = verify_minisign(*key, comment, digest, file_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), "the global signature does not match the trusted comment");

    auto foreign = *key;
    foreign.key_id[0] ^= 1;
    r = verify_minisign(foreign, *sig, digest, file_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), "the signature was made with another key");
  }
  // A second key pair's signature fails against the first key.
  TempDir other{"velmora-minisign-other"};
  Signer second(other.path());
  ASSERT_TRUE(second.ok());
  auto sig = parse_minisign_signature(second.sign(file_, "version:1.2.3"));
  ASSERT_TRUE(sig);
  sig->key_id = key->key_id;
  EXPECT_FALSE(verify_minisign(*key, *sig, digest, file_));
}

TEST_F(Minisign, SignatureFormsThatCannotBeRead) {
  auto good = signer_.sign(file_, "version:1.2.3");
  auto line = [&](int n) {
    std::size_t start = 0;
    for (int i = 0; i < n; ++i)
      start = good.find('\n', start) + 1;
    return good.substr(start, good.find('\n', start) - start);
  };
  struct Bad {
    std::string text, error;
  };
  for (const auto& b : std::vector<Bad>{
           {"", "not a minisign signature"},
           {line(0) + "\n" + line(1) + "\n" + line(2) + "\n", "not a minisign signature"},
           {line(0) + "\n" + line(1) + "\ncomment: x\n" + line(3) + "\n",
            "not a minisign signature"},
           {line(0) + "\n" + base64_of("Xd" + std::string(72, 'a')) + "\n" + line(2) + "\n" +
                line(3) + "\n",
            "unsupported minisign signature algorithm"},
           {line(0) + "\n" + line(1) + "\n" + line(2) + "\n" + base64_of("short") + "\n",
            "the global signature has 5 bytes"},
       }) {
    auto r = parse_minisign_signature(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().what(), b.error);
  }
  EXPECT_TRUE(decode_minisign_signature(base64_of(good)));
  EXPECT_FALSE(decode_minisign_signature(good));
}

TEST(SignedVersion, Table) {
  const std::string mismatch =
      "The update was signed for version 1.2.2 but the update endpoint announced version 1.2.3. "
      "The endpoint response may have been tampered with to force installing a different "
      "release.";
  const std::string missing =
      "The update signature does not specify the version it was signed for, which "
      "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
      "`requireSignedVersion`.";
  struct Case {
    std::string comment, announced;
    bool required;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"version:1.2.3", "1.2.3", true, ""},
      {"timestamp:1\tversion:v1.2.3\tfile:x", "1.2.3", true, ""},
      {"version:1.2.3", "vv1.2.3", true, ""},
      {"version:1.2.2\tversion:1.2.3", "1.2.3", true, ""},
      {"version:1.2.3+build", "1.2.3+build", true, ""},
      {"version:nightly", "nightly", true, ""},
      {"version:1.2.2", "1.2.3", true, mismatch},
      {"version:1.2.2", "1.2.3", false, mismatch},
      {"timestamp:1\tfile:x", "1.2.3", true, missing},
      {"timestamp:1 version:1.2.3", "1.2.3", true, missing},
      {"timestamp:1\tfile:x", "1.2.3", false, ""},
  };
  for (const auto& c : cases) {
    auto r = check_signed_version(c.comment, c.announced, c.required);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.comment << " / " << c.announced;
    } else {
      ASSERT_FALSE(r) << c.comment;
      EXPECT_EQ(r.error().what(), c.error);
    }
  }
}

}  // namespace
}  // namespace velmora::host::update

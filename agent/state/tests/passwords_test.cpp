// The one-time and permanent passwords, the connection code and the pinned server key.
#include <gtest/gtest.h>

#include "agent/state/agent_state.hpp"
#include "agent/state/tests/state_fixture.hpp"
#include "protocol/proof.hpp"

namespace velmora::state {
namespace {

using testing::StateFixture;

std::string key_b64(std::size_t n) {
  std::vector<std::uint8_t> bytes(n, 7);
  return protocol::base64_encode(bytes);
}

TEST(Passwords, OneTimePasswordFailuresAndRenewal) {
  StateFixture f;
  auto s = f.make();
  std::string first = s->current_otp();
  EXPECT_EQ(first.size(), 8u);
  auto salt = s->auth_salt();
  EXPECT_EQ(s->auth_secrets(Verification::Otp).at(0), derive_key(first, salt));
  for (int i = 0; i < 9; ++i)
    EXPECT_FALSE(s->note_otp_failure().value());
  EXPECT_EQ(s->current_otp(), first);
  EXPECT_TRUE(s->note_otp_failure().value());
  std::string second = s->current_otp();
  EXPECT_NE(second, first);
  EXPECT_FALSE(s->note_otp_failure().value());  // the count restarted
  auto rotated = s->rotate_otp();
  ASSERT_TRUE(rotated);
  EXPECT_EQ(*rotated, s->current_otp());
  EXPECT_NE(*rotated, second);
  ASSERT_TRUE(s->refresh_otp());
  EXPECT_NE(s->current_otp(), *rotated);
}

TEST(Passwords, PermanentPasswordAndSecretsByMode) {
  StateFixture f;
  auto s = f.make();
  auto salt = s->auth_salt();
  ASSERT_EQ(s->auth_secrets(Verification::Permanent).size(), 0u);
  EXPECT_FALSE(s->has_auth_secret(Verification::Permanent));
  EXPECT_TRUE(s->has_auth_secret(Verification::Otp));

  EXPECT_EQ(s->set_permanent_password("short1A").error().what(),
            "permanent password must be at least 8 characters");
  ASSERT_TRUE(s->set_permanent_password("Secret123"));
  std::string inner = s->config_snapshot().permanent.value().inner;
  EXPECT_EQ(s->config_snapshot().permanent->iterations, 100000u);
  EXPECT_NE(f.file().find(inner), std::string::npos);
  EXPECT_EQ(f.file().find("Secret123"), std::string::npos);
  ASSERT_TRUE(s->set_permanent_password("Secret123"));
  EXPECT_EQ(s->config_snapshot().permanent->inner, inner);  // same salt, same count

  Key permanent = derive_key("Secret123", salt);
  Key otp = derive_key(s->current_otp(), salt);
  EXPECT_EQ(s->auth_secrets(Verification::Otp), (std::vector<Key>{otp}));
  EXPECT_EQ(s->auth_secrets(Verification::Permanent), (std::vector<Key>{permanent}));
  EXPECT_EQ(s->auth_secrets(Verification::Both), (std::vector<Key>{otp, permanent}));

  s->set_code("1234567890", false, std::nullopt);
  Key code = derive_key("1234567890", salt);
  EXPECT_EQ(s->auth_secrets(Verification::Both), (std::vector<Key>{otp, permanent, code}));

  // Clearing is refused only for password-only approval with permanent verification.
  Settings locked;
  locked.approval = Approval::Password;
  locked.verification = Verification::Permanent;
  ASSERT_TRUE(s->update_settings(locked));
  EXPECT_EQ(s->set_permanent_password("").error().what(),
            "clearing the permanent password would lock everyone out (password-only approval "
            "with permanent verification)");
  EXPECT_TRUE(s->config_snapshot().permanent);
  locked.approval = Approval::Both;
  ASSERT_TRUE(s->update_settings(locked));
  ASSERT_TRUE(s->set_permanent_password(""));
  EXPECT_FALSE(s->config_snapshot().permanent);
  EXPECT_NE(f.file().find("\"permanent\": null"), std::string::npos);
  EXPECT_EQ(s->auth_secrets(Verification::Permanent), (std::vector<Key>{code}));
  EXPECT_TRUE(s->has_auth_secret(Verification::Permanent));  // the code counts
}

TEST(Passwords, ConnectionCodeAndPinnedKey) {
  StateFixture f;
  auto s = f.make();
  EXPECT_FALSE(s->code_snapshot());
  s->set_code("1234567890", false, 99);
  EXPECT_EQ(s->code_snapshot(), (PinnedCode{"1234567890", "123 456 7890", false, 99}));
  s->set_code("1234567890", true, std::nullopt);
  EXPECT_EQ(s->code_snapshot(), (PinnedCode{"1234567890", "123 456 7890", true, std::nullopt}));

  std::string key = key_b64(32);
  EXPECT_FALSE(s->pinned_server_key());
  ASSERT_TRUE(s->pin_server_key(key, "wss://a/ws/agent"));
  EXPECT_TRUE(s->pinned_server_key());
  std::string pinned = f.file();
  EXPECT_TRUE(s->pin_server_key(key, "wss://a/ws/agent"));
  EXPECT_EQ(s->pin_server_key(key_b64(32).replace(0, 1, "C"), "wss://a/ws/agent").error().what(),
            "server key changed");
  EXPECT_EQ(f.file(), pinned);
  ASSERT_TRUE(s->pin_server_key(key_b64(31), "wss://b/ws/agent"));  // a new address pins afresh
  EXPECT_EQ(s->config_snapshot().server_key_url, "wss://b/ws/agent");
  EXPECT_FALSE(s->pinned_server_key());  // 31 bytes
  ASSERT_TRUE(s->pin_server_key("nope", "wss://c/ws/agent"));
  EXPECT_FALSE(s->pinned_server_key());
}

TEST(Passwords, OneTimePasswordAlphabets) {
  auto digits = random_from_alphabet(5000, kDigitAlphabet);
  ASSERT_TRUE(digits);
  EXPECT_EQ(digits->find_first_not_of("0123456789"), std::string::npos);
  auto code = random_from_alphabet(5000, kCodeAlphabet);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->size(), 5000u);
  EXPECT_EQ(code->find_first_of("01IO"), std::string::npos);
  EXPECT_EQ(random_from_alphabet(0, kCodeAlphabet).value(), "");
  // Every symbol shows up; with 5000 draws over 32 symbols a missing one means a broken sampler.
  for (char c : kCodeAlphabet)
    EXPECT_NE(code->find(c), std::string::npos) << c;
}

TEST(Passwords, PermanentPasswordRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"Abcdef1", "permanent password must be at least 8 characters"},
      {"Abcdefg\xC3\xA9", "permanent password must contain a digit"},
      {"Abcdef1\xC3\xA9", nullptr},  // eight characters, one of them non-ASCII
      {"abc", "permanent password must be at least 8 characters"},
      {"abcdefgh1", "permanent password must contain an upper-case letter"},
      {"ABCDEFGH1", "permanent password must contain a lower-case letter"},
      {"Passw0rd!", nullptr},
  };
  for (auto [text, error] : cases) {
    auto r = check_permanent_password(text);
    if (error)
      EXPECT_EQ(r, std::optional<std::string>(error)) << text;
    else
      EXPECT_FALSE(r) << text;
  }
}

}  // namespace
}  // namespace velmora::state

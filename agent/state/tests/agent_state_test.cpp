#include "agent/state/agent_state.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "agent/state/tests/state_fixture.hpp"
#include "protocol/proof.hpp"

namespace velmora::state {
namespace {

using testing::fixture_config;
using testing::StateFixture;

std::string key_b64(std::size_t n) {
  std::vector<std::uint8_t> bytes(n, 7);
  return protocol::base64_encode(bytes);
}

TEST(AgentState, ConstructorChecksStoredSecrets) {
  struct Case {
    std::string salt;
    std::optional<PermanentPassword> permanent;
    std::uint32_t otp_length;
    std::string error;  // empty: builds
  };
  const Case cases[] = {
      {"not base64!", std::nullopt, 8, "config salt is not base64"},
      {"AAECAwQFBgcICQoLDA0ODw", std::nullopt, 8, "config salt is not base64"},
      {"AAECAwQFBgcICQoLDA0ODw==", PermanentPassword{key_b64(32), 99999}, 8,
       "permanent password uses too few iterations"},
      {"AAECAwQFBgcICQoLDA0ODw==", PermanentPassword{"***", 100000}, 8,
       "permanent password is not base64"},
      {"AAECAwQFBgcICQoLDA0ODw==", PermanentPassword{key_b64(31), 100000}, 8,
       "permanent password has wrong length"},
      {"AAECAwQFBgcICQoLDA0ODw==", PermanentPassword{key_b64(33), 100000}, 8,
       "permanent password has wrong length"},
      {"AAECAwQFBgcICQoLDA0ODw==", PermanentPassword{key_b64(32), 100000}, 8, ""},
      {"AAECAwQFBgcICQoLDA0ODw==", PermanentPassword{key_b64(32), 200000}, 8, ""},
      {"AAECAwQFBgcICQoLDA0ODw==", std::nullopt, 4000000000u,
       "one-time password length must be at most 64"},
  };
  for (const auto& c : cases) {
    AgentConfig config = fixture_config();
    config.salt = c.salt;
    config.permanent = c.permanent;
    config.settings.otp_length = c.otp_length;
    auto state =
        new_agent_state(config, "/nonexistent/agent.json", "wss://x", {}, std::nullopt, {});
    if (c.error.empty()) {
      EXPECT_TRUE(state) << state.error().full();
    } else {
      ASSERT_FALSE(state) << c.error;
      EXPECT_EQ(state.error().what(), c.error);
    }
  }
}

TEST(AgentState, SmallAccessors) {
  StateFixture f;
  auto s = f.make();
  EXPECT_EQ(s->identity().device_id, "123456789");
  EXPECT_FALSE(s->enter_login_screen_mode());
  EXPECT_TRUE(s->enter_login_screen_mode());
  EXPECT_TRUE(s->login_screen_mode());

  EXPECT_FALSE(s->ui_seen_within(std::chrono::seconds(60)));
  s->touch_ui_seen();
  f.advance(std::chrono::seconds(59));
  EXPECT_TRUE(s->ui_seen_within(std::chrono::seconds(60)));
  f.advance(std::chrono::seconds(1));
  EXPECT_FALSE(s->ui_seen_within(std::chrono::seconds(60)));

  EXPECT_FALSE(s->remote_input_recent());
  s->note_remote_input();
  EXPECT_TRUE(s->remote_input_recent());
  f.advance(std::chrono::milliseconds(119));
  EXPECT_TRUE(s->remote_input_recent());
  f.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(s->remote_input_recent());

  s->set_notice_collapsed(true);
  EXPECT_TRUE(s->notice_collapsed());
  EXPECT_EQ(f.rec().ui_changed, 1);
}

TEST(AgentState, LoginScreenNarrowsTheSnapshotOnly) {
  for (auto [stored, seen] :
       {std::pair{Approval::Both, Approval::Password}, std::pair{Approval::Click, Approval::Click},
        std::pair{Approval::Password, Approval::Password}}) {
    StateFixture f;
    AgentConfig c = fixture_config();
    c.settings.approval = stored;
    c.settings.lock_on_end = true;
    c.settings.default_permissions = {true, true, true, true, true, true, true};
    auto s = f.make(c);
    EXPECT_EQ(s->settings_snapshot(), c.settings);
    s->enter_login_screen_mode();
    Settings narrowed = s->settings_snapshot();
    EXPECT_EQ(narrowed.approval, seen);
    EXPECT_FALSE(narrowed.lock_on_end);
    EXPECT_EQ(narrowed.default_permissions,
              (Permissions{true, false, false, false, true, true, false}));
    EXPECT_EQ(s->config_snapshot().settings, c.settings);
    EXPECT_EQ(s->status_snapshot().settings, c.settings);
  }
}

// Every configuration setter, when its save fails, leaves agent.json and memory as they were.
TEST(AgentState, FailedSaveChangesNeitherFileNorMemory) {
  struct Case {
    const char* name;
    std::function<Status(AgentState&)> run;
    std::string error_prefix;
  };
  Settings other;
  other.max_viewers = 2;
  const Case cases[] = {
      {"log upload", [](AgentState& s) { return s.set_log_upload(false); },
       "cannot save the setting: create "},
      {"autostart", [](AgentState& s) { return s.set_autostart_off(true); },
       "cannot save the setting: create "},
      {"permanent", [](AgentState& s) { return s.set_permanent_password("Secret123"); },
       "cannot save password: create "},
      {"settings", [&](AgentState& s) { return s.update_settings(other); },
       "cannot save settings: create "},
      {"device", [](AgentState& s) { return s.save_device("Till", "1234567890"); },
       "cannot save devices: create "},
      {"connection", [](AgentState& s) { return s.set_connection("wss://n/ws/agent", "tok"); },
       "create "},
      {"org", [](AgentState& s) { return s.set_org_device(true, "Shop"); }, "create "},
      {"pin", [](AgentState& s) { return s.pin_server_key("k", "wss://n"); }, "cannot save config"},
      {"policy",
       [](AgentState& s) -> Status {
         protocol::PolicyBody p;
         p.idle_minutes = 30;
         auto r = s.apply_policy(5, p);
         if (!r) return std::unexpected(r.error());
         return {};
       },
       "create "},
  };
  for (const auto& c : cases) {
    StateFixture f;
    auto s = f.make();
    std::string before = f.file();
    AgentConfig live = s->config_snapshot();
    std::string otp = s->current_otp();
    Connection conn = s->connection();
    f.block_saves();
    auto r = c.run(*s);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().full().substr(0, c.error_prefix.size()), c.error_prefix)
        << c.name << ": " << r.error().full();
    EXPECT_EQ(f.file(), before) << c.name;
    EXPECT_EQ(s->config_snapshot(), live) << c.name;
    EXPECT_EQ(s->current_otp(), otp) << c.name;
    EXPECT_EQ(s->connection(), conn) << c.name;
    EXPECT_EQ(f.rec().devices_changed + f.rec().reconnect + f.rec().watch_lists_changed, 0)
        << c.name;
    EXPECT_TRUE(f.rec().log_shipping.empty()) << c.name;

    // The same change goes through once the obstacle is gone, and file and memory agree.
    f.unblock_saves();
    ASSERT_TRUE(c.run(*s)) << c.name;
    EXPECT_NE(s->config_snapshot(), live) << c.name;
    EXPECT_EQ(parse_agent_config(f.file()).value(), s->config_snapshot()) << c.name;
  }
}

TEST(AgentState, OneTimePasswordFailuresAndRenewal) {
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

TEST(AgentState, PermanentPasswordAndSecretsByMode) {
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

TEST(AgentState, ConnectionCodeAndPinnedKey) {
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

TEST(AgentState, ServerConnection) {
  StateFixture f;
  auto s = f.make();
  EXPECT_EQ(s->connection(), (Connection{"wss://s.example/ws/agent", "", false}));
  ASSERT_TRUE(s->set_connection("wss://n/ws/agent", "tok"));
  EXPECT_EQ(s->connection(), (Connection{"wss://n/ws/agent", "tok", false}));
  EXPECT_EQ(f.rec().reconnect, 1);
  ASSERT_TRUE(s->set_connection("  ", "again"));
  EXPECT_EQ(s->connection(), (Connection{std::string(kDefaultServerUrl), "again", false}));
  EXPECT_FALSE(s->config_snapshot().server_url);
  EXPECT_EQ(s->config_snapshot().access_token, "again");
  ASSERT_TRUE(s->set_connection("", std::nullopt));
  EXPECT_FALSE(s->config_snapshot().access_token);

  s->init_connection({"wss://cli/ws/agent", "t", true});
  ASSERT_TRUE(s->set_connection("wss://n2/ws/agent", std::nullopt));
  EXPECT_EQ(s->config_snapshot().server_url, "wss://n2/ws/agent");
  EXPECT_EQ(s->connection().server_url, "wss://cli/ws/agent");
  EXPECT_EQ(f.rec().reconnect, 3);

  std::string before = f.file();
  ASSERT_TRUE(s->set_autostart_off(false));  // unchanged: nothing written
  EXPECT_EQ(f.file(), before);
  ASSERT_TRUE(s->set_log_upload(true));
  EXPECT_EQ(f.rec().log_shipping, std::vector<bool>{true});

  AgentConfig c = fixture_config();
  ASSERT_TRUE(remember_connection(f.path(), c, "wss://r/ws/agent", ""));
  EXPECT_EQ(c.access_token, "");
  std::string remembered = f.file();
  ASSERT_TRUE(remember_connection(f.path() / "x" / "y", c, "wss://r/ws/agent", ""));
  EXPECT_FALSE(std::filesystem::exists(f.path() / "x"));
}

TEST(AgentState, SavedDevicesAndCompanyDevice) {
  StateFixture f;
  auto s = f.make();
  std::string korean;
  for (int i = 0; i < 40; ++i)
    korean += "\xEA\xB0\x80";  // U+AC00
  ASSERT_TRUE(s->save_device(korean, "1111111111"));
  EXPECT_EQ(s->save_device(korean + "\xEA\xB0\x80", "2222222222").error().what(), "name_too_long");
  ASSERT_TRUE(s->save_device("  ", "2222222222"));
  EXPECT_EQ(s->config_snapshot().saved_devices.at(1).name, "222 222 2222");
  EXPECT_EQ(f.rec().devices_changed, 2);
  EXPECT_EQ(s->remove_device("3333333333").error().what(), "not_found");
  ASSERT_TRUE(s->save_device("Renamed", "1111111111"));
  EXPECT_EQ(s->saved_device_codes(), (std::vector<std::string>{"1111111111", "2222222222"}));
  EXPECT_EQ(s->config_snapshot().saved_devices.at(0).name, "Renamed");
  for (int i = 2; i < 200; ++i)
    ASSERT_TRUE(s->save_device("d", std::to_string(5000000000ll + i)));
  EXPECT_EQ(s->save_device("d", "4444444444").error().what(), "too_many");
  EXPECT_TRUE(s->save_device("again", "1111111111"));
  ASSERT_TRUE(s->remove_device("2222222222"));
  EXPECT_EQ(s->saved_device_codes().size(), 199u);

  ASSERT_TRUE(s->set_org_device(true, std::string(50, 'n')));
  EXPECT_EQ(s->org_device_for_current_server()->name, std::string(40, 'n'));
  std::string before = f.file();
  ASSERT_TRUE(s->set_org_device(true, std::string(40, 'n')));
  EXPECT_EQ(f.file(), before);
  s->init_connection({"wss://other/ws/agent", "", false});
  EXPECT_FALSE(s->org_device_for_current_server());
  EXPECT_TRUE(s->config_snapshot().org_device);
}

TEST(AgentState, OneTimePasswordAlphabets) {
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

TEST(AgentState, PermanentPasswordRules) {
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

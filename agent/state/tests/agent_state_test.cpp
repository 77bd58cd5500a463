#include "agent/state/agent_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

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

// The parts' locks under use from several threads at once: the only nested pair (configuration,
// then one-time password) never meets its reverse, and file and memory agree afterwards.
TEST(AgentState, PartsUnderConcurrentUse) {
  StateFixture f;
  auto s = f.make();
  auto salt = s->auth_salt();
  std::vector<std::function<void()>> work = {
      [&] {
        for (int i = 0; i < 4; ++i)
          ASSERT_TRUE(s->set_permanent_password(i % 2 ? "Second123" : "First1234"));
      },
      [&] {
        Settings next;
        for (std::uint32_t len : {6u, 10u, 8u}) {
          next.otp_length = len;
          ASSERT_TRUE(s->update_settings(next));
        }
      },
      [&] {
        for (int i = 0; i < 200; ++i) {
          UiStatus st = s->status_snapshot();
          ASSERT_TRUE(st.otp);
          (void)s->auth_secrets(Verification::Both);
        }
      },
      [&] {
        for (int i = 0; i < 200; ++i) {
          auto g = s->register_session(
              "v", "10.0.0.1", std::nullopt, std::nullopt,
              testing::ControlQueue::sender(std::make_shared<testing::ControlQueue>()));
          s->update_session_entry("v", g, testing::connected_update());
          (void)s->admission_check("10.0.0.2");
          s->unregister_session("v", g);
        }
      },
      [&] {
        for (int i = 0; i < 200; ++i)
          ASSERT_TRUE(s->note_otp_failure());
      },
  };
  std::vector<std::future<void>> running;
  for (auto& w : work)
    running.push_back(std::async(std::launch::async, w));
  for (auto& r : running)
    ASSERT_EQ(r.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the locks are stuck";
  for (auto& r : running)
    r.get();
  EXPECT_EQ(parse_agent_config(f.file()).value(), s->config_snapshot());
  EXPECT_EQ(s->auth_secrets(Verification::Permanent),
            (std::vector<Key>{derive_key("Second123", salt)}));
  EXPECT_EQ(s->current_otp().size(), 8u);
  EXPECT_EQ(s->connected_session_count(), 0u);
}

TEST(AgentState, AdmissionAndGrantPrechecks) {
  StateFixture f;
  auto s = f.make();
  EXPECT_FALSE(s->admission_check("10.0.0.1"));
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(s->auth_rate_limited("10.0.0.1"));
    s->note_auth_failure("10.0.0.1");
  }
  EXPECT_TRUE(s->auth_rate_limited("10.0.0.1"));
  EXPECT_FALSE(s->auth_rate_limited("10.0.0.2"));
  f.advance(std::chrono::seconds(61));
  EXPECT_FALSE(s->auth_rate_limited("10.0.0.1"));

  EXPECT_EQ(s->verify_viewer_grant("g", "s").error(), "not_org_device");
  ASSERT_TRUE(s->set_org_device(true, std::nullopt));
  EXPECT_EQ(s->verify_viewer_grant("g", "s").error(), "no pinned server key");
}

}  // namespace
}  // namespace velmora::state

/*
 * Runs the login-screen agent's serving loop to its end in a made-up environment and checks the
 * exit code, the log lines and what is left on disk. The fixture fills a ConsoleEnv with hooks
 * that describe one quiet console, session 5, and each test replaces the hook it is about. A test
 * writes an identity file, calls loop(), which blocks until the coroutine is done, and then looks
 * at the marker folder, the saved configuration and the recorded log. Since the hooks run while
 * loop() blocks, they also serve as probes into the middle of a run.
 */
#include "agent/console/console.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include <boost/asio/use_future.hpp>

#include "agent/state/config.hpp"
#include "agent/testing/start_fixture.hpp"

namespace velmora::console {
namespace {

using agent_testing::LogRecorder;
using agent_testing::TempDir;

class ConsoleLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The recorder is one for the whole process; lines left by an earlier test could otherwise
    // satisfy saw() here.
    LogRecorder::get().take();
    // Neither the console nor the run folder is created here, so their absence later shows that a
    // run ended before it wrote anything.
    env_.config_path = dir_.path() / "console" / "console-agent.json";
    env_.marker_folder = dir_.path() / "run";
    env_.pass_interval = std::chrono::milliseconds(1);
    env_.session_id = [] { return std::optional<std::uint32_t>(5); };
    // This matches session_id above, so the defaults give no reason to hand back. A test that gets
    // as far as serving must bring about the end itself, or loop() never returns.
    env_.console_state = [] {
      return std::optional(platform::ConsoleState{5, std::nullopt, false});
    };
    env_.app_elsewhere = [](const std::filesystem::path&, std::uint32_t) { return false; };
    // The test process keeps its rights; what the loop asked for is noted.
    env_.keep_only_needed_rights = [this](std::uint32_t session) -> Status {
      rights_kept_for_.push_back(session);
      return {};
    };
  }

  void write_identity(const state::AgentConfig& c) {
    auto text = state::config_text(c);
    ASSERT_TRUE(text);
    agent_testing::write_file(identity_, *text);
  }

  // Sets what the console's own configuration must not take over: a saved device, lock_on_end and
  // all seven permissions. The serving test can then tell a reset value from a copied one.
  state::AgentConfig identity_config() {
    auto c = state::new_config();
    EXPECT_TRUE(c);
    c->server_url = "wss://127.0.0.1:9/ws/agent";  // nothing listens there
    c->saved_devices.push_back({"desk", "1234567890"});
    c->settings.lock_on_end = true;
    c->settings.default_permissions = {true, true, true, true, true, true, true};
    return *c;
  }

  // The coroutine runs on the runtime's threads while get() holds the test thread, so hooks may
  // capture a test's locals by reference. Counters that hooks change are atomic because of the
  // second thread.
  Result<int> loop() {
    return runtime::asio::co_spawn(rt_.executor(), console_loop(rt_, identity_, env_),
                                   runtime::asio::use_future)
        .get();
  }

  bool marker_held(const std::string& device_id) {
    return platform::console_agent_marker_exists(env_.marker_folder, device_id);
  }

  TempDir dir_;
  // Must stay below dir_, which its initializer reads. The runtime is declared last and so is
  // destroyed first, while the folder and the environment its tasks use still exist.
  std::filesystem::path identity_ = dir_.path() / "user" / "agent.json";
  ConsoleEnv env_;
  std::vector<std::uint32_t> rights_kept_for_;
  runtime::Runtime rt_{2, 2};
};

// A refusal is an ordinary result with its own exit code, not an error. Access switched off gives
// TurnedOff even with password approval; access switched on with Click approval gives
// NeedsAcceptance.
TEST_F(ConsoleLoopTest, RefusedIdentityEndsWithThreeAndWritesNothing) {
  struct Case {
    bool logon_access;
    state::Approval approval;
    const char* why;
  } cases[] = {{false, state::Approval::Password, "TurnedOff"},
               {true, state::Approval::Click, "NeedsAcceptance"}};
  for (const auto& c : cases) {
    auto id = identity_config();
    id.settings.logon_access = c.logon_access;
    id.settings.approval = c.approval;
    write_identity(id);
    auto code = loop();
    ASSERT_TRUE(code) << fmt::format("{:#}", code.error());
    EXPECT_EQ(*code, kConsoleNotAllowed);
    EXPECT_TRUE(LogRecorder::get().saw(
        fmt::format("INFO agent::console: not serving the login screen why={}", c.why)));
    EXPECT_FALSE(std::filesystem::exists(env_.config_path));
    EXPECT_FALSE(std::filesystem::exists(env_.marker_folder));
  }
}

// Goes through the preparation in order, each part getting one step further: no identity file, a
// file that does not parse, then a good identity without a session. The text tells which step
// failed.
TEST_F(ConsoleLoopTest, ErrorsBeforeServing) {
  auto missing = loop();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(fmt::format("{:#}", missing.error()).starts_with("read " + identity_.string()));

  // A lone brace can be read but not parsed, which moves the error from "read" to "parse".
  agent_testing::write_file(identity_, "{");
  auto bad = loop();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(fmt::format("{:#}", bad.error()).starts_with("parse " + identity_.string()));

  write_identity(identity_config());
  env_.session_id = [] { return std::optional<std::uint32_t>(); };
  auto no_session = loop();
  ASSERT_FALSE(no_session);
  EXPECT_EQ(fmt::format("{:#}", no_session.error()), "cannot tell which session this is");
  EXPECT_FALSE(std::filesystem::exists(env_.config_path));
}

// The user's configuration names the CA file; the root agent takes it only from where only root
// can change it.
TEST_F(ConsoleLoopTest, ACaFileUsersMayChangeIsRefused) {
  auto user_folder = dir_.path() / "user-ca";
  agent_testing::write_file(user_folder / "ca.pem", "pem");
  // The link lies in root's folder but leads into the user's, so looking at the link's own place
  // would not be enough.
  auto linked = dir_.path() / "linked-ca.pem";
  std::filesystem::create_symlink(user_folder / "ca.pem", linked);
  // Needs root, so the test stops here under another account. The file stays root's, but the owner
  // of its folder could replace it.
  ASSERT_EQ(::chown(user_folder.c_str(), 65534, 65534), 0);
  auto open_file = dir_.path() / "open-ca.pem";
  agent_testing::write_file(open_file, "pem");
  // Mode 0646 lets others write the file itself, while its folder is in order; hence the different
  // wording expected below.
  std::filesystem::permissions(open_file, std::filesystem::perms(0646));
  struct Case {
    std::filesystem::path ca;
    std::string why;
  } cases[] = {
      {user_folder / "ca.pem", "which users other than root may change"},
      {linked, "which users other than root may change"},
      {open_file, "may be changed by users other than root"},
      {dir_.path() / "missing.pem", "No such file"},
  };
  for (const auto& c : cases) {
    auto id = identity_config();
    id.ca_cert = c.ca;
    write_identity(id);
    auto code = loop();
    ASSERT_FALSE(code) << c.ca;
    const auto text = fmt::format("{:#}", code.error());
    EXPECT_TRUE(text.starts_with("CA file: ")) << text;
    EXPECT_NE(text.find(c.why), std::string::npos) << text;
    EXPECT_FALSE(std::filesystem::exists(env_.config_path));
    EXPECT_FALSE(std::filesystem::exists(env_.marker_folder));
  }
  // Root's own file passes; this one then fails as a CA file.
  auto id = identity_config();
  id.ca_cert = dir_.path() / "root-ca.pem";
  agent_testing::write_file(*id.ca_cert, "pem");
  write_identity(id);
  auto code = loop();
  ASSERT_FALSE(code);
  EXPECT_FALSE(fmt::format("{:#}", code.error()).starts_with("CA file: "))
      << fmt::format("{:#}", code.error());

  // Through a link of the user's, the file checked is what the agent uses: its configuration
  // names the file itself, so turning the link elsewhere afterwards changes nothing.
  std::filesystem::remove(env_.config_path);
  // The reverse of the linked case above: the user owns the link's folder, but the target is
  // root's, so the check passes.
  auto link_folder = dir_.path() / "user-link";
  std::filesystem::create_directories(link_folder);
  std::filesystem::create_symlink(dir_.path() / "root-ca.pem", link_folder / "ca.pem");
  ASSERT_EQ(::chown(link_folder.c_str(), 65534, 65534), 0);
  id.ca_cert = link_folder / "ca.pem";
  write_identity(id);
  code = loop();
  ASSERT_FALSE(code);
  EXPECT_FALSE(fmt::format("{:#}", code.error()).starts_with("CA file: "))
      << fmt::format("{:#}", code.error());
  // The run failed only after saving, so the path it settled on can be read back. The expected
  // side is made canonical too, as the temporary folder may itself be reached through a link.
  auto saved = state::parse_agent_config(agent_testing::read_file(env_.config_path));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->ca_cert, std::filesystem::canonical(dir_.path() / "root-ca.pem"));
}

// Root's rights go once the marker is held, before the configuration is saved or the agent runs.
TEST_F(ConsoleLoopTest, GivesUpRootOnceTheMarkerIsHeld) {
  auto id = identity_config();
  write_identity(id);
  // Both start at the opposite of what is expected, so a hook that is never called fails the test.
  bool marker_then = false, config_then = true;
  env_.keep_only_needed_rights = [&](std::uint32_t session) -> Status {
    rights_kept_for_.push_back(session);
    marker_then = marker_held(id.device_id);
    config_then = std::filesystem::exists(env_.config_path);
    // Failing here must end the run: no configuration may be saved afterwards, and the marker must
    // be released.
    return fail("no account has uid 4000000000");
  };
  auto code = loop();
  ASSERT_FALSE(code);
  EXPECT_EQ(fmt::format("{:#}", code.error()),
            "keep only the session user's rights: no account has uid 4000000000");
  EXPECT_EQ(rights_kept_for_, std::vector<std::uint32_t>{5});
  EXPECT_TRUE(marker_then);
  EXPECT_FALSE(config_then);
  EXPECT_FALSE(std::filesystem::exists(env_.config_path));
  EXPECT_FALSE(marker_held(id.device_id));
}

TEST_F(ConsoleLoopTest, ServesWithTheConsoleConfigurationUntilTheConsoleMoves) {
  auto id = identity_config();
  // Unlike Click alone, Both is accepted, but it is saved as Password, as checked below.
  id.settings.approval = state::Approval::Both;
  write_identity(id);
  std::atomic<int> passes = 0;
  std::atomic<bool> held_while_serving = false;
  // Passes 1 and 2 report session 5 and pass 3 reports session 9, which ends the loop. The flag is
  // overwritten on each pass, so it ends up telling whether the marker was still held at the
  // deciding one.
  env_.console_state = [&]() -> std::optional<platform::ConsoleState> {
    held_while_serving = marker_held(id.device_id);
    if (++passes < 3) return platform::ConsoleState{5, std::nullopt, false};
    return platform::ConsoleState{9, "alice", false};
  };
  auto code = loop();
  ASSERT_TRUE(code) << fmt::format("{:#}", code.error());
  EXPECT_EQ(*code, kConsoleHandedBack);
  EXPECT_TRUE(held_while_serving);
  EXPECT_FALSE(marker_held(id.device_id));

  auto saved = state::parse_agent_config(agent_testing::read_file(env_.config_path));
  ASSERT_TRUE(saved);
  // The id and secret are carried over unchanged, while the settings after them are narrowed for
  // the login screen.
  EXPECT_EQ(saved->device_id, id.device_id);
  EXPECT_EQ(saved->device_secret, id.device_secret);
  EXPECT_EQ(saved->settings.approval, state::Approval::Password);
  EXPECT_FALSE(saved->settings.lock_on_end);
  // Of the seven permissions granted in the identity, the first, fifth and sixth remain.
  EXPECT_EQ(saved->settings.default_permissions,
            (protocol::Permissions{true, false, false, false, true, true, false}));
  EXPECT_TRUE(saved->saved_devices.empty());
  EXPECT_TRUE(saved->autostart_off);
  EXPECT_TRUE(LogRecorder::get().saw(fmt::format(
      "INFO agent::console: serving the login screen device_id={} session=5", id.device_id)));
  EXPECT_TRUE(
      LogRecorder::get().saw("INFO agent::console: the console is unlocked or moved; "
                             "handing the device back session=9 locked=false"));
}

// A user on the console is no reason to stop while the session is still 5 and locked: two such
// passes go on serving.
TEST_F(ConsoleLoopTest, LockedConsoleOfThisSessionKeepsServing) {
  auto id = identity_config();
  write_identity(id);
  std::atomic<int> passes = 0;
  env_.console_state = [&]() -> std::optional<platform::ConsoleState> {
    if (++passes < 3) return platform::ConsoleState{5, "alice", true};
    return std::nullopt;  // unreadable: hand back
  };
  auto code = loop();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, kConsoleHandedBack);
  // The unreadable state ends the loop on that very pass, without another try.
  EXPECT_EQ(passes, 3);
  EXPECT_TRUE(
      LogRecorder::get().saw("the console is unlocked or moved; handing the device back "
                             "session=none locked=false"));
}

TEST_F(ConsoleLoopTest, IdentityTurnedOffWhileServingEndsWithThree) {
  auto id = identity_config();
  write_identity(id);
  std::atomic<int> passes = 0;
  // Used as a callback on each pass; it answers false throughout, so the end can only come from
  // the identity file.
  env_.app_elsewhere = [&](const std::filesystem::path&, std::uint32_t) {
    // Before serving, a missing identity is an error; once serving, it is passed over and the loop
    // goes on.
    if (++passes == 1) std::filesystem::remove(identity_);  // unreadable: no reason
    if (passes == 2) {
      auto off = id;
      off.settings.logon_access = false;
      write_identity(off);
    }
    return false;
  };
  auto code = loop();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, kConsoleNotAllowed);
  // The loop saw the changed settings before it asked this hook a third time.
  EXPECT_EQ(passes, 2);
  EXPECT_TRUE(LogRecorder::get().saw(
      "the settings no longer allow the login screen; handing the device back"));
  EXPECT_FALSE(marker_held(id.device_id));
}

TEST_F(ConsoleLoopTest, AppInAnotherSessionHandsBack) {
  write_identity(identity_config());
  // Answers true just for the loop's own session, so the test also checks which session number is
  // passed.
  env_.app_elsewhere = [](const std::filesystem::path&, std::uint32_t session) {
    return session == 5;
  };
  auto code = loop();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, kConsoleHandedBack);
  EXPECT_TRUE(
      LogRecorder::get().saw("the app's user works in another session; handing the device back"));
}

}  // namespace
}  // namespace velmora::console

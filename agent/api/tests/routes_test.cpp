// Each route on the agent's own state, its success and its refusals, through curl.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "agent/context/queues.hpp"
#include "agent/state/config.hpp"
#include "api_fixture.hpp"
#include "platform/testing/event_log.hpp"

namespace velmora::api {
namespace {

using testing::FixtureOptions;
using testing::HostUiFixture;
using testing::HttpReply;
using testing::json;

// Compares the whole body, so a member beside "error" fails the check as well.
void expect_error(const HttpReply& r, int status, const std::string& text) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.body_json(), json({{"error", text}})) << r.body;
}

// The message as the JSON text it is sent as, so that a test can compare type and fields in one
// string.
std::string code_of(const protocol::AgentToServer& m) {
  std::string out;
  m.serialize(out);
  return out;
}

TEST(StatusRoute, AnswersTheWholeStatusAndNotesThePoll) {
  HostUiFixture ui;
  // Nothing has asked for the status yet. The GET below is what marks the UI as seen, and the last
  // check of this test relies on it.
  EXPECT_FALSE(ui.state().ui_seen_within(std::chrono::seconds(60)));
  auto r = ui.curl("GET", "/api/status");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  // Byte for byte the state's own snapshot, taken after the reply. This holds because nothing
  // changes the state in between.
  EXPECT_EQ(r.body, protocol::json::to_string(ui.state().status_snapshot()));
  // ordered_json keeps the members as they were sent, which the check of the first key needs.
  // Plain json would sort them.
  auto j = nlohmann::ordered_json::parse(r.body);
  // A member added to the status or taken from it has to change this number as well.
  EXPECT_EQ(j.size(), 29u);
  EXPECT_EQ(j.begin().key(), "device_id");
  // A part that does not apply is sent as null and not left out, so the count above stays the
  // same.
  EXPECT_TRUE(j["mobile"].is_null());
  EXPECT_TRUE(j["permissions"].is_null());
  EXPECT_TRUE(ui.state().ui_seen_within(std::chrono::seconds(60)));
}

TEST(OtpRoute, EachRefreshReplacesThePassword) {
  HostUiFixture ui;
  std::string before = ui.state().current_otp();
  auto a = ui.curl("POST", "/api/otp/refresh");
  auto b = ui.curl("POST", "/api/otp/refresh");
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(b.status, 200);
  EXPECT_NE(a.body_json()["otp"], before);
  EXPECT_NE(a.body_json()["otp"], b.body_json()["otp"]);
  // The state holds the password of the last refresh, so the one from the first is no longer
  // current.
  EXPECT_EQ(b.body_json()["otp"], ui.state().current_otp());
}

TEST(ServerMessageRoutes, QueueOrAnswerOffline) {
  HostUiFixture ui;
  expect_error(ui.curl("POST", "/api/code/new"), 409, "offline");
  expect_error(ui.post("/api/code/pin", R"({"pinned": true})"), 409, "offline");
  // Links a queue with room for two messages in place of a server connection. From here on the
  // routes answer ok as soon as a message is queued.
  auto rx = ui.link(2);
  EXPECT_EQ(ui.curl("POST", "/api/code/new").body, R"({"ok":true})");
  EXPECT_EQ(ui.post("/api/code/pin", R"({"pinned": true})").body, R"({"ok":true})");
  // The queue is full now: refused, and the message is dropped.
  expect_error(ui.post("/api/code/pin", R"({"pinned": false})"), 409, "offline");
  auto first = rx.try_recv();
  auto second = rx.try_recv();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(code_of(*first), R"({"type":"new_code"})");
  EXPECT_EQ(code_of(*second), R"({"type":"set_code_pinned","pinned":true})");
  // The refused message did not slip in behind the other two.
  EXPECT_FALSE(rx.try_recv());
  EXPECT_EQ(ui.state().code_snapshot(), std::nullopt);  // only the server's answer sets a code
}

TEST(SettingsRoute, ValidatesSavesAndAnswersTheStatus) {
  HostUiFixture ui;
  auto before = ui.state().settings_snapshot();
  expect_error(ui.post("/api/settings", R"({"otp_length": 7})"), 400,
               "one-time password length must be 6, 8 or 10");
  // The refused length left no trace: the settings are the same as before the call.
  EXPECT_EQ(ui.state().settings_snapshot(), before);

  auto ok = ui.post("/api/settings", R"({"otp_length": 6, "otp_digits_only": true})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body_json()["settings"]["otp_length"], 6);
  // The new length applies to the current password at once, not only from the next refresh.
  EXPECT_EQ(ok.body_json()["otp"].get<std::string>().size(), 6u);
  // Read back from agent.json, because the reply alone would not show that the settings were
  // saved.
  auto saved = state::parse_agent_config(testing::read_file(ui.config_path()));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->settings.otp_length, 6u);

  // The guard cannot be switched off while a viewer is connected.
  auto q = context::make_control_queue();
  // The value returned by the registration goes back in with the update, together with the id, so
  // that the update reaches this session.
  auto g = ui.state().register_session("s", "127.0.0.1", std::nullopt, std::nullopt, q.send);
  state::SessionUpdate up;
  up.connected = true;
  up.status = state::SessionStatus::Connected;
  ui.state().update_session_entry("s", g, up);
  expect_error(ui.post("/api/settings", R"({"fin_guard": false})"), 400,
               "financial screen protection cannot be turned off while someone is connected");
  // Only switching the guard off is refused. Leaving it on passes while the viewer is still
  // connected.
  EXPECT_EQ(ui.post("/api/settings", R"({"fin_guard": true})").status, 200);

  // The body goes to the settings as a whole: what it leaves out takes the default.
  EXPECT_EQ(ui.state().settings_snapshot(), state::Settings{});
}

TEST(PermanentPasswordRoute, RulesAndClearing) {
  HostUiFixture ui;
  // Seven characters with an upper-case letter, so the length alone is at fault. The next one has
  // eight characters and lacks only the upper-case letter.
  expect_error(ui.post("/api/permanent-password", R"({"password": "Abc1234"})"), 400,
               "permanent password must be at least 8 characters");
  expect_error(ui.post("/api/permanent-password", R"({"password": "abcdefg1"})"), 400,
               "permanent password must contain an upper-case letter");
  auto ok = ui.post("/api/permanent-password", R"({"password": " Abcdefg1 "})");
  ASSERT_EQ(ok.status, 200);
  EXPECT_TRUE(ok.body_json()["has_permanent"]);
  // The answer tells that a password is set but does not repeat it.
  EXPECT_EQ(ok.body.find("Abcdefg1"), std::string::npos);

  // With these two choices the permanent password is the only way in, so clearing it must be
  // refused.
  EXPECT_EQ(
      ui.post("/api/settings", R"({"approval": "password", "verification": "permanent"})").status,
      200);
  expect_error(ui.post("/api/permanent-password", R"({"password": ""})"), 400,
               "clearing the permanent password would lock everyone out (password-only approval "
               "with permanent verification)");
  // An empty object puts every setting back to its default. That ends the password-only
  // combination, and the same clearing then succeeds.
  EXPECT_EQ(ui.post("/api/settings", "{}").status, 200);
  auto cleared = ui.post("/api/permanent-password", R"({"password": ""})");
  ASSERT_EQ(cleared.status, 200);
  EXPECT_FALSE(cleared.body_json()["has_permanent"]);
}

class SessionRoutes : public ::testing::Test {
 protected:
  // A registered session whose control queue the test reads.
  context::ControlQueue add(const std::string& id, state::SessionStatus status) {
    // The state is given the sending end. The test has to keep the returned queue, since its
    // receiver is what shows which commands arrived.
    auto q = context::make_control_queue();
    auto g = ui_.state().register_session(id, "127.0.0.1", std::nullopt, std::nullopt, q.send);
    state::SessionUpdate up;
    // Derived from the status, so the two fields cannot contradict each other.
    up.connected = status == state::SessionStatus::Connected;
    up.status = status;
    ui_.state().update_session_entry(id, g, up);
    return q;
  }
  HttpReply act(const std::string& id, const std::string& action, const std::string& body = {}) {
    // The one action that takes a body. For the others the body argument is ignored and a plain
    // POST is sent.
    if (action == "permissions") return ui_.post("/api/sessions/" + id + "/permissions", body);
    return ui_.curl("POST", "/api/sessions/" + id + "/" + action);
  }
  // Must stay above ui_: members are initialized in the order of their declaration, and the
  // initializer of ui_ copies this pointer.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  // The lambda is called on the spot to build the options, so the state uses the manual clock from
  // its start.
  HostUiFixture ui_{[this] {
    FixtureOptions o;
    o.services = [clock = clock_](state::StateServices& s) { s.clock = clock; };
    return o;
  }()};
  // A complete and valid permissions body, so a refusal in these tests comes from the session and
  // not from the body.
  const std::string perms_ = protocol::json::to_string(state::Settings{}.default_permissions);
};

TEST_F(SessionRoutes, CommandsReachTheControlQueue) {
  for (const char* action : {"accept", "reject", "disconnect"})
    expect_error(act("nobody", action), 404, "not_found");
  expect_error(act("nobody", "permissions", perms_), 404, "not_found");

  // One session for each status, since the answer to accept and reject depends on it.
  auto pending = add("p", state::SessionStatus::Pending);
  auto connecting = add("c", state::SessionStatus::Connecting);
  auto connected = add("x", state::SessionStatus::Connected);
  for (const char* id : {"c", "x"})
    for (const char* action : {"accept", "reject"})
      expect_error(act(id, action), 409, "not_pending");
  // A refused command is not queued either, so the session never sees it.
  EXPECT_FALSE(connecting.receiver.try_recv());

  // The route only queues the command and leaves the status as it is. The session is still pending
  // afterwards, which is why the reject that follows is taken too.
  EXPECT_EQ(act("p", "accept").body, R"({"ok":true})");
  EXPECT_EQ(act("p", "reject").body, R"({"ok":true})");
  EXPECT_EQ(act("p", "permissions", perms_).body, R"({"ok":true})");
  for (const char* id : {"p", "c", "x"})
    EXPECT_EQ(act(id, "disconnect").body, R"({"ok":true})") << id;
  // The index of the command's variant tells its kind. Permissions were sent before the
  // disconnect, hence 3 before 2.
  std::vector<std::size_t> kinds;
  while (auto c = pending.receiver.try_recv())
    kinds.push_back(c->index());
  EXPECT_EQ(kinds, (std::vector<std::size_t>{0, 1, 3, 2}));  // accept, reject, permissions, end
  // The first command in this queue is the disconnect, so the accept and reject refused above left
  // nothing in it.
  auto perms = connected.receiver.try_recv();
  ASSERT_TRUE(perms);
  EXPECT_TRUE(std::holds_alternative<state::host_command::Disconnect>(*perms));

  // An id is percent-decoded; a segment that is not text is refused before the route.
  auto spaced = add("a b", state::SessionStatus::Connected);
  // The session was registered as "a b", so this finds it only if %20 is decoded before the
  // lookup.
  EXPECT_EQ(act("a%20b", "disconnect").status, 200);
  EXPECT_EQ(act("%FF", "disconnect").status, 400);
}

TEST_F(SessionRoutes, AFullQueueAndRecentInputRefuse) {
  auto q = add("p", state::SessionStatus::Pending);
  // Nobody reads this queue, so exactly as many commands as it has room for are accepted.
  for (std::size_t i = 0; i < state::kControlQueueCapacity; ++i)
    ASSERT_EQ(act("p", "disconnect").status, 200);
  // A full queue gets the same answer as an unknown session, whatever the command.
  expect_error(act("p", "disconnect"), 404, "not_found");
  expect_error(act("p", "permissions", perms_), 404, "not_found");

  // A second session with an empty queue, so the refusals below can only come from the recent
  // input.
  auto fresh = add("f", state::SessionStatus::Pending);
  // Input from a viewer blocks accept for 120 ms, so that a remote click cannot approve a session.
  // The time is read from the manual clock and moves only with advance().
  ui_.state().note_remote_input();
  expect_error(act("f", "accept"), 409, "guarded");
  EXPECT_FALSE(fresh.receiver.try_recv());
  clock_->advance(std::chrono::milliseconds(119));
  expect_error(act("f", "accept"), 409, "guarded");
  // 119 ms were still refused. This step makes it 120, the first moment at which accept passes.
  clock_->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(act("f", "accept").status, 200);
}

TEST(DeviceRoutes, CodesAreNormalizedAndChecked) {
  HostUiFixture ui;
  // Blanks, dashes and no-break spaces are all dropped, so the four spellings are one code. Each
  // post therefore replaces the entry, and the list stays at one device.
  for (const char* code :
       {"123 456 7890", "123-456-7890", "123\u00a0456\u00a07890", "1234567890"}) {
    auto r = ui.post("/api/devices", json({{"name", "  shop  "}, {"code", code}}).dump());
    ASSERT_EQ(r.status, 200) << code << r.body;
    auto list = r.body_json()["saved_devices"];
    ASSERT_EQ(list.size(), 1u) << code;
    EXPECT_EQ(list[0]["code"], "1234567890");
    EXPECT_EQ(list[0]["name"], "shop");
  }
  // Nine digits, eleven digits, and ten characters of which one is a letter.
  for (const char* code : {"123456789", "12345678901", "12345678a0"})
    expect_error(ui.post("/api/devices", json({{"code", code}}).dump()), 400, "bad_code");
  expect_error(ui.post("/api/devices",
                       json({{"name", std::string(41, 'n')}, {"code", "1111111111"}}).dump()),
               400, "name_too_long");
  // A name of blanks counts as none, and the code grouped as 3-3-4 takes its place. The entry is
  // at index 1, behind "shop".
  auto blank = ui.post("/api/devices", json({{"name", "   "}, {"code", "2222222222"}}).dump());
  EXPECT_EQ(blank.body_json()["saved_devices"][1]["name"], "222 222 2222");

  // A well-formed code that is not saved gives 404, while a malformed one is refused with 400
  // before any lookup.
  expect_error(ui.post("/api/devices/remove", R"({"code": "3333333333"})"), 404, "not_found");
  expect_error(ui.post("/api/devices/remove", R"({"code": "33"})"), 400, "bad_code");
  // Removal normalizes the code as saving does, so the dashes still match the stored 1234567890.
  // One of the two devices is left.
  auto removed = ui.post("/api/devices/remove", R"({"code": "123-456-7890"})");
  ASSERT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body_json()["saved_devices"].size(), 1u);
}

TEST(DiagnosticsPreview, EachPreviewTakesTheSlot) {
  FixtureOptions o;
  // Fixed values in place of the real builder, so the reply can be compared as text. The members
  // are put in out of byte-wise order on purpose: created_at comes third here and first in the
  // reply.
  o.diag = [](const state::AgentState& s) {
    DiagBundle b;
    b["format"] = 1;
    b["kind"] = "manual";
    b["created_at"] = 5;
    b["env"] = {{"device_id", s.identity().device_id}};
    b["logs"] = DiagBundle::array();
    b["memo"] = "";
    return b;
  };
  HostUiFixture ui(std::move(o));
  auto a = ui.curl("POST", "/api/diagnostics/preview");
  auto b = ui.curl("POST", "/api/diagnostics/preview");
  ASSERT_EQ(a.status, 200);
  auto id = a.body_json()["id"].get<std::string>();
  // Sixteen hex digits, which is eight bytes, and a new id for each preview.
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(id, b.body_json()["id"]);
  // The bundle is an object, its members in byte-wise order.
  EXPECT_TRUE(a.body.ends_with(R"("bundle":{"created_at":5,"env":{"device_id":")" +
                               ui.state().identity().device_id +
                               R"("},"format":1,"kind":"manual","logs":[],"memo":""}})"))
      << a.body;
}

TEST(DiagnosticsPreview, WithoutABuilderTheLeastBundle) {
  HostUiFixture ui;
  auto r = ui.curl("POST", "/api/diagnostics/preview");
  ASSERT_EQ(r.status, 200);
  // Even without a builder the bundle has the members a report needs, with the logs as an empty
  // list or better and not as null.
  auto bundle = r.body_json()["bundle"];
  EXPECT_EQ(bundle["format"], 1);
  EXPECT_EQ(bundle["kind"], "manual");
  EXPECT_EQ(bundle["memo"], "");
  EXPECT_TRUE(bundle["logs"].is_array());
}

TEST(DesktopRoutes, AutostartPrivacyAndMobile) {
  // The autostart entry goes under this folder and not into the configuration of whoever runs the
  // tests. The variable is set before the host UI starts and removed only after the inner block
  // has ended it, because changing the environment while another thread reads it is a data race.
  velmora::testing::TempDir xdg("velmora-xdg");
  ::setenv("XDG_CONFIG_HOME", xdg.path().c_str(), 1);
  {
    HostUiFixture ui;
    auto on = ui.post("/api/autostart", R"({"enabled": true})");
    EXPECT_EQ(on.body, R"({"autostart":true})");
    EXPECT_TRUE(std::filesystem::exists(xdg.path() / "autostart" / "velmora.desktop"));
    EXPECT_FALSE(ui.state().autostart_off());
    EXPECT_EQ(ui.post("/api/autostart", R"({"enabled": false})").body, R"({"autostart":false})");
    EXPECT_TRUE(ui.state().autostart_off());
    // The entry cannot be written: the failure's text, and the owner's choice stays.
    std::filesystem::remove_all(xdg.path() / "autostart");
    // A plain file now has the folder's name, so the entry cannot be created under it, whatever
    // rights the user has.
    testing::write_file(xdg.path() / "autostart", "a file");
    auto failed = ui.post("/api/autostart", R"({"enabled": true})");
    EXPECT_EQ(failed.status, 500);
    EXPECT_FALSE(failed.body_json()["error"].get<std::string>().empty());
    // The choice from before the failed call, which was off. It must not change unless the entry
    // was really written.
    EXPECT_TRUE(ui.state().autostart_off());

    // Pane names are matched exactly: neither another case nor a leading blank is forgiven.
    expect_error(ui.post("/api/open-privacy-settings", R"({"pane": "Screen"})"), 400,
                 "unknown pane");
    expect_error(ui.post("/api/open-privacy-settings", R"({"pane": " screen"})"), 400,
                 "unknown pane");
    // These two names pass the check, so the error is now that of opening the settings, with 500
    // in place of 400.
    for (const char* pane : {"screen", "accessibility"})
      expect_error(ui.post("/api/open-privacy-settings", json({{"pane", pane}}).dump()), 500,
                   "cannot open System Settings");

    // The share route parses its body before it looks at the kind of device, so bad JSON gives
    // 400. The input-settings route answers 404 whatever the body is, even without one.
    EXPECT_EQ(ui.post("/api/mobile/share", "not json").status, 400);
    expect_error(ui.post("/api/mobile/share", R"({"on": true})"), 404, "not a mobile device");
    expect_error(ui.post("/api/mobile/input-settings", "anything"), 404, "not a mobile device");
    expect_error(ui.curl("POST", "/api/mobile/input-settings"), 404, "not a mobile device");
  }
  ::unsetenv("XDG_CONFIG_HOME");

  FixtureOptions dry;
  dry.flags.dry_run = true;
  HostUiFixture ui(std::move(dry));
  expect_error(ui.post("/api/autostart", R"({"enabled": true})"), 409, "dry_run");
  // The dry run is checked before the pane name. Otherwise this unknown pane would give 400.
  expect_error(ui.post("/api/open-privacy-settings", R"({"pane": "nothing"})"), 409, "dry_run");
}

TEST(ConnectionRoute, AddressRulesAndWhatIsStored) {
  HostUiFixture ui;
  // Six characters of scheme and 2042 of host make 2048, the longest address accepted. One more
  // "h" makes 2049 and is refused in the loop below.
  const std::string long_url = "wss://" + std::string(2042, 'h');
  for (const std::string& url :
       {std::string("http://127.0.0.1/ws"), std::string("WSS://host/ws/agent"), long_url + "h",
        std::string("ws://"), std::string("ws://10.0.0.1/ws/agent"),
        std::string("ws://example.com/ws/agent")}) {
    expect_error(ui.post("/api/connection", json({{"server_url", url}}).dump()), 400, "bad_url");
  }
  // Still the address the fixture started with, so none of the refused ones was stored.
  EXPECT_EQ(ui.state().connection().server_url, "wss://127.0.0.1:9/ws/agent");

  // The line break, tab and blanks around both values are trimmed before they are checked and
  // stored.
  auto ok = ui.post(
      "/api/connection",
      json({{"server_url", "\n wss://a.example/ws/agent \t"}, {"access_token", " t1 "}}).dump());
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body_json()["server_url"], "wss://a.example/ws/agent");
  EXPECT_EQ(ui.state().connection().access_token, "t1");
  // A new address without a token keeps the token; plain ws:// to this computer is accepted.
  ASSERT_EQ(ui.post("/api/connection", R"({"server_url": "ws://127.0.0.1:1/ws/agent"})").status,
            200);
  EXPECT_EQ(ui.state().connection().access_token, "t1");
  ASSERT_EQ(ui.post("/api/connection", json({{"server_url", long_url}}).dump()).status, 200);
  // An empty address clears both: the built-in server without a token.
  auto cleared = ui.post("/api/connection", R"({"server_url": "", "access_token": ""})");
  // The status names the built-in server, while the saved file checked below has no address at
  // all. The default is filled in when it is read and is not written to agent.json.
  EXPECT_EQ(cleared.body_json()["server_url"], std::string(state::kDefaultServerUrl));
  EXPECT_FALSE(cleared.body_json()["token_set"]);
  auto saved = state::parse_agent_config(testing::read_file(ui.config_path()));
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->server_url);
  EXPECT_FALSE(saved->access_token);

  // agent.json cannot be replaced: 500 with the cause, and nothing changes.
  std::filesystem::remove(ui.config_path());
  // Puts a folder with an entry in it where agent.json was. A file cannot be renamed over a
  // folder, so every save from here on fails.
  std::filesystem::create_directories(ui.config_path() / "blocked");
  auto failed = ui.post("/api/connection", R"({"server_url": "wss://b.example/ws/agent"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_FALSE(failed.body_json()["error"].get<std::string>().empty());
  EXPECT_EQ(ui.state().connection().server_url, std::string(state::kDefaultServerUrl));
  // The log setting is saved to the same file and fails for the same reason, with a text of its
  // own in front of the cause.
  auto log = ui.post("/api/log-upload", R"({"enabled": false})");
  EXPECT_EQ(log.status, 500);
  EXPECT_TRUE(log.body_json()["error"].get<std::string>().starts_with("cannot save the setting: "));
}

TEST(SmallRoutes, LogUploadAndNotice) {
  FixtureOptions o;
  // Switched on the server's thread, read here: the log orders the two.
  auto seen = std::make_shared<velmora::testing::EventLog<bool>>();
  o.services = [seen](state::StateServices& s) {
    // The callback holds its own share of the log, so the log lives as long as the state that may
    // call it.
    s.switch_log_shipping = [seen](bool on) { seen->push(on); };
  };
  HostUiFixture ui(std::move(o));
  auto off = ui.post("/api/log-upload", R"({"enabled": false})");
  ASSERT_EQ(off.status, 200);
  EXPECT_FALSE(ui.state().log_upload_enabled());
  EXPECT_EQ(ui.post("/api/log-upload", R"({"enabled": true})").status, 200);
  // One switch for each call, in the order of the calls.
  EXPECT_EQ(seen->snapshot(), (std::vector<bool>{false, true}));

  auto before = testing::read_file(ui.config_path());
  // Collapsing twice gives the same answer, so the page may repeat the call. The state remembers
  // it, but agent.json stays the same byte for byte.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(ui.post("/api/notice/collapsed", R"({"collapsed": true})").body, R"({"ok":true})");
  EXPECT_TRUE(ui.state().notice_collapsed());
  EXPECT_EQ(testing::read_file(ui.config_path()), before);
}

}  // namespace
}  // namespace velmora::api

// The session past admission over the in-process fake peer: grants and fingerprints, control
// messages, flow control, time limits under the hand-driven clock, the guard and Ctrl+Alt+Del.
// End to end with an aiortc viewer: admission by a grant and the file channel's frames. The
// signalling connection only where it takes part: a request starting a session, a reused id.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "agent/desktop/input_block.hpp"
#include "agent/session/testing/fake_viewer.hpp"
#include "agent/session/testing/harness.hpp"
#include "agent/session/testing/session_doubles.hpp"
#include "platform/testing/files.hpp"
#include "platform/testing/log_recorder.hpp"
#include "platform/testing/xvfb.hpp"
#include "protocol/proof.hpp"

namespace velmora::session::testing {
namespace {

std::string grant_for(const std::string& viewer_fp, const std::string& nonce) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return json{{"v", 1},     {"user", "lee"},   {"device", "123456789"}, {"viewer_fp", viewer_fp},
              {"iat", now}, {"exp", now + 60}, {"nonce", nonce}}
      .dump();
}

json grant_signal(const std::string& id, const std::string& text, const std::string& sig) {
  return {{"type", "signal"},
          {"session_id", id},
          {"payload", {{"kind", "grant"}, {"grant", text}, {"signature", sig}}}};
}

// Makes the agent a managed device of its server, so that grants admit.
void become_managed(AgentBase& agent) {
  ASSERT_TRUE(agent.state().set_org_device(true, "Front desk"));
  ASSERT_TRUE(agent.state().org_device_for_current_server().has_value());
}

// A viewer admitted by a grant made for its offer (the grant's fingerprint in lower case); the
// grant's text is left in `text`.
std::unique_ptr<Peer> admit_by_grant(AgentBase& agent, const std::string& id,
                                     const std::string& nonce, std::string* text = nullptr) {
  auto v = agent.connect(id, /*send_offer=*/false);
  std::string lower = *protocol::sdp_fingerprint(agent.last_offer());
  for (auto& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto grant = grant_for(lower, nonce);
  agent.push(grant_signal(id, grant, agent.key().sign(grant)));
  agent.push(Agent::offer_signal(id, agent.last_offer()));
  EXPECT_TRUE(v->wait_msg("cursor_shape"));
  if (text) *text = grant;
  return v;
}

// The same over the fake peer: a grant for the fake offer's fingerprint.
FakeViewer admit_fake_by_grant(FakeAgent& f, const std::string& id, const std::string& nonce) {
  std::string lower = fake_offer_fingerprint();
  for (auto& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  FakeOpen how;
  how.before_offer = [&] {
    const auto grant = grant_for(lower, nonce);
    f.agent.push(grant_signal(id, grant, f.agent.key().sign(grant)));
  };
  auto v = f.open(id, how);
  EXPECT_TRUE(v.wait_msg("cursor_shape"));
  return v;
}

TEST(Session, GrantAdmitsAtOnceAndAMismatchedGrantIsDropped) {
  Agent agent;
  become_managed(agent);
  {
    std::string text;
    auto v = admit_by_grant(agent, "g-1", "nonce-1", &text);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(types(v->messages()), (std::vector<std::string>{"hello", "auth_result", "permissions",
                                                              "session_info", "cursor_shape"}));
    auto oks = agent.audits().of("auth_ok");
    ASSERT_EQ(oks.size(), 1u);
    EXPECT_EQ(oks[0]["method"], "grant");
    // The same grant again is a replay.
    agent.push(grant_signal("g-1", text, agent.key().sign(text)));
    ASSERT_TRUE(eventually([&] {
      for (auto& a : agent.audits().of("alarm"))
        if (a["reason"] == "grant_replayed") return true;
      return false;
    }));
    send(*v, {{"type", "close"}, {"reason", "ended"}});
    ASSERT_TRUE(agent.wait_bye("g-1"));
  }
  {
    auto v = agent.connect("g-2", /*send_offer=*/false);
    const auto text = grant_for("AA:BB:CC", "nonce-2");
    agent.push(grant_signal("g-2", text, agent.key().sign(text)));
    agent.push(Agent::offer_signal("g-2", agent.last_offer()));
    ASSERT_TRUE(v->wait_msg("auth_challenge"));
    bool alarm = false;
    for (auto& a : agent.audits().of("alarm"))
      alarm |= a["reason"] == "grant_fingerprint_mismatch" && a["session"] == "g-2";
    EXPECT_TRUE(alarm);
  }
}

// The first fingerprint line binds grants and proofs; when DTLS cannot check it (a hash it does
// not know) the certificate it accepted is another line's, so neither a grant nor a password proof
// made for the first line admits.
TEST(Session, AFirstFingerprintLineOfAnUnknownHashBindsNeitherGrantNorProof) {
  FakeAgent f;
  auto& agent = f.agent;
  become_managed(agent);
  const std::string stolen = "AB:CD:EF:01";
  // The fake's certificate is the one of the sha-256 line.
  FakeOpen unknown_first;
  unknown_first.offer = fake_offer();
  unknown_first.offer.insert(unknown_first.offer.find("a=fingerprint:"),
                             "a=fingerprint:x-unknown " + stolen + "\r\n");
  ASSERT_EQ(protocol::sdp_fingerprint(unknown_first.offer), stolen);
  {
    FakeOpen how = unknown_first;
    how.before_offer = [&] {
      const auto text = grant_for(stolen, "nonce-fp");
      agent.push(grant_signal("fp-grant", text, agent.key().sign(text)));
    };
    auto v = f.open("fp-grant", how);
    ASSERT_TRUE(v.wait_msg("auth_challenge"));
    EXPECT_TRUE(agent.audits().of("auth_ok").empty());
    bool alarm = false;
    for (auto& a : agent.audits().of("alarm"))
      alarm |= a["reason"] == "grant_fingerprint_mismatch" && a["session"] == "fp-grant";
    EXPECT_TRUE(alarm);
  }
  {
    auto v = f.open("fp-proof", unknown_first);
    ASSERT_EQ(v.offer_fp, stolen);  // the proof is made for the first line
    v.prove(agent.state().current_otp());
    ASSERT_TRUE(agent.wait_bye("fp-proof"));
    EXPECT_TRUE(v.of_type("permissions").empty());
    EXPECT_TRUE(agent.audits().of("auth_ok").empty());
  }
}

TEST(Session, ALaterOfferWithAnotherFingerprintEndsTheSessionWithAnError) {
  FakeAgent f;
  auto& agent = f.agent;
  auto v = f.admit("re-1");
  // Another viewer's offer, with its own certificate and a grant made for it.
  const std::string other_fp = std::string(kFakeAnswerFingerprint).replace(0, 2, "CC");
  const std::string other_sdp = fake_description(other_fp, "actpass");
  const auto text = grant_for(other_fp, "nonce-re");
  agent.push(grant_signal("re-1", text, agent.key().sign(text)));
  agent.push(Agent::offer_signal("re-1", other_sdp));
  ASSERT_TRUE(agent.wait_bye("re-1"));
  auto closes = agent.audits().of("close");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0]["ok"], false);
  // Only one answer was sent.
  int answers = 0;
  for (auto& s : agent.signals_of("re-1"))
    answers += s["payload"].value("kind", "") == "sdp";
  EXPECT_EQ(answers, 1);
}

TEST(Session, TimeLimitsFollowTheSessionClock) {
  FakeAgent f(tuned([](state::AgentConfig& c) { c.settings.idle_minutes = 5; }));
  auto& agent = f.agent;
  {
    auto v = f.open("lim-admission");
    ASSERT_TRUE(v.wait_msg("auth_challenge"));
    agent.clock().advance(179s);
    v.send({{"type", "ping"}, {"t", 1}});  // not admitted: no answer
    agent.clock().advance(1s);
    auto r = v.wait_msg("auth_result");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["reason"], "timeout");
    ASSERT_TRUE(agent.wait_bye("lim-admission"));
    EXPECT_TRUE(v.of_type("close").empty());
    EXPECT_TRUE(v.of_type("pong").empty());
  }
  {
    auto v = f.admit("lim-live");
    agent.clock().advance(29s);
    v.control->receive("{not json");  // still counts as a sign of life
    v.sync(2);
    agent.clock().advance(29s);
    v.sync(3);
    EXPECT_TRUE(v.of_type("close").empty());
    agent.clock().advance(31s);
    auto c = v.wait_msg("close");
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)["reason"], "timeout");
    ASSERT_TRUE(agent.wait_bye("lim-live"));
  }
  {
    auto v = f.admit("lim-idle");
    for (int i = 0; i < 11; ++i) {
      agent.clock().advance(25s);
      v.sync(10 + i);
    }
    EXPECT_TRUE(v.of_type("close").empty());
    v.send({{"type", "wheel"}, {"dx", 0}, {"dy", 1}});  // input renews the idle limit
    v.sync(30);
    for (int i = 0; i < 11; ++i) {
      agent.clock().advance(25s);
      v.sync(40 + i);
    }
    EXPECT_TRUE(v.of_type("close").empty());
    agent.clock().advance(25s);
    auto c = v.wait_msg("close");
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)["reason"], "idle");
    ASSERT_TRUE(agent.wait_bye("lim-idle"));
  }
}

TEST(Session, ControlMessagesWithinTheRights) {
  auto input = recording_input(/*drop_cursor=*/true);
  AgentOptions o;
  o.facilities.input = input;
  o.lock_workstation = [](bool) -> Status { return fail("no session to lock"); };
  o.tune = [](state::AgentConfig& c) { c.settings.default_permissions.restart = true; };
  FakeAgent f(std::move(o));
  auto& agent = f.agent;
  auto v = f.admit("ctl");
  using namespace desktop;
  const json key = {{"type", "key"}, {"code", "KeyA"}, {"down", true}, {"repeat", false}};
  v.send(key);
  v.send({{"type", "key"}, {"code", "KeyA"}, {"down", true}, {"repeat", true}});
  // A repeat that says "up" is a release.
  v.send({{"type", "key"}, {"code", "KeyA"}, {"down", false}, {"repeat", true}});
  // A repeat of a key no longer held is not a press.
  v.send({{"type", "key"}, {"code", "KeyA"}, {"down", true}, {"repeat", true}});
  v.send({{"type", "key"}, {"code", std::string(33, 'K')}, {"down", true}, {"repeat", false}});
  v.send({{"type", "wheel"}, {"dx", 5000}, {"dy", -5000}});
  v.send({{"type", "mouse_move"}, {"mode", "abs"}, {"x", 5000}, {"y", -3}});
  v.send({{"type", "mouse_move"}, {"mode", "rel"}, {"x", 25000}, {"y", -25000}});
  v.send({{"type", "text"}, {"text", std::string(257, 'a')}});
  v.send({{"type", "text"}, {"text", std::string(256, 'a')}});
  v.send({{"type", "mouse_button"}, {"button", "left"}, {"down", true}});
  v.send({{"type", "release_all"}});
  v.send({{"type", "release_all"}});
  v.sync(1);
  const std::vector<InputEvent> want = {
      Key{"KeyA", true},
      Key{"KeyA", true},
      Key{"KeyA", false},
      Wheel{1000, -1000},
      MouseAbs{1279, 0},
      MouseRel{10000, -10000},
      Text{std::string(256, 'a')},
      Button{protocol::PointerButton::Left, true},
      Button{protocol::PointerButton::Left, false},
  };
  EXPECT_EQ(input->take(), want);

  struct Case {
    std::string action;
    json reason;
  };
  const std::vector<Case> actions = {
      {"lock", "failed"},           {"home", "unsupported"}, {"Home", "unknown_action"},
      {"restart", "host_disabled"}, {"sas", "unsupported"},
  };
  std::uint64_t t = 100;
  for (const auto& c : actions) {
    SCOPED_TRACE(c.action);
    v.send({{"type", "action"}, {"name", c.action}});
    v.sync(++t);
    auto results = v.of_type("action_result");
    // Ctrl+Alt+Del answers from the blocking pool, possibly after the pong.
    for (int i = 0; i < 100 && (results.empty() || results.back()["action"] != c.action); ++i) {
      v.sync(++t);
      results = v.of_type("action_result");
    }
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(
        results.back(),
        (json{
            {"type", "action_result"}, {"action", c.action}, {"ok", false}, {"reason", c.reason}}));
  }
  v.send({{"type", "recording_state"}, {"active", false}});
  v.send({{"type", "recording_state"}, {"active", true}});
  v.sync(200);
  EXPECT_EQ(v.of_type("action_result").back()["reason"], "permission_denied");
  v.send({{"type", "select_display"}, {"index", 1}});  // only one display: nothing
  v.send({{"type", "clipboard_text"}, {"text", "hi"}});
  v.send({{"type", "clipboard_text"}, {"text", "again"}});
  v.sync(201);
  EXPECT_EQ(v.of_type("session_info").size(), 1u);
  auto clip = v.of_type("action_result");
  EXPECT_EQ(clip.back(), (json{{"type", "action_result"},
                               {"action", "clipboard"},
                               {"ok", false},
                               {"reason", "host_unavailable"}}));
  EXPECT_EQ(clip.size(), 7u);  // once per session

  // Withdrawing the input right releases what is held; input then only stamps activity.
  v.send(key);
  v.sync(300);
  input->take();
  protocol::Permissions none;
  ASSERT_TRUE(agent.state().signal_session("ctl", state::host_command::SetPermissions{none}));
  ASSERT_TRUE(v.wait([](const json& m) {
    return m.value("type", "") == "permissions" && m["perms"]["input"] == false;
  }));
  v.send(key);
  v.sync(301);
  EXPECT_EQ(input->take(), (std::vector<InputEvent>{Key{"KeyA", false}}));
  EXPECT_TRUE(agent.state().remote_input_recent());
}

TEST(Session, AFloodOfControlMessagesIsServedInOrder) {
  FakeAgent f;
  auto v = f.admit("flood");
  // Many pings at once, from another thread than the session's.
  std::thread flood([&] {
    for (int i = 0; i < 5000; ++i)
      v.send({{"type", "ping"}, {"t", i}});
  });
  flood.join();
  ASSERT_TRUE(v.wait([](const json& m) { return m.value("type", "") == "pong" && m["t"] == 4999; },
                     0, 60s));
  auto pongs = v.of_type("pong");
  ASSERT_EQ(pongs.size(), 5000u);
  for (std::size_t i = 0; i < pongs.size(); ++i)
    ASSERT_EQ(pongs[i]["t"], i);
  v.sync(9999);
}

TEST(Session, NoDisplayEndsTheSessionWithTheStreamingError) {
  AgentOptions o;
  o.flags.test_pattern = false;
  FakeAgent f(std::move(o));
  auto& agent = f.agent;
  auto v = f.open("nodisp");
  ASSERT_TRUE(v.wait_msg("auth_challenge"));
  v.prove(agent.state().current_otp());
  auto r = v.wait_msg("auth_result");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["reason"], "error");
  ASSERT_TRUE(agent.wait_bye("nodisp"));
  auto closes = agent.audits().of("close");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0]["ok"], false);
}

// Over the signalling connection: the server's request starts a real session, which says "bye"
// when it ends.
TEST(Session, AConnectRequestOverTheSignallingConnectionStartsASessionThatSaysBye) {
  FakeServerAgent f;
  auto& agent = f.agent;
  auto v = f.admit("e2e");
  v.sync(1);
  v.send({{"type", "close"}, {"reason", "ended"}});
  auto bye = agent.wait_bye("e2e");
  ASSERT_TRUE(bye);
  auto reply = agent.wait_type("connect_reply");
  ASSERT_TRUE(reply);
  EXPECT_LT(*reply, *bye);
  EXPECT_EQ(agent.message(*reply)["accept"], true);
  auto sig = agent.signals_of("e2e");
  ASSERT_GE(sig.size(), 2u);
  EXPECT_EQ(sig.front()["payload"]["kind"], "sdp");
  EXPECT_EQ(sig.back()["payload"]["kind"], "bye");
  EXPECT_TRUE(eventually([&] { return !agent.state().session_snapshot("e2e"); }));
}

// The signalling connection replaces the inbox of a reused id; the old session's end leaves the
// new one's registry entry alone.
TEST(Session, AReusedSessionIdIsLeftToTheNewSession) {
  FakeServerAgent f;
  auto& agent = f.agent;
  auto old_viewer = f.admit("dup");
  const auto old_gen = agent.state().session_snapshot("dup");
  ASSERT_TRUE(old_gen);
  // The server asks again under the same id: the old session's inbox closes and it ends.
  agent.request("dup");
  auto fresh_peer = f.peers->wait(f.made++);
  ASSERT_TRUE(fresh_peer);
  ASSERT_TRUE(eventually([&] {
    for (auto& c : agent.audits().of("close"))
      if (c["session"] == "dup") return true;
    return false;
  }));
  std::this_thread::sleep_for(300ms);
  // The old session's end neither said "bye" for the new one nor removed its entry.
  int byes = 0;
  for (auto& s : agent.signals_of("dup"))
    byes += s["payload"].value("kind", "") == "bye";
  EXPECT_EQ(byes, 0);
  auto now = agent.state().session_snapshot("dup");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->status, state::SessionStatus::Connecting);
  agent.push(Agent::offer_signal("dup", fake_offer()));
  ASSERT_TRUE(agent.wait_for([&](const json& j) {
    return j.value("type", "") == "signal" && j.value("session_id", "") == "dup" &&
           j["payload"].value("kind", "") == "sdp";
  }));
  FakeViewer fresh{fresh_peer, fresh_peer->add_channel("control")};
  fresh.control->open();
  ASSERT_TRUE(fresh.wait_msg("auth_challenge"));
}

// One second of the session's clock: its guard check has run once the viewer's pings are answered.
void guard_tick(Agent& agent, FakeViewer& v, std::uint64_t t) {
  agent.clock().advance(1s);
  v.sync(t);
  std::this_thread::sleep_for(50ms);
  v.sync(t + 1000);
}

std::size_t scan_warnings() {
  std::size_t n = 0;
  for (const auto& line : velmora::testing::LogRecorder::get().take())
    n += line.find("WARN agent::session: financial window scan failed") != std::string::npos;
  return n;
}

// An agent whose sessions have a scripted scanner and an input that records.
struct GuardedAgent {
  AgentOptions options() {
    AgentOptions o;
    o.facilities.scanner = scanner;
    o.facilities.input = input;
    return o;
  }
  std::shared_ptr<ScriptedScanner> scanner = std::make_shared<ScriptedScanner>();
  std::shared_ptr<RecordingInput> input = recording_input();
  FakeAgent f{options()};
};

TEST(Session, TheGuardCoversUntilACompleteScanFindsNoBankWindow) {
  GuardedAgent g;
  auto& [scanner, input, f] = g;
  auto& agent = f.agent;
  auto v = f.admit("guard");
  auto tick = [&](std::uint64_t t) { guard_tick(agent, v, t); };
  v.send({{"type", "key"}, {"code", "ShiftLeft"}, {"down", true}, {"repeat", false}});
  v.sync(0);
  scanner->set(WindowScan{FinCategory::Bank, true});
  tick(1);
  auto guards = v.of_type("guard");
  ASSERT_EQ(guards.size(), 1u);
  EXPECT_EQ(guards[0],
            (json{{"type", "guard"}, {"active", true}, {"level", "cover"}, {"category", "bank"}}));
  EXPECT_EQ(input->take(), (std::vector<InputEvent>{desktop::Key{"ShiftLeft", true},
                                                    desktop::Key{"ShiftLeft", false}}));
  // Under the cover, input is held back and the file channel refuses.
  v.send({{"type", "key"}, {"code", "KeyA"}, {"down", true}, {"repeat", false}});
  // A failed scan and a partial one that found nothing keep the cover.
  velmora::testing::LogRecorder::get().take();
  scanner->set(fail("window walk failed"));
  tick(2);
  tick(20);
  std::size_t warnings = 0;
  for (const auto& line : velmora::testing::LogRecorder::get().take())
    warnings += line.find("financial window scan failed: window walk failed") != std::string::npos;
  EXPECT_EQ(warnings, 1u);  // one for the run of failures
  scanner->set(WindowScan{std::nullopt, false});
  tick(3);
  EXPECT_EQ(v.of_type("guard").size(), 1u);
  EXPECT_TRUE(input->take().empty());
  EXPECT_EQ(agent.state().session_snapshot("guard")->guard,
            (std::optional<state::SessionGuard>{{GuardLevel::Cover, FinCategory::Bank}}));
  scanner->set(WindowScan{FinCategory::Card, false});
  tick(4);
  scanner->set(WindowScan{std::nullopt, true});
  tick(5);
  guards = v.of_type("guard");
  ASSERT_EQ(guards.size(), 3u);
  EXPECT_EQ(guards[1]["category"], "card");
  EXPECT_EQ(guards[2], (json{{"type", "guard"}, {"active", false}}));
  EXPECT_EQ(agent.audits().of("fin_guard").size(), 3u);
}

// A scan that proves nothing (failed, or stopped part way with nothing found): a session whose
// guard would cover is covered ("finance", the general category) until a scan answers; a session
// that is only warned keeps what it had. One warning for each run of such scans.
TEST(Session, AnUnsureScanCoversOnlySessionsWhoseGuardCovers) {
  const Result<WindowScan> failed = fail("window walk failed");
  const Result<WindowScan> partial = WindowScan{std::nullopt, false};
  const Result<WindowScan> none = WindowScan{};
  const Result<WindowScan> bank = WindowScan{FinCategory::Bank, true};
  auto guard = [](std::string_view level, std::string_view category) {
    return json{{"type", "guard"}, {"active", true}, {"level", level}, {"category", category}};
  };
  const json gone = {{"type", "guard"}, {"active", false}};
  using G = state::SessionGuard;
  const G cover_finance{GuardLevel::Cover, FinCategory::Finance};
  struct Step {
    Result<WindowScan> scan;
    std::optional<json> message;  // the guard message the tick sends, if any
    std::optional<G> entry;       // the registry's guard afterwards
  };
  struct Case {
    std::string name;
    bool by_grant = false;
    Result<WindowScan> at_admission = WindowScan{};
    std::optional<json> admission_message;
    std::vector<Step> steps;
    std::size_t warnings = 0;
  };
  const std::vector<Case> cases = {
      {"cover level",
       false,
       none,
       std::nullopt,
       {{failed, guard("cover", "finance"), cover_finance},
        {failed, std::nullopt, cover_finance},
        {partial, std::nullopt, cover_finance},
        {none, gone, std::nullopt},
        {partial, guard("cover", "finance"), cover_finance},
        {bank, guard("cover", "bank"), G{GuardLevel::Cover, FinCategory::Bank}},
        {failed, std::nullopt, G{GuardLevel::Cover, FinCategory::Bank}},
        {none, gone, std::nullopt}},
       3},
      {"cover level, admitted while the scan fails",
       false,
       failed,
       guard("cover", "finance"),
       {{failed, std::nullopt, cover_finance}, {none, gone, std::nullopt}},
       1},
      {"warn level",
       true,
       failed,
       std::nullopt,
       {{failed, std::nullopt, std::nullopt},
        {bank, guard("warn", "bank"), G{GuardLevel::Warn, FinCategory::Bank}},
        {failed, std::nullopt, G{GuardLevel::Warn, FinCategory::Bank}},
        {partial, std::nullopt, G{GuardLevel::Warn, FinCategory::Bank}},
        {none, gone, std::nullopt}},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GuardedAgent g;
    auto& [scanner, input, f] = g;
    auto& agent = f.agent;
    if (c.by_grant) become_managed(agent);
    scanner->set(c.at_admission);
    (void)scan_warnings();
    auto v = c.by_grant ? admit_fake_by_grant(f, "unsure", "nonce-unsure") : f.admit("unsure");
    v.sync(0);
    std::vector<json> want;
    if (c.admission_message) want.push_back(*c.admission_message);
    EXPECT_EQ(v.of_type("guard"), want);
    // A key held when the cover comes is let go; under the cover input is dropped.
    v.send({{"type", "key"}, {"code", "ShiftLeft"}, {"down", true}, {"repeat", false}});
    v.sync(999);
    std::uint64_t t = 1;
    for (const auto& step : c.steps) {
      SCOPED_TRACE(t);
      scanner->set(step.scan);
      guard_tick(agent, v, t++);
      if (step.message) want.push_back(*step.message);
      EXPECT_EQ(v.of_type("guard"), want);
      EXPECT_EQ(agent.state().session_snapshot("unsure")->guard, step.entry);
    }
    EXPECT_EQ(scan_warnings(), c.warnings);
    const auto events = input->take();
    if (c.admission_message) {
      EXPECT_TRUE(events.empty());  // covered from the admission on
    } else {
      ASSERT_GE(events.size(), 1u);
      EXPECT_EQ(events[0], (InputEvent{desktop::Key{"ShiftLeft", true}}));
      // Released by the first cover, never under a warning.
      const bool released =
          events.size() > 1 && events[1] == InputEvent{desktop::Key{"ShiftLeft", false}};
      EXPECT_EQ(released, !c.by_grant);
    }
  }
}

TEST(Session, CtrlAltDelHasOneOutcomeByItsDeadline) {
  auto sas = std::make_shared<StuckSas>();
  AgentOptions o;
  o.facilities.sas = sas;
  FakeAgent f(std::move(o));
  auto& agent = f.agent;
  auto v = f.admit("sas");
  v.send({{"type", "action"}, {"name", "sas"}});
  v.send({{"type", "action"}, {"name", "sas"}});
  v.sync(1);
  auto results = v.of_type("action_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["reason"], "rate_limited");
  std::this_thread::sleep_for(100ms);  // the request has taken its deadline
  agent.clock().advance(5s);
  ASSERT_TRUE(v.wait([](const json& m) {
    return m.value("type", "") == "action_result" && m["reason"] == "failed";
  }));
  sas->release();
  std::this_thread::sleep_for(200ms);
  v.sync(2);
  EXPECT_EQ(v.of_type("action_result").size(), 2u);  // the late answer is dropped
  EXPECT_EQ(agent.audits().of("sas").size(), 2u);
}

TEST(Session, BlockInputWaitsForAdmission) {
  auto devices = std::make_shared<RecordingDevices>();
  AgentOptions o;
  o.facilities.device = devices;
  o.tune = [](state::AgentConfig& c) { c.settings.approval = protocol::Approval::Click; };
  FakeAgent f(std::move(o));
  auto& agent = f.agent;
  auto v = f.open("blk");
  ASSERT_TRUE(v.wait_msg("pending"));
  protocol::Permissions p = state::Settings{}.default_permissions;
  p.block_input = true;
  ASSERT_TRUE(agent.state().signal_session("blk", state::host_command::SetPermissions{p}));
  ASSERT_TRUE(
      eventually([&] { return agent.state().session_snapshot("blk")->permissions.block_input; }));
  EXPECT_TRUE(devices->take().empty());
  ASSERT_TRUE(agent.state().signal_session("blk", state::host_command::Accept{}));
  ASSERT_TRUE(v.wait_msg("cursor_shape"));
  ASSERT_TRUE(devices->calls.wait_for_count(1, 20s));
  EXPECT_EQ(devices->take(), (std::vector<bool>{true}));
  v.send({{"type", "close"}, {"reason", "ended"}});
  ASSERT_TRUE(agent.wait_bye("blk"));
  EXPECT_EQ(devices->take(), (std::vector<bool>{false}));
}

// The device control of the program, made of the real blocker, on Xvfb's own mouse and keyboard.
struct BlockerDevices : DeviceControl {
  BlockerDevices(const std::filesystem::path& state, const std::string& display)
      : blocker(state, display) {}
  Status restart_computer(bool) override { return {}; }
  Status block_input(std::string_view holder, bool on, bool dry_run) override {
    return blocker.set(holder, on, dry_run);
  }
  desktop::InputBlocker blocker;
};

TEST(Session, InputStaysBlockedUntilTheLastSessionThatBlocksItEnds) {
  velmora::testing::Xvfb x;
  velmora::testing::TempDir dir;
  const auto local_off = [&] {
    const auto devices = desktop::list_input_devices(x.display()).value();
    return std::ranges::none_of(
        devices, [](const desktop::InputDevice& d) { return !d.xtest && d.enabled; });
  };
  const auto local_on = [&] {
    const auto devices = desktop::list_input_devices(x.display()).value();
    return std::ranges::all_of(devices,
                               [](const desktop::InputDevice& d) { return d.xtest || d.enabled; });
  };
  ASSERT_TRUE(local_on());
  AgentOptions o;
  o.facilities.device = std::make_shared<BlockerDevices>(dir.path() / "input-block", x.display());
  o.tune = [](state::AgentConfig& c) { c.settings.default_permissions.block_input = true; };
  FakeAgent f(std::move(o));
  auto& agent = f.agent;
  auto one = f.admit("one");
  ASSERT_TRUE(eventually(local_off));
  auto two = f.admit("two");
  one.send({{"type", "close"}, {"reason", "ended"}});
  ASSERT_TRUE(agent.wait_bye("one"));
  EXPECT_TRUE(local_off());
  two.send({{"type", "close"}, {"reason", "ended"}});
  ASSERT_TRUE(agent.wait_bye("two"));
  EXPECT_TRUE(eventually(local_on));
}

// The frames the session handed on with its gates, as the file channel's handler sees them.
struct RecordingFiles : FileFacility {
  struct Frame {
    std::string bytes;
    bool admitted, covered, file_allowed;
    std::size_t png = 0;  // the size of the screenshot the session's job took, 0 when it failed
  };
  struct Transfers : FileTransfers {
    std::shared_ptr<RecordingFiles> o;
    runtime::Task<void> handle_frame(std::vector<std::uint8_t> frame, FileGates gates,
                                     ScreenshotJob screenshot) override {
      Frame f{std::string(frame.begin(), frame.end()), gates.admitted, gates.covered,
              gates.file_allowed};
      if (f.bytes.find("screenshot") != std::string::npos) {
        auto png = screenshot();
        if (png && png->size() > 8 && (*png)[1] == 'P' && (*png)[2] == 'N' && (*png)[3] == 'G')
          f.png = png->size();
      }
      std::lock_guard g(o->mu);
      o->frames.push_back(std::move(f));
      co_return;
    }
    void end_transfers() override {
      std::lock_guard g(o->mu);
      ++o->ended;
    }
  };
  std::unique_ptr<FileTransfers> open(FileLink link) override {
    auto t = std::make_unique<Transfers>();
    t->o = self.lock();
    std::lock_guard g(mu);
    links.push_back(std::move(link));
    return t;
  }
  std::vector<Frame> taken() {
    std::lock_guard g(mu);
    return frames;
  }
  std::weak_ptr<RecordingFiles> self;
  std::mutex mu;
  std::vector<Frame> frames;
  std::vector<FileLink> links;
  int ended = 0;
};

// Input blocking that does not come back until the test says so.
struct StuckBlockInput : DeviceControl {
  Status restart_computer(bool) override { return {}; }
  Status block_input(std::string_view, bool on, bool) override {
    if (!on) return {};
    blocking.push(1);
    EXPECT_TRUE(released.wait_for_count(1, 60s));
    return {};
  }
  velmora::testing::EventLog<int> blocking;
  velmora::testing::EventLog<int> released;
};

// Keys behind a flood of control messages are not lost and keep their order, while the host's
// block-input job has not come back (how the channel stops reading above its cap and reads again
// is in inbound_test.cpp).
TEST(Session, AKeyUpBehindAFloodIsNotLost) {
  auto input = recording_input(/*drop_cursor=*/true);
  auto devices = std::make_shared<StuckBlockInput>();
  AgentOptions o;
  o.facilities.input = input;
  o.facilities.device = devices;
  FakeAgent f(std::move(o));
  auto& agent = f.agent;
  auto v = f.admit("busy");
  using namespace desktop;
  v.send({{"type", "key"}, {"code", "KeyA"}, {"down", true}, {"repeat", false}});
  v.sync(1);
  protocol::Permissions p = state::Settings{}.default_permissions;
  p.block_input = true;
  ASSERT_TRUE(agent.state().signal_session("busy", state::host_command::SetPermissions{p}));
  ASSERT_TRUE(devices->blocking.wait_for_count(1, 20s));
  const std::string big(65536, 'x');
  for (int i = 0; i < 64; ++i)
    v.control->receive(big);
  v.send({{"type", "key"}, {"code", "KeyA"}, {"down", false}, {"repeat", false}});
  v.send({{"type", "key"}, {"code", "KeyB"}, {"down", true}, {"repeat", false}});
  v.send({{"type", "key"}, {"code", "KeyB"}, {"down", false}, {"repeat", false}});
  v.sync(2);
  EXPECT_FALSE(v.control->paused());
  EXPECT_EQ(v.control->held(), 0u);
  EXPECT_EQ(input->take(), (std::vector<InputEvent>{Key{"KeyA", true}, Key{"KeyA", false},
                                                    Key{"KeyB", true}, Key{"KeyB", false}}));
  devices->released.push(1);
  v.send({{"type", "close"}, {"reason", "ended"}});
  ASSERT_TRUE(agent.wait_bye("busy"));
}

TEST(Session, FileFramesGoToTheHandlerWithTheSessionsGates) {
  auto files = std::make_shared<RecordingFiles>();
  files->self = files;
  AgentOptions o;
  o.facilities.files = files;
  Agent agent(std::move(o));
  auto v = admit(agent, "files");
  auto file = [&](std::string_view frame) { v->send({{"cmd", "file"}, {"hex", hex(frame)}}); };
  const std::string data(
      "\x02\x00\x00\x00\x07"
      "abc",
      8);
  file(data);
  file("\x01{\"op\":\"screenshot\",\"req\":5}");
  sync(*v, 1);
  protocol::Permissions p = state::Settings{}.default_permissions;
  p.file = false;
  ASSERT_TRUE(agent.state().signal_session("files", state::host_command::SetPermissions{p}));
  ASSERT_TRUE(v->wait([](const json& e) {
    return e.value("ev", "") == "msg" && e["msg"].value("type", "") == "permissions" &&
           e["msg"]["perms"]["file"] == false;
  }));
  file("\x01{\"op\":\"stat\",\"req\":6}");
  ASSERT_TRUE(eventually([&] { return files->taken().size() == 3; }));
  auto frames = files->taken();
  EXPECT_EQ(frames[0].bytes, data);
  EXPECT_TRUE(frames[0].admitted && !frames[0].covered && frames[0].file_allowed);
  EXPECT_GT(frames[1].png, 0u);  // the test-pattern display as PNG
  EXPECT_TRUE(frames[2].admitted && !frames[2].file_allowed);
  {
    std::lock_guard g(files->mu);
    EXPECT_EQ(files->ended, 1);  // the file right went off
    ASSERT_EQ(files->links.size(), 1u);
    EXPECT_EQ(files->links[0].channel->max_message_size(), 65536u);  // aiortc's a=max-message-size
    EXPECT_EQ(files->links[0].session_id, "files");
  }
  send(*v, {{"type", "close"}, {"reason", "ended"}});
  ASSERT_TRUE(agent.wait_bye("files"));
  std::lock_guard g(files->mu);
  EXPECT_EQ(files->ended, 2);
}

TEST(Session, WithoutFileTransferRequestsPassingTheGatesAnswerIo) {
  Agent agent;
  auto v = admit(agent, "nofiles");
  v->send({{"cmd", "file"},
           {"hex", hex("\x01{\"op\":\"list\",\"req\":3,\"path\":\"/\",\"show_hidden\":false}")}});
  ASSERT_TRUE(eventually([&] { return !file_replies(*v).empty(); }));
  EXPECT_EQ(file_replies(*v).at(0), (json{{"op", "error"},
                                          {"req", 3},
                                          {"code", "io"},
                                          {"message", "file transfer is not available"}}));
}

}  // namespace
}  // namespace velmora::session::testing

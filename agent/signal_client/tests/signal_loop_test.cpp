/*
 * Runs the signalling client against a TLS test server: registration, the message loop, the
 * reconnecting task and the hand-over to a login-screen agent. Agent owns the server, the state,
 * the io threads and a SessionLog; tests push messages, then look at what the server received, at
 * the state or at the log. Time comes from a manual clock, so the loop's timers move when a test
 * calls advance(). Since the agent runs on other threads, a test first waits for a message, for
 * sync() or with eventually(), and then advances or checks.
 */
#include "agent/signal_client/signal_loop.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <sstream>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "agent/jobs/jobs.hpp"
#include "agent/signal_client/handover.hpp"
#include "agent/signal_client/session_task.hpp"
#include "agent/signal_client/signal_task.hpp"
#include "agent/signal_client/signal_text.hpp"
#include "agent/state/config.hpp"
#include "agent/testing/identity.hpp"
#include "agent/testing/test_server.hpp"
#include "platform/atomic_file.hpp"
#include "platform/testing/child.hpp"
#include "platform/testing/event_log.hpp"
#include "platform/testing/files.hpp"
#include "platform/testing/open_gate.hpp"

namespace velmora::signal_client {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using agent_testing::TestPki;
using agent_testing::TestSignalServer;

// The test signalling server with waits on what the agent sent.
class Server {
 public:
  explicit Server(const TestPki& pki) : server_(TestSignalServer::Options{.tls = pki}) {}

  std::string url() const { return server_.url(); }
  std::vector<std::string> received() const { return server_.received(); }
  // Pushes a message; while the agent holds the server back (its queue toward the agent is
  // full), tries again.
  void send(const nlohmann::json& j) {
    // Up to 10000 tries a millisecond apart, so about ten seconds or more; after that the test is
    // marked as failed but goes on.
    for (int i = 0; i < 10000; ++i) {
      if (server_.push(j.dump())) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "cannot push " << j.dump();
  }
  void drop_connection() { server_.close_connections(); }
  std::size_t connections() const { return server_.connections(); }
  void refuse_with(std::string_view reason) {
    server_.set_registration({{}, TestSignalServer::error(reason), {}});
  }

  // The index of the first message from `from` on that matches, waiting for more while none
  // does (the server's own cap bounds each wait).
  std::optional<std::size_t> wait_for(const std::function<bool(const nlohmann::json&)>& match,
                                      std::size_t from = 0) const {
    // seen counts the messages already looked at, so a longer list is not searched twice. With
    // from = 2 and five messages there, it checks 2 to 4, sets seen to 5 and then waits for a
    // sixth.
    for (std::size_t seen = 0;;) {
      auto all = server_.received();
      for (std::size_t i = std::max(from, seen); i < all.size(); ++i)
        if (match(nlohmann::json::parse(all[i], nullptr, false))) return i;
      seen = all.size();
      // No growth within the server's cap means that nothing more is coming in time: the caller
      // gets an empty optional, not a hang.
      if (server_.wait_received(seen + 1).size() <= seen) return std::nullopt;
    }
  }
  // Callers pass the index after the last hit; otherwise the same message would match again.
  std::optional<std::size_t> wait_type(std::string_view type, std::size_t from = 0) const {
    return wait_for([&](const nlohmann::json& j) { return j.value("type", "") == type; }, from);
  }

 private:
  TestSignalServer server_;
};

using velmora::testing::TempDir;

using velmora::testing::eventually;

// Sessions the loop started, kept for the test; each runs the real session task around a body
// that records its payloads.
struct SessionLog {
  // The id alone does not name a session, since a viewer may reuse it; id and generation together
  // do.
  struct Session {
    std::string id;
    std::uint64_t generation = 0;
    std::vector<protocol::SignalPayload> payloads;
    bool ended = false;
  };
  // Guards the list and the payloads and ended flag of each session in it. The hook `before` is
  // read without it, so a test sets that before any viewer connects.
  std::mutex mu;
  std::vector<std::shared_ptr<Session>> sessions;
  // Called first in a body; lets a test hold a session up.
  std::function<runtime::Task<void>(context::SessionTaskArgs&)> before;

  // Takes the lock itself, so the caller must not hold it. The fields of the session it returns
  // need the lock again; null when there is no such pair.
  std::shared_ptr<Session> find(const std::string& id, std::uint64_t gen) {
    std::lock_guard lock(mu);
    for (auto& s : sessions)
      if (s->id == id && s->generation == gen) return s;
    return nullptr;
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return sessions.size();
  }
};

// An agent whose loop runs on several io threads, as in the program.
class Agent {
 public:
  // tune edits the configuration before it is saved, devices fills in the facilities a test needs,
  // and the others stay empty. One io thread is chosen where a test must show that nothing blocks
  // it.
  explicit Agent(std::function<void(state::AgentConfig&)> tune = {},
                 std::function<void(context::DeviceServices&)> devices = {},
                 unsigned io_threads = 4) {
    auto signals = std::make_shared<context::AgentSignals>();
    audit_ = telemetry::load_audit_queue(dir_.path() / "audit-queue.jsonl");
    state::StateServices s;
    signals->wire(s);
    s.clock = clock_;
    s.record_audit = context::audit_recorder(pool_, audit_);
    // Counts under the queue's list lock, so a caller of this waits for as long as someone holds
    // that lock.
    s.audit_pending = [audit = audit_]() -> std::uint64_t {
      std::lock_guard lock(audit.shared().lock);
      return audit.shared().pending.size();
    };
    state::AgentConfig config = agent_testing::identity_config();
    if (tune) tune(config);
    EXPECT_TRUE(state::save_config(dir_.path() / "agent.json", config));
    auto st = state::new_agent_state(std::move(config), dir_.path() / "agent.json", server_.url(),
                                     {}, std::nullopt, std::move(s));
    EXPECT_TRUE(st);
    auto dev = std::make_shared<context::DeviceServices>();
    if (devices) devices(*dev);
    auto ctx = std::make_shared<context::AgentContext>();
    ctx->state = *st;
    ctx->signals = signals;
    ctx->audit = audit_;
    ctx->devices = dev;
    ctx->clock = clock_;
    ctx->pool = pool_.get();
    // The session shares ownership of the log, so it can go on recording without reaching into the
    // Agent.
    ctx->start_session = [log = log_](runtime::Executor ex, context::SessionTaskArgs args) {
      auto rec = std::make_shared<SessionLog::Session>();
      rec->id = args.session_id;
      rec->generation = args.generation;
      {
        std::lock_guard lock(log->mu);
        // Listed before the session is spawned, so count() may rise while the body has not begun
        // to run.
        log->sessions.push_back(rec);
      }
      SessionBody body = [log, rec](context::SessionTaskArgs& a) -> runtime::Task<Status> {
        // Awaited without the lock, so a hook that takes long does not keep the test from reading
        // the log.
        if (log->before) co_await log->before(a);
        for (;;) {
          auto p = co_await a.inbox.recv();
          // An empty result means the inbox is closed, which ends the session.
          if (!p) break;
          // Taken after the co_await, not held across it: the coroutine may resume on another io
          // thread, and a mutex must be unlocked by the thread that locked it.
          std::lock_guard lock(log->mu);
          rec->payloads.push_back(*p);
        }
        std::lock_guard lock(log->mu);
        rec->ended = true;
        co_return Status{};
      };
      runtime::spawn_detached(
          ex,
          [args = std::move(args), body]() mutable { return session_task(std::move(args), body); },
          "test session");
    };
    ctx_ = ctx;
    for (unsigned i = 0; i < io_threads; ++i)
      threads_.emplace_back([this] { io_.run(); });
  }

  ~Agent() {
    // Ends a loop in an orderly way, and the wait gives it up to 20 s to do so. running_ is set by
    // start() alone, so a signalling task is not waited for; io_.stop() cuts it off.
    ctx_->signals->reconnect.notify();
    if (running_) running_->wait_for(20s);
    work_.reset();
    // stop() makes run() return even with coroutines still waiting on the clock; otherwise the
    // joins could wait without end.
    io_.stop();
    for (auto& t : threads_)
      t.join();
    // Joined after the io threads, which can hand work to the pool until they have ended.
    pool_->join();
  }

  // Starts one signal_loop; its result arrives in the returned future.
  std::shared_future<Status> start() {
    // Shared with the handler, which runs after start() has returned. The shared future lets both
    // the test and the destructor wait, and lets get() be called more than once.
    auto done = std::make_shared<std::promise<Status>>();
    running_ = done->get_future().share();
    state::Connection c{server_.url(), "", false};
    auto tls = tls::build_tls_config(pki_.ca_pem);
    EXPECT_TRUE(tls);
    runtime::asio::co_spawn(io_, signal_loop(c, std::string("enrol-1"), ctx_, *tls),
                            [done](std::exception_ptr e, Status s) {
                              // An exception becomes a failed status, so get() on the future
                              // returns a value in either case.
                              if (e) s = fail("exception");
                              done->set_value(std::move(s));
                            });
    return *running_;
  }

  // Starts the signalling task, which runs until the agent goes.
  void start_signal_task() {
    auto tls = tls::build_tls_config(pki_.ca_pem);
    ASSERT_TRUE(tls);
    runtime::spawn_detached(io_.get_executor(), signal_task(ctx_, std::nullopt, *tls),
                            "signal task");
  }
  protocol::ConnectionStatus link_status() { return state().status_snapshot().connection; }

  // Starts and waits for registration and the first pass (the "status" report at once).
  std::size_t start_registered() {
    start();
    auto i = server_.wait_type("status", mark_);
    EXPECT_TRUE(i);
    // One past the report, so later waits skip what is already known. With "register" at index 0
    // and the report at 1, mark_ becomes 2.
    return mark_ = i.value_or(0) + 1;
  }

  // A request answered by the loop: everything sent before it has been handled.
  std::size_t sync() {
    // A new id for each call keeps an earlier answer from matching. The request gets an answer
    // even when the agent has no printer facility, so the tests need not provide one.
    auto id = "sync-" + std::to_string(++syncs_);
    server_.send(json{{"type", "printer_check"}, {"request_id", id}});
    auto i =
        server_.wait_for([&](const json& j) { return j.value("request_id", "") == id; }, mark_);
    EXPECT_TRUE(i) << id;
    // Moves the mark as well: with the answer at index 7 it returns 8, and messages before that
    // count as seen.
    return mark_ = i.value_or(0) + 1;
  }

  std::optional<std::shared_future<Status>> running() { return running_; }
  json message(std::size_t i) { return json::parse(server_.received().at(i)); }

  state::AgentState& state() { return *ctx_->state; }
  context::AgentContext& ctx() { return *ctx_; }
  std::shared_ptr<const context::AgentContext> ctx_ptr() { return ctx_; }
  Server& server() { return server_; }
  ManualClock& clock() { return *clock_; }
  SessionLog& sessions() { return *log_; }
  const telemetry::AuditQueue& audit() { return audit_; }
  const std::filesystem::path& dir() { return dir_.path(); }
  runtime::asio::io_context& io() { return io_; }
  // Index of the first message the test has not dealt with; start_registered() and sync() move it,
  // and a test may set it by hand.
  std::size_t mark_ = 0;

 private:
  TestPki pki_ = TestPki::make();
  Server server_{pki_};
  TempDir dir_;
  runtime::asio::io_context io_;
  std::optional<runtime::asio::executor_work_guard<runtime::asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::shared_ptr<runtime::asio::thread_pool> pool_ =
      std::make_shared<runtime::asio::thread_pool>(4);
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  telemetry::AuditQueue audit_{""};
  std::shared_ptr<context::AgentContext> ctx_;
  std::shared_ptr<SessionLog> log_ = std::make_shared<SessionLog>();
  std::optional<std::shared_future<Status>> running_;
  std::vector<std::thread> threads_;
  int syncs_ = 0;
};

json connect_request(const std::string& id, const std::string& source = "127.0.0.1") {
  return {{"type", "connect_request"},    {"session_id", id}, {"source", source},
          {"ice_servers", json::array()}, {"user", "kim"},    {"viewer_name", "Kim's laptop"}};
}

json sdp_signal(const std::string& id, const std::string& sdp) {
  return {{"type", "signal"},
          {"session_id", id},
          {"payload", {{"kind", "sdp"}, {"sdp_type", "offer"}, {"sdp", sdp}}}};
}

std::optional<json> reply_for(Agent& a, const std::string& id) {
  // Searches from the first message on, so for a reused id it finds the first reply.
  auto i = a.server().wait_for([&](const json& j) {
    return j.value("type", "") == "connect_reply" && j.value("session_id", "") == id;
  });
  if (!i) return std::nullopt;
  return a.message(*i);
}

std::vector<json> audit_events_in(Agent& a, std::size_t from) {
  std::vector<json> out;
  auto all = a.server().received();
  // An event that is not acknowledged is uploaded again, so the same one can appear several times
  // in the result.
  for (std::size_t i = from; i < all.size(); ++i) {
    auto j = json::parse(all[i]);
    if (j["type"] == "audit")
      for (auto& e : j["events"])
        out.push_back(e);
  }
  return out;
}

// The messages of one type from index `from` on.
std::vector<json> messages_of(Agent& a, std::string_view type, std::size_t from) {
  // Looks at what has arrived and does not wait. To show that a message was not sent, call sync()
  // first.
  std::vector<json> out;
  auto all = a.server().received();
  for (std::size_t i = from; i < all.size(); ++i) {
    auto j = json::parse(all[i], nullptr, false);
    if (j.value("type", "") == type) out.push_back(std::move(j));
  }
  return out;
}

// Whether a job posted to the io_context runs within a few seconds: no io thread is stuck.
bool io_threads_answer(runtime::asio::io_context& io) {
  // Shared, because the job may still run after this function has given up and returned.
  auto ran = std::make_shared<std::promise<void>>();
  auto f = ran->get_future();
  // With one io thread that is blocked the job cannot start, the wait runs out after 5 s and the
  // answer is false.
  runtime::asio::post(io, [ran] { ran->set_value(); });
  return f.wait_for(5s) == std::future_status::ready;
}

TEST(ServerConnection, RegistersOverTlsWithTheEnrolmentTokenAndReportsAtOnce) {
  Agent a;
  a.start_registered();
  auto reg = a.message(0);
  EXPECT_EQ(reg["type"], "register");
  EXPECT_EQ(reg["device_id"], "123456789");
  EXPECT_EQ(reg["enrollment_token"], "enrol-1");
  EXPECT_EQ(a.state().status_snapshot().connection.state, protocol::ConnectionState::Connected);
  EXPECT_TRUE(a.state().pinned_server_key());
  EXPECT_TRUE(a.state().send_to_server({protocol::AgentToServer::Ping{}}));
}

TEST(ServerConnection, AcceptedViewerGetsReplyRegistryEntryAuditAndSession) {
  Agent a;
  a.start_registered();
  a.server().send(connect_request("s1"));
  auto reply = reply_for(a, "s1");
  ASSERT_TRUE(reply);
  EXPECT_EQ(
      *reply,
      (json{
          {"type", "connect_reply"}, {"session_id", "s1"}, {"accept", true}, {"reason", nullptr}}));
  auto entry = a.state().session_snapshot("s1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->status, state::SessionStatus::Connecting);
  EXPECT_EQ(entry->viewer_name, "Kim's laptop");
  // The reply can reach the server before the session is listed, hence the wait.
  ASSERT_TRUE(eventually([&] { return a.sessions().count() == 1; }));

  // The "conn_new" event is queued and goes out with the next audit upload.
  ASSERT_TRUE(eventually([&] { return telemetry::pending_audit_events(a.audit()).size() == 1; }));
  auto from = a.mark_;
  a.clock().advance(2s);
  ASSERT_TRUE(a.server().wait_type("audit", from));
  auto events = audit_events_in(a, from);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0]["kind"], "conn_new");
  EXPECT_EQ(events[0]["detail"], (json{{"session", "s1"},
                                       {"source", "127.0.0.1"},
                                       {"user", "kim"},
                                       {"viewer_name", "Kim's laptop"}}));
}

TEST(ServerConnection, RefusedViewersGetTheReasonAndAnAlarm) {
  struct Case {
    const char* reason;
    std::function<void(state::AgentConfig&)> tune;
    int earlier_sessions;
  };
  const Case cases[] = {
      {"forbidden", [](state::AgentConfig& c) { c.settings.allow_cidrs = {"10.0.0.0/8"}; }, 0},
      {"busy", [](state::AgentConfig& c) { c.settings.max_viewers = 1; }, 1},
      {"limit", [](state::AgentConfig& c) { c.settings.max_viewers = 16; }, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    Agent a(c.tune);
    a.start_registered();
    for (int i = 0; i < c.earlier_sessions; ++i) {
      a.server().send(connect_request("early" + std::to_string(i)));
      ASSERT_TRUE(reply_for(a, "early" + std::to_string(i)));
    }
    a.server().send(connect_request("late"));
    auto reply = reply_for(a, "late");
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (json{{"type", "connect_reply"},
                            {"session_id", "late"},
                            {"accept", false},
                            {"reason", c.reason}}));
    EXPECT_FALSE(a.state().session_snapshot("late"));
    // Earlier viewers leave their own events in the queue, so the search goes by kind.
    ASSERT_TRUE(eventually([&] {
      for (auto& e : telemetry::pending_audit_events(a.audit()))
        if (e.kind == "alarm")
          return e.detail == json{{"reason", c.reason}, {"source", "127.0.0.1"}};
      return false;
    }));
  }
}

TEST(ServerConnection, SignalsReachTheirSessionAndUnknownSessionsAreDropped) {
  Agent a;
  a.start_registered();
  a.server().send(connect_request("s1"));
  ASSERT_TRUE(reply_for(a, "s1"));
  // Sent first, so by the time the second signal is delivered the loop has already dropped this
  // one.
  a.server().send(sdp_signal("nobody", "lost"));
  a.server().send(sdp_signal("s1", "v=0 offer"));
  a.sync();
  // sync() shows that the loop passed the signal on; the session takes it from its inbox in its
  // own time.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(a.sessions().mu);
    return a.sessions().sessions.size() == 1 && a.sessions().sessions[0]->payloads.size() == 1;
  }));
  std::lock_guard lock(a.sessions().mu);
  auto& p = a.sessions().sessions[0]->payloads[0];
  EXPECT_EQ(std::get<protocol::SignalPayload::Sdp>(p.value).sdp, "v=0 offer");
}

TEST(ServerConnection, AReusedSessionIdKeepsTheNewSessionWhenTheOldOneEnds) {
  Agent a;
  a.start_registered();
  a.server().send(connect_request("s1"));
  ASSERT_TRUE(reply_for(a, "s1"));
  ASSERT_TRUE(eventually([&] { return a.sessions().count() == 1; }));
  std::uint64_t old_gen = a.sessions().sessions.at(0)->generation;

  // The second request replaces and closes the first inbox; the first session then ends and
  // reports its end, without a "bye": that would end the new session at the server.
  a.server().send(connect_request("s1"));
  ASSERT_TRUE(eventually([&] { return a.sessions().count() == 2; }));
  std::uint64_t new_gen = a.sessions().sessions[1]->generation;
  ASSERT_NE(old_gen, new_gen);
  ASSERT_TRUE(eventually([&] {
    // find() locks mu itself, so it must come before the lock below.
    auto s = a.sessions().find("s1", old_gen);
    std::lock_guard lock(a.sessions().mu);
    return s->ended;
  }));
  a.sync();
  // Messages queued before the sync answer have arrived by now, so a "bye" among them would be
  // found.
  for (const auto& m : a.server().received()) {
    auto j = json::parse(m, nullptr, false);
    EXPECT_FALSE(j.value("type", "") == "signal" && j["payload"].value("kind", "") == "bye") << m;
  }

  // The ending session carries old_gen while the entry belongs to new_gen, so the end must leave
  // the entry alone.
  EXPECT_TRUE(a.state().session_snapshot("s1")) << "the new entry stays registered";
  a.server().send(sdp_signal("s1", "for the new session"));
  a.sync();
  ASSERT_TRUE(eventually([&] {
    auto s = a.sessions().find("s1", new_gen);
    std::lock_guard lock(a.sessions().mu);
    return s->payloads.size() == 1;
  }));
  auto session = a.sessions().find("s1", new_gen);
  std::lock_guard lock(a.sessions().mu);
  EXPECT_FALSE(session->ended);
}

TEST(ServerConnection, AuditEventsAreResentEveryTwoSecondsUntilAcknowledged) {
  Agent a;
  // Recorded before the agent connects, so both events are due in the first upload.
  telemetry::record_audit_event(a.audit(), "login", json{{"n", 1}});
  telemetry::record_audit_event(a.audit(), "login", json{{"n", 2}});
  auto pending = telemetry::pending_audit_events(a.audit());
  ASSERT_EQ(pending.size(), 2u);

  a.start();
  // Right after registration the first upload goes out; then one per 2 s tick.
  std::size_t from = 0;
  // Round 0 sees the upload made right after registration, rounds 1 and 2 those at 2 s and 4 s.
  // With no acknowledgement each holds both events.
  for (int round = 0; round < 3; ++round) {
    auto i = a.server().wait_type("audit", from);
    ASSERT_TRUE(i) << round;
    EXPECT_EQ(a.message(*i)["events"].size(), 2u);
    from = *i + 1;
    a.clock().advance(2s);
  }
  // Acknowledging one nonce takes just that event out of the list and the file.
  a.server().send(json{{"type", "audit_ack"}, {"nonces", {pending[0].nonce}}});
  ASSERT_TRUE(eventually([&] { return telemetry::pending_audit_events(a.audit()).size() == 1; }));
  auto file = velmora::testing::read_file(a.audit().path());
  EXPECT_EQ(file.find(pending[0].nonce), std::string::npos);
  EXPECT_NE(file.find(pending[1].nonce), std::string::npos);

  // Uploads with both events may still have been sent after the last advance; starting behind the
  // sync answer skips them.
  auto after_ack = a.sync();
  a.clock().advance(2s);
  auto i = a.server().wait_type("audit", after_ack);
  ASSERT_TRUE(i);
  auto events = a.message(*i)["events"];
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["nonce"], pending[1].nonce);
}

TEST(ServerConnection, PoliciesApplyByRevision) {
  Agent a;
  a.start_registered();
  auto policy = [](std::uint64_t rev, std::uint32_t idle) {
    return json{{"type", "policy"}, {"rev", rev}, {"policy", {{"idle_minutes", idle}}}};
  };
  // Server messages are handled in order, so after sync() the policy has been applied or ignored.
  a.server().send(policy(5, 30));
  a.sync();
  EXPECT_EQ(a.state().settings_snapshot().idle_minutes, 30u);
  a.server().send(policy(4, 50));
  a.sync();
  EXPECT_EQ(a.state().settings_snapshot().idle_minutes, 30u) << "an older revision is ignored";
  // The revision decides, not the value: 6 is above 5 and so 7 replaces 30.
  a.server().send(policy(6, 7));
  a.sync();
  EXPECT_EQ(a.state().settings_snapshot().idle_minutes, 7u);
}

TEST(ServerConnection, AGroupedCodeIsRefusedAndTheCompanyDeviceIsAcknowledged) {
  Agent a;
  a.start_registered();
  a.server().send(json{{"type", "code"}, {"code", "123 456 7890"}, {"pinned", false}});
  a.sync();
  EXPECT_FALSE(a.state().code_snapshot()) << "a grouped code is refused";
  a.server().send(json{{"type", "code"}, {"code", "1234567890"}, {"pinned", true}});
  a.server().send(json{{"type", "org_device"}, {"managed", true}, {"name", "Front desk"}});
  // The code was sent before the device message, so this acknowledgement also shows that the code
  // was handled.
  auto ack = a.server().wait_type("org_device_ack", a.mark_);
  ASSERT_TRUE(ack);
  EXPECT_EQ(a.message(*ack), (json{{"type", "org_device_ack"}, {"managed", true}}));
  ASSERT_TRUE(a.state().code_snapshot());
  EXPECT_EQ(a.state().code_snapshot()->code, "1234567890");
  EXPECT_TRUE(a.state().org_device_for_current_server());
}

TEST(ServerConnection, JobsAnswerWithTheirFallbackWhenTheFacilityIsMissing) {
  // Log files are configured, so what stops the collection is that the agent is not a company
  // device.
  Agent a([](state::AgentConfig& c) { c.settings.log_files = {{"app", "/var/log/app-*.log"}}; });
  a.start_registered();
  a.server().send(json{{"type", "printer_check"}, {"request_id", "p1"}});
  a.server().send(json{{"type", "printer_test"},
                       {"request_id", "p2"},
                       {"port", "COM3"},
                       {"baud", 9600},
                       {"lines", json::array()}});
  a.server().send(json{{"type", "program_control"},
                       {"request_id", "p3"},
                       {"index", 0},
                       {"label", "POS"},
                       {"action", "start"}});
  a.server().send(json{{"type", "wake"}, {"request_id", "p4"}, {"mac", "00:11:22:33:44:55"}});
  a.server().send(json{{"type", "log_collect"}, {"request_id", "p5"}, {"days", 1}});
  struct Want {
    const char* id;
    json answer;
  };
  const Want wants[] = {
      {"p1",
       {{"type", "printer_check_result"},
        {"request_id", "p1"},
        {"ports", json::array()},
        {"error", "error"}}},
      {"p2", {{"type", "printer_test_result"}, {"request_id", "p2"}, {"result", "error"}}},
      {"p3", {{"type", "program_control_result"}, {"request_id", "p3"}, {"result", "failed"}}},
      {"p4", {{"type", "wake_result"}, {"request_id", "p4"}, {"result", "failed"}}},
      {"p5",
       {{"type", "log_collect_result"},
        {"request_id", "p5"},
        {"result", "not_company_device"},
        {"files", 0},
        {"lines", 0},
        {"bytes", 0}}},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.id);
    auto i = a.server().wait_for([&](const json& j) { return j.value("request_id", "") == w.id; });
    ASSERT_TRUE(i);
    EXPECT_EQ(a.message(*i), w.answer);
  }

  // A company device with log sources but no log collector: "failed", and the claim is released.
  a.server().send(json{{"type", "org_device"}, {"managed", true}});
  // The collection asks for a company device, so the state must be stored before the requests go
  // out.
  ASSERT_TRUE(a.server().wait_type("org_device_ack"));
  // The same answer twice shows that the first request left nothing behind that blocks the second.
  for (const char* id : {"c1", "c2"}) {
    a.server().send(json{{"type", "log_collect"}, {"request_id", id}, {"days", 1}});
    auto i = a.server().wait_for([&](const json& j) { return j.value("request_id", "") == id; });
    ASSERT_TRUE(i);
    EXPECT_EQ(a.message(*i)["result"], "failed");
  }
}

TEST(ServerConnection, LogCollectionSendsPartsThenTheResult) {
  Agent a(
      [](state::AgentConfig& c) {
        c.settings.log_files = {{"app", "/var/log/app-*.log"}};
      },
      [](context::DeviceServices& d) {
        d.collect_logs = [](const std::vector<state::LogFile>& files,
                            std::uint32_t days) -> Result<context::CollectedLogs> {
          EXPECT_EQ(files.size(), 1u);
          EXPECT_EQ(days, 3u);
          // The counts after the parts are the collector's own: 1 file, 2 lines, 4 bytes and
          // truncated = true come back unchanged in the result message.
          return context::CollectedLogs{{{"app", "app-1.log", {"a", "b"}}}, 1, 2, 4, true};
        };
      });
  a.start_registered();
  a.server().send(json{{"type", "org_device"}, {"managed", true}});
  ASSERT_TRUE(a.server().wait_type("org_device_ack"));
  a.server().send(json{{"type", "log_collect"}, {"request_id", "L"}, {"days", 3}});
  auto part = a.server().wait_type("log_collect_part");
  auto result = a.server().wait_type("log_collect_result");
  ASSERT_TRUE(part && result);
  EXPECT_LT(*part, *result);
  EXPECT_EQ(a.message(*part), (json{{"type", "log_collect_part"},
                                    {"request_id", "L"},
                                    {"source", "app"},
                                    {"file", "app-1.log"},
                                    {"lines", {"a", "b"}}}));
  EXPECT_EQ(a.message(*result), (json{{"type", "log_collect_result"},
                                      {"request_id", "L"},
                                      {"result", "ok"},
                                      {"files", 1},
                                      {"lines", 2},
                                      {"bytes", 4},
                                      {"truncated", true}}));
}

TEST(ServerConnection, AFullInboxDoesNotStopTheLoopWhileItsSessionWaitsToSend) {
  Agent a;
  // The session first sends more than the outgoing queue holds, and only then reads its inbox.
  a.sessions().before = [](context::SessionTaskArgs& args) -> runtime::Task<void> {
    // The queue to the server fills up and the send below then waits for the loop to drain it.
    for (int i = 0; i < 200; ++i) {
      protocol::AgentToServer m{protocol::AgentToServer::Signal{
          args.session_id,
          protocol::SignalPayload{protocol::SignalPayload::Ice{std::to_string(i), {}, {}}}}};
      co_await args.link.send(std::move(m));
    }
  };
  a.start_registered();
  a.server().send(connect_request("s1"));
  // Meanwhile 150 signals arrive for an inbox nobody reads. A loop that waited for room in it
  // would stop draining the outgoing queue, and loop and session would wait for each other for
  // good.
  for (int i = 0; i < 150; ++i)
    a.server().send(sdp_signal("s1", std::to_string(i)));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(a.sessions().mu);
    return a.sessions().sessions.size() == 1 && a.sessions().sessions[0]->payloads.size() == 150;
  }));
  // "199" is the last of the 200 candidates, so the sends went through to the end.
  EXPECT_TRUE(a.server().wait_for([](const json& j) {
    return j.value("type", "") == "signal" && j["payload"].value("candidate", "") == "199";
  }));
}

TEST(ServerConnection, UnacknowledgedAuditEventsAreSentAgainAfterAServerRestart) {
  Agent a;
  a.start_registered();
  // Copied now, because the second start() replaces the future kept by the agent.
  auto first = *a.running();
  a.server().send(connect_request("s1"));
  ASSERT_TRUE(reply_for(a, "s1"));
  ASSERT_TRUE(eventually([&] { return telemetry::pending_audit_events(a.audit()).size() == 1; }));
  // Searching from here skips the first connection's "register".
  auto before = a.server().received().size();
  a.server().drop_connection();
  // The connection ends in an orderly way; the next attempt (as the signalling task makes it)
  // registers again and uploads the event that was never acknowledged.
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(first.get());
  a.start();
  auto reg = a.server().wait_type("register", before);
  ASSERT_TRUE(reg);
  EXPECT_EQ(a.message(*reg)["enrollment_token"], nullptr) << "a key is pinned now";
  auto audit = a.server().wait_type("audit", *reg);
  ASSERT_TRUE(audit);
  EXPECT_EQ(a.message(*audit)["events"][0]["kind"], "conn_new");
  EXPECT_EQ(a.server().connections(), 2u);
}

TEST(ServerConnection, UnreadableMessagesAreSkippedAndServerErrorsEndTheConnection) {
  Agent a;
  a.start_registered();
  auto run = *a.running();
  a.server().send(json{{"type", "nonsense"}});
  // An answer shows that the loop outlived the message of unknown type.
  a.sync();
  a.server().send(json{{"type", "error"}, {"reason", "maintenance"}});
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  ASSERT_FALSE(run.get());
  EXPECT_EQ(run.get().error().full(), "server error: maintenance");
}

TEST(ServerConnection, TheReconnectSignalEndsTheConnectionInAnOrderlyWay) {
  Agent a;
  a.start_registered();
  auto run = *a.running();
  a.ctx().signals->reconnect.notify();
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(run.get());
}

TEST(ServerConnection, ARegistrationRefusalIsAnError) {
  Agent a;
  a.server().refuse_with("unauthorized");
  auto run = a.start();
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  ASSERT_FALSE(run.get());
  EXPECT_EQ(run.get().error().full(), "registration rejected: unauthorized");
}

TEST(HandOver, SessionsAreToldAndTheWaitHappensOnlyWhenOneTookIt) {
  Agent a;
  auto& ctx = a.ctx();
  // Runs a coroutine on the agent's io threads and blocks the test until it is done, so what it
  // captures by reference stays alive.
  auto run = [&](std::function<runtime::Task<void>()> f) {
    std::promise<void> done;
    runtime::asio::co_spawn(a.io(), f(), [&](std::exception_ptr) { done.set_value(); });
    done.get_future().wait();
  };
  run([&] { return hand_over_sessions(ctx); });
  EXPECT_TRUE(a.clock().sleeps().empty()) << "no session: no wait";

  auto control = context::make_control_queue();
  a.state().register_session("s1", "127.0.0.1", std::nullopt, std::nullopt, control.send);
  run([&] { return hand_over_sessions(ctx); });
  // The wait goes through the clock's sleep, which records the time and returns without an
  // advance().
  ASSERT_EQ(a.clock().sleeps().size(), 1u);
  EXPECT_EQ(a.clock().sleeps()[0], 800ms);
  auto command = control.receiver.try_recv();
  ASSERT_TRUE(command);
  EXPECT_TRUE(std::holds_alternative<state::host_command::Handover>(*command));
}

TEST(HandOver, TheMarkerProbeDecidesOutsideTheLoginScreenAgent) {
  Agent a;
  bool marker = false;
  std::string asked;
  a.ctx().console.console_agent_marker_exists = [&](std::string_view id) {
    asked = id;
    return marker;
  };
  EXPECT_FALSE(login_screen_agent_active(a.ctx()));
  marker = true;
  EXPECT_TRUE(login_screen_agent_active(a.ctx()));
  EXPECT_EQ(asked, "123456789");
  a.state().enter_login_screen_mode();
  EXPECT_FALSE(login_screen_agent_active(a.ctx())) << "never for its own marker";
}

TEST(SignalTask, FailuresBackOffAndTheReconnectSignalCutsTheWait) {
  Agent a;
  a.server().refuse_with("id_conflict");
  a.start_signal_task();
  const std::string refused =
      "서버에 같은 기기 ID가 다른 기기로 등록되어 있습니다. 서버 관리자에게 문의하세요.";
  // Waits for state and text together, because the text names the seconds until the next attempt.
  auto shows = [&](std::string_view detail) {
    return eventually([&] {
      auto s = a.link_status();
      return s.state == protocol::ConnectionState::Error && s.detail == detail;
    });
  };
  EXPECT_TRUE(shows(refused + " (1초 뒤 다시 시도)"));
  // Each advance covers exactly the wait on display: 1 s, then 2 s, doubling after each failure.
  a.clock().advance(1s);
  EXPECT_TRUE(shows(refused + " (2초 뒤 다시 시도)"));
  a.clock().advance(2s);
  EXPECT_TRUE(shows(refused + " (4초 뒤 다시 시도)"));
  // Taken before the signal, so growth shows an attempt made without the clock moving.
  std::size_t before = a.server().connections();
  a.ctx().signals->reconnect.notify();  // cuts the 4 s wait and starts again from 1 s
  EXPECT_TRUE(eventually([&] { return a.server().connections() > before; }));
  EXPECT_TRUE(shows(refused + " (1초 뒤 다시 시도)"));
}

TEST(SignalTask, AClosedConnectionShowsTheDisconnectionAndReconnects) {
  Agent a;
  a.start_signal_task();
  ASSERT_TRUE(a.server().wait_type("status"));
  EXPECT_TRUE(
      eventually([&] { return a.link_status().state == protocol::ConnectionState::Connected; }));
  std::size_t before = a.server().connections();
  a.server().drop_connection();
  EXPECT_TRUE(eventually([&] {
    auto s = a.link_status();
    return s.state == protocol::ConnectionState::Error &&
           s.detail == "서버와의 연결이 끊겼습니다. 곧 다시 연결합니다.";
  }));
  // Passes the wait before the next attempt; until the clock moves there is no reconnection.
  a.clock().advance(1s);
  EXPECT_TRUE(eventually([&] { return a.server().connections() > before; }));
}

// Saving agent.json waits for the disk on the blocking pool, so the one io thread stays free.
TEST(ServerConnection, FileWritesWaitOnTheBlockingPoolNotOnTheIoThreads) {
  // The gate holds up file opens by kernel permission events, which not every system or user may
  // use.
  if (!velmora::testing::OpenGate::available()) GTEST_SKIP() << "no fanotify permission events";
  // How the temporary file of a save of `target` begins; a random part follows.
  auto temp_prefix = [](const std::filesystem::path& target) {
    return platform::atomic_temp_path(target, ::getpid()).filename().string() + "-";
  };
  {
    SCOPED_TRACE("pinning the server key at registration");
    // One io thread: were the save to run on it, the posted job below could not get a turn.
    Agent a({}, {}, 1);
    // In place before start(), since registration is what saves the pinned key.
    velmora::testing::OpenGate stuck(a.dir(), temp_prefix(a.dir() / "agent.json"));
    auto run = a.start();
    ASSERT_TRUE(eventually([&] { return stuck.someone_waits(); }));
    EXPECT_TRUE(io_threads_answer(a.io()));
    stuck.release();  // the disk answers with a failure: the save fails
    ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
    ASSERT_FALSE(run.get());
    EXPECT_EQ(run.get().error().full(), "cannot save config");
  }
  {
    SCOPED_TRACE("storing the company device state");
    Agent a({}, {}, 1);
    a.start_registered();
    // Put up after registration, whose own save of the pinned key must go through.
    velmora::testing::OpenGate stuck(a.dir(), temp_prefix(a.dir() / "agent.json"));
    a.server().send(json{{"type", "org_device"}, {"managed", true}});
    ASSERT_TRUE(eventually([&] { return stuck.someone_waits(); }));
    EXPECT_TRUE(io_threads_answer(a.io()));
    stuck.release();
    // The loop still answers after the failed save, so that failure does not end the connection.
    a.sync();
    EXPECT_TRUE(messages_of(a, "org_device_ack", 0).empty()) << "nothing stored, nothing acked";
    EXPECT_FALSE(a.state().org_device_for_current_server());
  }
}

// The loop's audit upload does not wait for an append's flush.
TEST(ServerConnection, AuditUploadDoesNotWaitForAnAppendsFlush) {
  {
    Agent a({}, {}, 1);
    a.start_registered();
    // Recorded before the file lock is taken, since an append needs that lock.
    telemetry::record_audit_event(a.audit(), "login", json::object());
    // An append that waits for its flush holds the file, not the list: the upload goes on.
    std::unique_lock flushing(a.audit().shared().file_lock);
    // Handed to the blocking pool, where the append waits for the file while the test goes on.
    a.state().record_audit("logout", json::object());
    EXPECT_TRUE(io_threads_answer(a.io()));
    auto from = a.sync();
    a.clock().advance(2s);
    auto upload = a.server().wait_type("audit", from);
    // Let go before the checks, because the last one needs the held-up append to finish.
    flushing.unlock();
    ASSERT_TRUE(upload);
    // One event: "logout" joins the list when its append is done, so this upload has just "login".
    EXPECT_EQ(a.message(*upload)["events"].size(), 1u);
    EXPECT_TRUE(eventually([&] { return telemetry::pending_audit_events(a.audit()).size() == 2; }));
  }
}

// Admission reads only the settings and the registry: a busy audit queue does not hold it up.
TEST(ServerConnection, AdmissionDoesNotWaitForTheAuditQueue) {
  Agent a;
  // Gives the first upload something to send, so its arrival can be seen before the lock is taken.
  telemetry::record_audit_event(a.audit(), "login", json::object());
  a.start_registered();
  ASSERT_TRUE(a.server().wait_type("audit"));  // the first upload is done; the next is 2 s away
  // Held through the whole admission. The clock stands still, so no upload comes due that would
  // wait for it.
  std::unique_lock busy(a.audit().shared().lock);
  a.server().send(connect_request("s1"));
  auto reply = reply_for(a, "s1");
  busy.unlock();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["accept"], true);
}

// A backlog goes out oldest first in messages of at most 256 KiB; the next one follows the
// acknowledgement of the one before.
TEST(ServerConnection, AuditBacklogsGoOutInBoundedBatchesInOrder) {
  Agent a;
  // Two such events come to a little over 200 KiB and fit in 256 KiB; a third would make about 300
  // KiB.
  const std::string big(100 * 1024, 'x');
  for (int i = 0; i < 3; ++i)
    telemetry::record_audit_event(a.audit(), "transfer", json{{"n", i}, {"note", big}});
  auto pending = telemetry::pending_audit_events(a.audit());
  ASSERT_EQ(pending.size(), 3u);
  a.start();
  auto first = a.server().wait_type("audit");
  ASSERT_TRUE(first);
  auto events = a.message(*first)["events"];
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["nonce"], pending[0].nonce);
  EXPECT_EQ(events[1]["nonce"], pending[1].nonce);
  // start() does not move the mark, so it is set here to keep sync() from searching the first
  // upload.
  a.mark_ = *first + 1;
  a.server().send(json{{"type", "audit_ack"}, {"nonces", {pending[0].nonce, pending[1].nonce}}});
  ASSERT_TRUE(eventually([&] { return telemetry::pending_audit_events(a.audit()).size() == 1; }));
  auto from = a.sync();
  a.clock().advance(2s);
  auto next = a.server().wait_type("audit", from);
  ASSERT_TRUE(next);
  events = a.message(*next)["events"];
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["nonce"], pending[2].nonce);
}

// Status reports: the full one at once and then every 300 s; while the host pages were watched
// within 60 s, each 30 s tick refreshes the disks and asks for the saved devices; a changed watch
// list brings the full report forward to the next tick.
TEST(ServerConnection, StatusReportsFollowTheirAgeTheWatchedPagesAndTheWatchLists) {
  const std::vector<protocol::DiskUsage> disks{{"/", 100, 40}};
  Agent a(
      [](state::AgentConfig& c) {
        c.saved_devices = {{"Till", "1234567890"}};
      },
      [&](context::DeviceServices& d) { d.fixed_disks = [disks] { return disks; }; });
  auto from = a.start_registered();
  // Nine ticks make 270 s, still short of 300 s; the tenth, after the checks, reaches it.
  for (int tick = 1; tick < 10; ++tick) {
    a.clock().advance(30s);
    // Lets the loop handle this tick before the clock moves on to the next.
    a.sync();
  }
  EXPECT_TRUE(messages_of(a, "status", from).empty()) << "no full report before 300 s";
  EXPECT_TRUE(messages_of(a, "lookup_devices", from).empty()) << "nor lookups unwatched";
  a.clock().advance(30s);
  ASSERT_TRUE(a.server().wait_type("status", from)) << "at 300 s";

  from = a.sync();
  // Emptied, so that finding the disks again proves a refresh.
  a.state().set_disk_usage({});
  // Starts the 60 s window: the tick at 30 s falls inside, the one at 60 s is already outside.
  a.state().touch_ui_seen();
  a.clock().advance(30s);
  auto lookup = a.server().wait_type("lookup_devices", from);
  ASSERT_TRUE(lookup);
  EXPECT_EQ(a.message(*lookup), (json{{"type", "lookup_devices"}, {"codes", {"1234567890"}}}));
  EXPECT_EQ(a.state().status_snapshot().disks, disks) << "refreshed while watched";
  a.clock().advance(30s);  // 60 s after the pages were seen: no longer watched
  a.sync();
  EXPECT_EQ(messages_of(a, "lookup_devices", from).size(), 1u);
  EXPECT_TRUE(messages_of(a, "status", from).empty());

  auto settings = a.state().settings_snapshot();
  // The last full report is 60 s old here and 90 s old at the next tick, so age cannot be what
  // brings the report.
  settings.watch_programs = {{"Till", "till", std::nullopt}};
  ASSERT_TRUE(a.state().update_settings(settings));
  from = a.sync();
  a.clock().advance(30s);
  EXPECT_TRUE(a.server().wait_type("status", from)) << "the full report after the change";
}

// Device lookups: at once on a change of the saved devices, then at most one per 10.5 s; a
// change within that time is asked for when it has passed.
TEST(ServerConnection, DeviceLookupsAreThrottledToOnePerTenAndAHalfSeconds) {
  Agent a([](state::AgentConfig& c) { c.saved_devices = {{"Till", "1234567890"}}; });
  auto from = a.start_registered();
  a.ctx().signals->devices_changed.notify();
  ASSERT_TRUE(a.server().wait_type("lookup_devices", from));
  from = a.sync();
  a.ctx().signals->devices_changed.notify();
  // Makes sure the loop has seen the change before time moves, so the request is held back and not
  // merely late.
  a.sync();
  a.clock().advance(10s);
  a.sync();
  EXPECT_TRUE(messages_of(a, "lookup_devices", from).empty()) << "held back";
  // 10 s and 0.5 s make the full 10.5 s. The 30 s tick is still far off, so it cannot be the
  // source of this lookup.
  a.clock().advance(500ms);
  EXPECT_TRUE(a.server().wait_type("lookup_devices", from)) << "sent once 10.5 s passed";
}

// While connected, the login-screen agent's marker is looked for once a second; when it appears
// the connection ends in an orderly way. The first look and the first status report are both due
// at once and taken in either order, so the marker appears only after the first look.
TEST(ServerConnection, ALoginScreenAgentTakesOverWithinASecond) {
  Agent a;
  // Atomic, because the probe reads it on one of the agent's threads while the test sets it.
  std::atomic<bool> marker = false;
  velmora::testing::EventLog<bool> looks;
  a.ctx().console.console_agent_marker_exists = [&](std::string_view) {
    const bool seen = marker.load();
    looks.push(seen);
    return seen;
  };
  a.start_registered();
  auto run = *a.running();
  ASSERT_TRUE(looks.wait_for_count(1, 20s));
  marker = true;
  // 999 ms is one short of the second look; the extra 1 ms below makes it due.
  a.clock().advance(999ms);
  a.sync();
  EXPECT_NE(run.wait_for(0s), std::future_status::ready) << "not before the second is up";
  a.clock().advance(1ms);
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(run.get());
  // marker and looks are destroyed before the agent, so the probe that refers to them is taken out
  // first.
  a.ctx().console.console_agent_marker_exists = {};
}

// While a login-screen agent serves the device the signalling task hands the sessions over,
// stays away from the server and looks again every second; then it connects again.
TEST(SignalTask, StepsAsideWhileTheLoginScreenAgentServes) {
  Agent a;
  auto control = context::make_control_queue();
  // A session that can take the hand-over, so the 800 ms wait takes place.
  a.state().register_session("s1", "127.0.0.1", std::nullopt, std::nullopt, control.send);
  std::atomic<int> probes = 0;
  std::atomic<std::size_t> connections_meanwhile = 0;
  std::mutex mu;
  std::vector<protocol::ConnectionStatus> seen;
  a.ctx().console.console_agent_marker_exists = [&](std::string_view) {
    // Looks 1 to 3 find the marker and the fourth does not, which lets the task go on to connect.
    if (++probes > 3) return false;  // the marker is there for three looks
    connections_meanwhile = a.server().connections();
    std::lock_guard lock(mu);
    // The status as it was at this look; the first may come before the login-screen text is set,
    // so the checks read the second.
    seen.push_back(a.link_status());
    return true;
  };
  a.start_signal_task();
  ASSERT_TRUE(a.server().wait_type("register"));
  // Zero at the last look that found the marker: no connection had been made by then.
  EXPECT_EQ(connections_meanwhile.load(), 0u);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].state, protocol::ConnectionState::Connecting);
    EXPECT_EQ(seen[1].detail, login_screen_detail());
  }
  auto sleeps = a.clock().sleeps();
  // Later sleeps may follow, so just the first four are compared: 800 ms for the hand-over, then 1
  // s after each look that found the marker.
  ASSERT_GE(sleeps.size(), 4u);
  EXPECT_EQ(std::vector(sleeps.begin(), sleeps.begin() + 4),
            (std::vector<Clock::duration>{800ms, 1s, 1s, 1s}))
      << "the hand-over wait, then one look a second";
  auto command = control.receiver.try_recv();
  ASSERT_TRUE(command);
  EXPECT_TRUE(std::holds_alternative<state::host_command::Handover>(*command));
  EXPECT_TRUE(
      eventually([&] { return a.link_status().state == protocol::ConnectionState::Connected; }));
}

// The statuses of saved devices belong to one connection: they are gone once it has ended.
TEST(SignalTask, DeviceStatusesAreClearedWhenTheConnectionEnds) {
  Agent a([](state::AgentConfig& c) { c.saved_devices = {{"Till", "1234567890"}}; });
  a.start_signal_task();
  ASSERT_TRUE(a.server().wait_type("status"));
  a.server().send(json{{"type", "device_statuses"},
                       {"devices", {{{"code", "1234567890"}, {"known", true}, {"online", true}}}}});
  // Reads a new snapshot on each call, as eventually() needs; a saved device without an answer has
  // no status.
  auto status = [&] { return a.state().status_snapshot().saved_devices.at(0).status; };
  ASSERT_TRUE(eventually([&] { return status().has_value(); }));
  EXPECT_TRUE(status()->online);
  a.server().drop_connection();
  EXPECT_TRUE(eventually([&] { return !status().has_value(); }));
}

}  // namespace
}  // namespace velmora::signal_client

namespace velmora::signal_client {
namespace {

// Device jobs that take long (a program that ignores SIGTERM holds its job for seconds) hold up
// neither the loop nor its status report: with both system threads in program-control jobs and a
// full report due, a connect request is answered at once.
TEST(ServerConnection, LongDeviceJobsDoNotHoldUpTheLoop) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int entered = 0;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  // Declared before the agent, so both pools outlive the loop that uses them.
  runtime::asio::thread_pool system(2);
  runtime::asio::thread_pool report(1);
  Agent a({}, [gate](context::DeviceServices& d) {
    d.control_program = [gate](const context::ProgramControlRequest&) {
      std::unique_lock lock(gate->mu);
      ++gate->entered;
      gate->cv.notify_all();
      // Holds the pool's thread for the whole test, like a program that does not stop.
      gate->cv.wait(lock, [&] { return gate->open; });
      return context::ProgramControlOutcome{"ok", std::nullopt};
    };
  });
  // Declared after the agent and so destroyed before it, also when an ASSERT returns early. Were
  // the gate still shut, the pool's destructor would wait for the jobs without end.
  struct Release {
    std::shared_ptr<Gate> gate;
    ~Release() {
      std::lock_guard lock(gate->mu);
      gate->open = true;
      gate->cv.notify_all();
    }
  } release{gate};
  a.ctx().system_pool = &system;
  // A thread apart from the device jobs, so the status report can run while both system threads
  // are held.
  a.ctx().report_pool = &report;
  a.start_registered();
  for (const char* id : {"j1", "j2"})
    a.server().send(json{{"type", "program_control"},
                         {"request_id", id},
                         {"index", 0},
                         {"label", "POS"},
                         {"action", "stop"}});
  {
    std::unique_lock lock(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lock, 20s, [&] { return gate->entered == 2; }));
  }
  a.clock().advance(300s);  // a full status report is due
  // Real time, not the manual clock: the question is whether the answer is held up.
  const auto asked = std::chrono::steady_clock::now();
  a.server().send(connect_request("s-busy"));
  auto reply = reply_for(a, "s-busy");
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["accept"], true);
  EXPECT_LT(took, 200ms);
  // Searched from mark_, so the report made at registration does not count.
  EXPECT_TRUE(a.server().wait_type("status", a.mark_)) << "the report does not wait for the jobs";
}

}  // namespace
}  // namespace velmora::signal_client

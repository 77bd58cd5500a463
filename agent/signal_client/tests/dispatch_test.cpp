/*
 * Feeds server texts straight into a ServerDispatch, without a network or a running loop, and
 * checks what comes out in three places: the outgoing queue, the texts written directly to the
 * link, and the payload kinds taken by the sessions it started. The fixture builds a real agent
 * state around it, with a manual clock and files in a temporary directory. The test's thread runs
 * the io context inside take(), so the checks after a take() see the replies and payloads of that
 * message.
 */
#include "agent/signal_client/dispatch.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "agent/signal_client/session_task.hpp"
#include "agent/testing/identity.hpp"
#include "platform/testing/files.hpp"

namespace velmora::signal_client {
namespace {

using json = nlohmann::json;
namespace asio = runtime::asio;

// Keeps what the dispatch writes itself.
class RecordingLink final : public TextLink {
 public:
  runtime::Task<Status> write_text(std::string text) override {
    // Parsed on arrival, so a text that is not JSON throws out of the coroutine instead of being
    // recorded.
    written.push_back(json::parse(text));
    co_return Status{};
  }
  runtime::Task<Result<std::optional<std::string>>> read_text() override {
    co_return std::optional<std::string>{};
  }
  runtime::Task<void> close() override { co_return; }

  std::vector<json> written;
};

// The payload kinds ("sdp", "ice", "grant", "bye") each started session took, by session id.
struct Sessions {
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> payloads;
};

// A dispatch on its own: the test's thread runs its io context, one message at a time.
class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() {
    auto signals = std::make_shared<context::AgentSignals>();
    state::StateServices s;
    signals->wire(s);
    s.clock = clock_;
    s.record_audit = context::audit_recorder(pool_, audit_);
    auto config = agent_testing::identity_config();
    EXPECT_TRUE(state::save_config(dir_.path() / "agent.json", config));
    auto st = state::new_agent_state(std::move(config), dir_.path() / "agent.json",
                                     "wss://127.0.0.1:9/ws/agent", {}, std::nullopt, std::move(s));
    EXPECT_TRUE(st);
    ctx_->state = *st;
    ctx_->signals = signals;
    ctx_->audit = audit_;
    ctx_->devices = std::make_shared<context::DeviceServices>();
    ctx_->clock = clock_;
    ctx_->pool = pool_.get();
    ctx_->start_session = [log = sessions_](runtime::Executor ex, context::SessionTaskArgs args) {
      {
        std::lock_guard lock(log->mu);
        // The subscript alone creates the entry: a session that was started but took nothing has
        // an empty list.
        log->payloads[args.session_id];
      }
      SessionBody body = [log](context::SessionTaskArgs& a) -> runtime::Task<Status> {
        while (auto p = co_await a.inbox.recv()) {
          std::lock_guard lock(log->mu);
          static constexpr const char* kKinds[] = {"sdp", "ice", "grant", "bye"};
          // The names must stand in the order of the variant's alternatives: an offer has index 0
          // and is logged as "sdp".
          log->payloads[a.session_id].push_back(kKinds[p->value.index()]);
        }
        co_return Status{};
      };
      runtime::spawn_detached(
          ex,
          [args = std::move(args), body]() mutable { return session_task(std::move(args), body); },
          "test session");
    };
    // Built last, through the optional, because the dispatch is given a context whose state, audit
    // queue and session starter must already be in place.
    dispatch_.emplace(ctx_, link_, io_.get_executor(), io_.get_executor());
  }

  ~DispatchTest() override {
    dispatch_->finish();
    // Without the guard run() returns once no work is left; with it the call below would block for
    // good. The dispatch stays alive until the sessions have ended.
    work_.reset();
    io_.run();  // the sessions end
    dispatch_.reset();
    pool_->join();
  }

  // Hands one text to the dispatch and runs the io context until it is taken and the sessions
  // have taken what it gave them.
  DispatchOutcome take(const std::string& text) {
    // A DispatchOutcome is itself optional. The outer level being empty means the coroutine has
    // not finished; the inner one being empty means the connection goes on.
    std::optional<DispatchOutcome> outcome;
    asio::co_spawn(io_, dispatch_->on_text(text), [&](std::exception_ptr e, DispatchOutcome o) {
      EXPECT_FALSE(e);
      outcome = std::move(o);
    });
    // run_one() blocks until a handler is ready; the work guard keeps it from returning for lack
    // of work.
    while (!outcome)
      io_.run_one();
    io_.poll();
    return outcome.value_or(std::nullopt);
  }
  DispatchOutcome take(const json& message) { return take(message.dump()); }

  // The messages queued for the connection to write, oldest first.
  std::vector<json> queued() {
    std::vector<json> out;
    while (auto m = dispatch_->outgoing().try_recv())
      out.push_back(json::parse(m->to_json()));
    return out;
  }

  std::vector<std::string> payloads_of(const std::string& id) {
    std::lock_guard lock(sessions_->mu);
    auto it = sessions_->payloads.find(id);
    return it == sessions_->payloads.end() ? std::vector<std::string>{} : it->second;
  }

  // Members are destroyed in reverse order, so the directory outlives the pool and the audit queue
  // whose file lies in it.
  velmora::testing::TempDir dir_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::shared_ptr<asio::thread_pool> pool_ = std::make_shared<asio::thread_pool>(2);
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  telemetry::AuditQueue audit_ = telemetry::load_audit_queue(dir_.path() / "audit-queue.jsonl");
  std::shared_ptr<context::AgentContext> ctx_ = std::make_shared<context::AgentContext>();
  std::shared_ptr<Sessions> sessions_ = std::make_shared<Sessions>();
  std::shared_ptr<RecordingLink> link_ = std::make_shared<RecordingLink>();
  std::optional<ServerDispatch> dispatch_;
};

json connect_request(const std::string& id) {
  return {{"type", "connect_request"},
          {"session_id", id},
          {"source", "127.0.0.1"},
          {"ice_servers", json::array()}};
}

json sdp_signal(const std::string& id) {
  return {{"type", "signal"},
          {"session_id", id},
          {"payload", {{"kind", "sdp"}, {"sdp_type", "offer"}, {"sdp", "v=0\r\n"}}}};
}

TEST_F(DispatchTest, AcceptsAViewerAndHandsItsSignalsToItsSession) {
  EXPECT_EQ(take(connect_request("s1")), std::nullopt);
  auto replies = queued();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].value("type", ""), "connect_reply");
  EXPECT_EQ(replies[0].value("session_id", ""), "s1");
  EXPECT_EQ(replies[0].value("accept", false), true);
  ASSERT_TRUE(ctx_->state->session_snapshot("s1"));

  EXPECT_EQ(take(sdp_signal("s1")), std::nullopt);
  // A signal for an unknown session is dropped and does not end the connection.
  EXPECT_EQ(take(sdp_signal("nobody")), std::nullopt);
  EXPECT_EQ(payloads_of("s1"), std::vector<std::string>{"sdp"});
  EXPECT_TRUE(payloads_of("nobody").empty());
  EXPECT_TRUE(link_->written.empty());
}

TEST_F(DispatchTest, TellsWhichMessagesEndTheConnection) {
  struct Case {
    std::string text;
    bool ends;
    std::string error;  // in the error the connection ends with; empty: an orderly end or none
  };
  const std::vector<Case> cases = {
      {"not json", false, ""},
      {"", false, ""},
      {R"({"type":"no such type"})", false, ""},
      {R"({"type":"pong"})", false, ""},
      {R"({"type":"error","reason":"device unknown"})", true, "server error: device unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto outcome = take(c.text);
    // An outcome ends the connection; none lets it go on. Of these texts just the server's error
    // ends it, with its reason in the message.
    ASSERT_EQ(outcome.has_value(), c.ends);
    if (!outcome) continue;
    if (c.error.empty())
      EXPECT_TRUE(*outcome);
    else
      EXPECT_NE(std::string(outcome->error().what()).find(c.error), std::string::npos)
          << outcome->error().what();
  }
  EXPECT_TRUE(queued().empty());
}

TEST_F(DispatchTest, WritesTheOldestRepliesItselfWhileTheQueueIsFull) {
  const std::size_t extra = 3;
  // Refused requests are answered too, so the loop may go past the number of viewers the agent
  // admits.
  for (std::size_t i = 0; i < context::kServerLinkCapacity + extra; ++i)
    ASSERT_EQ(take(connect_request("s" + std::to_string(i))), std::nullopt);
  // Nobody reads the queue here, so from the first request beyond its capacity on, each new reply
  // pushes the oldest one out to the link. With a capacity C the link gets s0, s1 and s2 and the
  // queue keeps s3 to s(C+2).
  ASSERT_EQ(link_->written.size(), extra);
  for (std::size_t i = 0; i < extra; ++i)
    EXPECT_EQ(link_->written[i].value("session_id", ""), "s" + std::to_string(i));
  auto rest = queued();
  ASSERT_EQ(rest.size(), context::kServerLinkCapacity);
  EXPECT_EQ(rest.front().value("session_id", ""), "s" + std::to_string(extra));
}

}  // namespace
}  // namespace velmora::signal_client

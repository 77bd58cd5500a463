// The session tests' real parts: an agent that runs real sessions, in process or registered with
// the test signalling server, and an aiortc viewer speaking JSON lines on its pipes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "agent/session/session.hpp"
#include "agent/signal_client/session_task.hpp"
#include "agent/signal_client/signal_loop.hpp"
#include "agent/state/config.hpp"
#include "agent/testing/audits.hpp"
#include "agent/testing/identity.hpp"
#include "agent/testing/signing_key.hpp"
#include "agent/testing/test_pki.hpp"
#include "agent/testing/test_server.hpp"
#include "agent/tls/tls.hpp"
#include "base/clock.hpp"
#include "platform/testing/event_log.hpp"
#include "platform/testing/files.hpp"
#include "platform/testing/process.hpp"

namespace velmora::session::testing {

using namespace std::chrono_literals;
using json = nlohmann::json;

using velmora::testing::source_dir;
inline std::string peer_script(std::string_view name) {
  return source_dir() + "/agent/session/tests/peers/" + std::string(name);
}

// A child process: JSON lines in, JSON events out, every event kept; its end is the event
// {"ev": "exited"}.
class Peer {
 public:
  explicit Peer(std::vector<std::string> argv)
      : child_(
            std::move(argv),
            [this](std::string line) { events_.push(json::parse(line, nullptr, false)); },
            [this] {
              events_.push(json{{"ev", "exited"}});
            }) {}
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void send(const json& cmd) { child_.write(cmd.dump() + "\n"); }
  // The first event from index `from` on that matches; its index is stored in `at`.
  std::optional<json> wait(const std::function<bool(const json&)>& match, std::size_t from = 0,
                           std::chrono::seconds limit = 20s, std::size_t* at = nullptr) {
    std::optional<json> found;
    // Each event is shown to `match` once, so a counting matcher counts right.
    std::size_t next = from;
    events_.wait_for(limit, [&](const std::vector<json>& events) {
      for (; next < events.size(); ++next) {
        if (match(events[next])) {
          found = events[next];
          if (at) *at = next;
          return true;
        }
        if (events[next].value("ev", "") == "exited") return true;
      }
      return false;
    });
    return found;
  }
  std::optional<json> wait_event(std::string_view ev, std::size_t from = 0,
                                 std::chrono::seconds limit = 20s) {
    return wait([&](const json& j) { return j.value("ev", "") == ev; }, from, limit);
  }
  // The control messages received so far.
  std::vector<json> messages() {
    std::vector<json> out;
    for (const auto& e : events_.snapshot())
      if (e.value("ev", "") == "msg") out.push_back(e["msg"]);
    return out;
  }
  // Waits for the first control message of a type.
  std::optional<json> wait_msg(std::string_view type, std::chrono::seconds limit = 20s) {
    auto e = wait(
        [&](const json& j) {
          return j.value("ev", "") == "msg" && j["msg"].value("type", "") == type;
        },
        0, limit);
    if (!e) return std::nullopt;
    return (*e)["msg"];
  }
  std::size_t count() { return events_.size(); }

 private:
  velmora::testing::EventLog<json> events_;
  velmora::testing::PipedChild child_;  // last: its reader stops before the rest goes
};

// Hands the agent's answer or candidate (a signal's payload) to the viewer.
inline void relay_signal(const json& p, Peer& viewer) {
  if (p.value("kind", "") == "sdp")
    viewer.send({{"cmd", "answer"}, {"sdp", p["sdp"]}});
  else if (p.value("kind", "") == "ice")
    viewer.send({{"cmd", "cand"},
                 {"candidate", p["candidate"]},
                 {"sdp_mid", p.value("sdp_mid", json())},
                 {"sdp_mline_index", p.value("sdp_mline_index", json())}});
}

using agent_testing::Audits;

struct AgentOptions {
  std::function<void(state::AgentConfig&)> tune;
  Facilities facilities;
  state::StateFlags flags{.test_pattern = true};
  std::optional<std::filesystem::path> file_root;
  std::function<Status(bool)> lock_workstation;
  // Off: sessions run on the real clock (media timestamps then advance).
  bool manual_clock = true;
  // Null: the WebRTC stack's peer connections.
  PeerFactory peers;
  std::function<void()> sessions_gone;  // the state's hook for the last session's leaving
};

inline AgentOptions tuned(std::function<void(state::AgentConfig&)> tune) {
  AgentOptions o;
  o.tune = std::move(tune);
  return o;
}

// The starter of real sessions with `options`, as the program wires it.
inline context::SessionStarter real_sessions(std::shared_ptr<const SessionOptions> options) {
  return signal_client::session_starter(
      [options](context::SessionTaskArgs& a) { return run_session(a, options); });
}

// An agent whose sessions are the real ones, as the server sees it: the server's messages go in,
// and what the agent sent the server is read back as JSON. Its viewers get the agent's answers and
// candidates.
class AgentBase {
 public:
  AgentBase(const AgentBase&) = delete;
  AgentBase& operator=(const AgentBase&) = delete;
  virtual ~AgentBase() = default;

  // A message of the server's (the in-process agent takes "signal" only).
  virtual void push(const json& j) = 0;
  // Asks for a session and waits until the agent accepted it.
  virtual void request(const std::string& id) = 0;

  std::optional<std::size_t> wait_for(const std::function<bool(const json&)>& match,
                                      std::size_t from = 0) const {
    for (std::size_t seen = 0;;) {
      auto all = sent();
      for (std::size_t i = std::max(from, seen); i < all.size(); ++i)
        if (match(json::parse(all[i], nullptr, false))) return i;
      seen = all.size();
      if (!wait_sent(seen + 1)) return std::nullopt;
    }
  }
  std::optional<std::size_t> wait_type(std::string_view type, std::size_t from = 0) const {
    return wait_for([&](const json& j) { return j.value("type", "") == type; }, from);
  }
  // The index of the agent's "bye" for a session.
  std::optional<std::size_t> wait_bye(const std::string& id) const {
    return wait_for([&](const json& j) {
      return j.value("type", "") == "signal" && j.value("session_id", "") == id &&
             j["payload"].value("kind", "") == "bye";
    });
  }
  json message(std::size_t i) const { return json::parse(sent().at(i)); }
  std::vector<json> signals_of(const std::string& id) const {
    std::vector<json> out;
    for (const auto& t : sent()) {
      auto j = json::parse(t, nullptr, false);
      if (j.value("type", "") == "signal" && j.value("session_id", "") == id) out.push_back(j);
    }
    return out;
  }

  // Asks for a session and starts a viewer for it (`viewer`: its command line, the aiortc viewer
  // when empty): the offer is relayed, and the agent's answer and candidates reach the viewer.
  std::unique_ptr<Peer> connect(const std::string& id, bool send_offer = true,
                                std::vector<std::string> viewer_argv = {}) {
    request(id);
    if (viewer_argv.empty()) viewer_argv = {"/usr/bin/python3", peer_script("viewer.py")};
    auto viewer = std::make_unique<Peer>(std::move(viewer_argv));
    auto offer = viewer->wait_event("offer", 0, 60s);
    EXPECT_TRUE(offer);
    if (!offer) return viewer;
    offer_ = (*offer)["sdp"];
    {
      std::lock_guard g(mu_);
      viewers_[id] = viewer.get();
    }
    if (send_offer) push(offer_signal(id, offer_));
    return viewer;
  }
  static json connect_request(const std::string& id) {
    return {{"type", "connect_request"},
            {"session_id", id},
            {"source", "127.0.0.1"},
            {"ice_servers", json::array()},
            {"user", "kim"}};
  }
  static json offer_signal(const std::string& id, const std::string& sdp) {
    return {{"type", "signal"},
            {"session_id", id},
            {"payload", {{"kind", "sdp"}, {"sdp_type", "offer"}, {"sdp", sdp}}}};
  }
  void forget(const std::string& id) {
    std::lock_guard g(mu_);
    viewers_.erase(id);
  }
  const std::string& last_offer() const { return offer_; }

  state::AgentState& state() { return *state_; }
  ManualClock& clock() { return *clock_; }
  Audits& audits() { return *audits_; }
  const agent_testing::SigningKey& key() const { return key_; }
  const agent_testing::TestPki& pki() const { return pki_; }

 protected:
  AgentBase() = default;

  // Makes the state, for the server at `server_url`, and the sessions' options; starts the io
  // thread.
  void set_up(AgentOptions& o, const std::string& server_url) {
    state::StateServices s;
    s.record_audit = Audits::recorder(audits_);
    s.lock_workstation = o.lock_workstation;
    s.sessions_gone = o.sessions_gone;
    state::AgentConfig config = agent_testing::identity_config();
    if (o.tune) o.tune(config);
    EXPECT_TRUE(state::save_config(dir_.path() / "agent.json", config));
    auto st = state::new_agent_state(std::move(config), dir_.path() / "agent.json", server_url,
                                     o.flags, o.file_root, std::move(s));
    EXPECT_TRUE(st);
    if (st) state_ = *st;
    auto options = std::make_shared<SessionOptions>();
    options->facilities = std::move(o.facilities);
    if (o.manual_clock) options->clock = clock_;
    options->peers = std::move(o.peers);
    options->pool = &pool_;
    options->host_addresses = {*sorrel::IpAddress::parse("127.0.0.1")};
    options_ = options;
    thread_ = std::thread([this] { io_.run(); });
  }
  // Relays the agent's answers and candidates to the viewers from now on.
  void start_relay() {
    forwarder_ = std::thread([this] { forward(); });
  }
  // Stops the relay; then `before_stop` (sessions may still run), then the io thread and the pool.
  void tear_down(const std::function<void()>& before_stop) {
    stop_ = true;
    if (forwarder_.joinable()) forwarder_.join();
    before_stop();
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
    pool_.join();
  }

  // Every message the agent sent the server, in order.
  virtual std::vector<std::string> sent() const = 0;
  // Waits until the agent sent at least `n` messages; false at the safety cap.
  virtual bool wait_sent(std::size_t n) const = 0;

  agent_testing::SigningKey key_ = agent_testing::SigningKey::make();
  agent_testing::TestPki pki_ = agent_testing::TestPki::make();
  velmora::testing::TempDir dir_{"velmora-session"};
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      io_.get_executor()};
  boost::asio::thread_pool pool_{4};
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<Audits> audits_ = std::make_shared<Audits>();
  std::shared_ptr<state::AgentState> state_;
  std::shared_ptr<const SessionOptions> options_;

 private:
  void forward() {
    std::size_t next = 0;
    while (!stop_) {
      auto all = sent();
      for (; next < all.size(); ++next) {
        auto j = json::parse(all[next], nullptr, false);
        if (j.value("type", "") != "signal") continue;
        std::lock_guard g(mu_);
        auto it = viewers_.find(j.value("session_id", ""));
        if (it == viewers_.end()) continue;
        relay_signal(j["payload"], *it->second);
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  std::thread thread_;
  std::thread forwarder_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<std::string, Peer*> viewers_;
  std::string offer_;
};

// The agent's sessions in process: each accepted session gets the arguments the signalling
// connection would give it, made of channels the rig holds (the server link it reads, the inbox,
// the control queue, the ended queue), and runs as the program runs it; no server, no TLS.
class Agent : public AgentBase {
 public:
  // The server address the state is made for; nothing listens there.
  static constexpr std::string_view kServerUrl = "wss://signal.invalid/ws/agent";

  explicit Agent(AgentOptions o = {}) {
    set_up(o, std::string(kServerUrl));
    EXPECT_TRUE(state_->pin_server_key(key_.public_b64(), std::string(kServerUrl)));
    starter_ = real_sessions(options_);
    on_io([this]() -> runtime::Task<void> {
      runtime::spawn_detached(io_.get_executor(), read_link(), "test server link");
      runtime::spawn_detached(io_.get_executor(), read_ended(), "test ended sessions");
      co_return;
    });
    start_relay();
  }
  ~Agent() override {
    tear_down([this] {
      // Closed inboxes end the sessions, as when the signalling connection goes.
      on_io([this]() -> runtime::Task<void> {
        inboxes_.clear();
        co_return;
      });
      ended_log_.wait_for(20s, [this](const std::vector<context::EndedSession>& e) {
        return e.size() >= started_;
      });
      on_io([this]() -> runtime::Task<void> {
        link_.receiver.close();
        ended_.receiver.close();
        co_return;
      });
    });
  }

  void push(const json& j) override {
    auto m = protocol::ServerToAgent::deserialize(j.dump());
    ASSERT_TRUE(m) << j.dump();
    auto* sig = std::get_if<protocol::ServerToAgent::Signal>(&m->value);
    ASSERT_TRUE(sig) << "the in-process agent takes signals only: " << j.dump();
    on_io([this, sig = *sig]() -> runtime::Task<void> {
      auto it = inboxes_.find(sig.session_id);
      if (it == inboxes_.end()) co_return;
      auto tx = it->second.tx;
      co_await tx.send(sig.payload);
    });
  }
  void request(const std::string& id) override {
    auto m = protocol::ServerToAgent::deserialize(connect_request(id).dump());
    ASSERT_TRUE(m);
    on_io([this, req = std::get<protocol::ServerToAgent::ConnectRequest>(
                     m->value)]() mutable -> runtime::Task<void> {
      accept(std::move(req));
      co_return;
    });
  }

 protected:
  std::vector<std::string> sent() const override { return sent_.snapshot(); }
  bool wait_sent(std::size_t n) const override { return sent_.wait_for_count(n, 10s); }

 private:
  struct Inbox {
    context::InboxSender tx;
    std::uint64_t generation = 0;
  };

  // Runs `make()`'s task on the io thread and waits for its end.
  template <class F>
  void on_io(F make) {
    auto done = boost::asio::co_spawn(io_, std::move(make), boost::asio::use_future);
    done.get();
  }

  // What the signalling connection does for an accepted viewer: the registry entry, the inbox
  // (one there under this id is replaced and thereby closed) and the session's start.
  void accept(protocol::ServerToAgent::ConnectRequest req) {
    runtime::Channel<protocol::SignalPayload> inbox(context::kSessionInboxCapacity);
    auto control = context::make_control_queue();
    const auto generation = state_->register_session(req.session_id, req.source, req.user,
                                                     req.viewer_name, control.send);
    inboxes_[req.session_id] = Inbox{std::move(inbox.sender), generation};
    context::SessionTaskArgs args{.session_id = req.session_id,
                                  .generation = generation,
                                  .source = req.source,
                                  .ice_servers = std::move(req.ice_servers),
                                  .state = state_,
                                  .link = link_.sender,
                                  .ended = ended_.sender,
                                  .control = std::move(control.receiver),
                                  .inbox = std::move(inbox.receiver)};
    ++started_;
    starter_(boost::asio::make_strand(io_), std::move(args));
  }
  runtime::Task<void> read_link() {
    while (auto m = co_await link_.receiver.recv())
      sent_.push(m->to_json());
  }
  runtime::Task<void> read_ended() {
    while (auto e = co_await ended_.receiver.recv()) {
      auto it = inboxes_.find(e->id);
      if (it != inboxes_.end() && it->second.generation == e->generation) inboxes_.erase(it);
      ended_log_.push(*e);
    }
  }

  context::SessionStarter starter_;
  runtime::Channel<protocol::AgentToServer> link_{context::kServerLinkCapacity};
  runtime::Channel<context::EndedSession> ended_{context::kEndedSessionCapacity};
  std::map<std::string, Inbox> inboxes_;  // the io thread's
  std::size_t started_ = 0;               // the io thread's, read once it stopped starting
  mutable velmora::testing::EventLog<std::string> sent_;
  velmora::testing::EventLog<context::EndedSession> ended_log_;
};

// A registered agent over the test signalling server (TLS, registration, the signalling loop):
// for the paths that run end to end.
class ServerAgent : public AgentBase {
 public:
  explicit ServerAgent(AgentOptions o = {})
      : server_(agent_testing::TestSignalServer::Options{
            .tls = pki_,
            .registration = {
                {}, agent_testing::TestSignalServer::registered(key_.public_b64()), {}}}) {
    set_up(o, server_.url());
    auto ctx = std::make_shared<context::AgentContext>();
    ctx->state = state_;
    ctx->signals = std::make_shared<context::AgentSignals>();
    ctx->devices = std::make_shared<context::DeviceServices>();
    ctx->clock = real_clock();
    ctx->pool = &pool_;
    ctx->start_session = real_sessions(options_);
    ctx_ = ctx;
    state::Connection c{server_.url(), "", false};
    auto tls = tls::build_tls_config(pki_.ca_pem);
    EXPECT_TRUE(tls);
    boost::asio::co_spawn(io_, signal_client::signal_loop(c, std::nullopt, ctx_, *tls),
                          boost::asio::detached);
    EXPECT_TRUE(wait_type("status"));
    start_relay();
  }
  ~ServerAgent() override {
    tear_down([this] {
      ctx_->signals->reconnect.notify();
      std::this_thread::sleep_for(100ms);
    });
  }

  void push(const json& j) override {
    for (int i = 0; i < 5000; ++i) {
      if (server_.push(j.dump())) return;
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "cannot push " << j.dump();
  }
  void request(const std::string& id) override {
    push(connect_request(id));
    EXPECT_TRUE(wait_for([&](const json& j) {
      return j.value("type", "") == "connect_reply" && j.value("session_id", "") == id;
    }));
  }

 protected:
  std::vector<std::string> sent() const override { return server_.received(); }
  bool wait_sent(std::size_t n) const override { return server_.wait_received(n).size() >= n; }

 private:
  agent_testing::TestSignalServer server_;
  std::shared_ptr<context::AgentContext> ctx_;
};

// The types of the control messages, in order.
inline std::vector<std::string> types(const std::vector<json>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs)
    out.push_back(m.value("type", ""));
  return out;
}

using velmora::testing::eventually;

// The aiortc viewer's command line with further arguments.
inline std::vector<std::string> viewer_with(std::vector<std::string> args) {
  std::vector<std::string> argv{"/usr/bin/python3", peer_script("viewer.py")};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Answers viewer `v`'s challenge with the current one-time password and waits for the admission;
// the step that did not come, or empty once the session shows as connected.
inline std::string admission(AgentBase& agent, const std::string& id, Peer& v) {
  if (!v.wait_msg("auth_challenge")) return "no auth_challenge";
  v.send({{"cmd", "proof"}, {"secret", agent.state().current_otp()}});
  if (!v.wait_msg("cursor_shape")) return "no cursor_shape after the proof";
  if (!eventually([&] {
        auto s = agent.state().session_snapshot(id);
        return s && s->status == state::SessionStatus::Connected;
      }))
    return "the session did not show as connected";
  return {};
}

// Admits a viewer with the current one-time password and waits for the admission messages.
inline std::unique_ptr<Peer> admit(AgentBase& agent, const std::string& id,
                                   std::vector<std::string> viewer = {}) {
  auto v = agent.connect(id, true, std::move(viewer));
  EXPECT_EQ(admission(agent, id, *v), "") << id;
  return v;
}

inline void send(Peer& v, const json& msg) {
  v.send({{"cmd", "send"}, {"msg", msg}});
}

// A ping answered: everything the viewer sent before it has been handled.
inline void sync(Peer& v, std::uint64_t t) {
  send(v, {{"type", "ping"}, {"t", t}});
  EXPECT_TRUE(v.wait([&](const json& e) {
    return e.value("ev", "") == "msg" && e["msg"].value("type", "") == "pong" && e["msg"]["t"] == t;
  }));
}

inline std::vector<json> of_type(Peer& v, std::string_view type) {
  std::vector<json> out;
  for (auto& m : v.messages())
    if (m.value("type", "") == type) out.push_back(m);
  return out;
}

inline std::string hex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}
inline std::string unhex(const std::string& h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}
// The JSON replies on the file channel so far.
inline std::vector<json> file_replies(Peer& v) {
  std::vector<json> out;
  auto n = v.count();
  for (std::size_t i = 0; i < n; ++i) {
    auto e = v.wait([](const json&) { return true; }, i, 1s);
    if (e && e->value("ev", "") == "file") {
      auto bytes = unhex((*e)["hex"]);
      if (!bytes.empty() && bytes[0] == 1) out.push_back(json::parse(bytes.substr(1)));
    }
  }
  return out;
}

}  // namespace velmora::session::testing

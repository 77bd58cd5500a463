// The state's wake-up signals, hooks and queues on the runtime's own primitives.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "agent/context/agent_context.hpp"
#include "agent/context/queues.hpp"
#include "agent/device/programs.hpp"
#include "agent/state/agent_state.hpp"
#include "agent/telemetry/audit.hpp"
#include "agent/telemetry/logcollect.hpp"
#include "platform/testing/files.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"

namespace velmora::state {
namespace {

// The returned function keeps its own copy of the sender, so the queue stays open as long as the
// registry entry holds the function. A refused command comes back as false at once.
ControlSend control_of(runtime::Sender<HostCommand> sender) {
  return [sender](HostCommand c) mutable { return sender.try_send(std::move(c)).has_value(); };
}

// A state on a fresh agent.json in `dir`.
std::shared_ptr<AgentState> make_state(const velmora::testing::TempDir& dir,
                                       StateServices services = {}) {
  // The same configuration is saved and handed to the state, so the file and the memory agree from
  // the start.
  auto config = new_config();
  EXPECT_TRUE(config);
  auto path = dir.path() / "agent.json";
  EXPECT_TRUE(save_config(path, *config));
  auto state =
      new_agent_state(*config, path, "wss://a/ws/agent", {}, std::nullopt, std::move(services));
  EXPECT_TRUE(state) << state.error().full();
  // A failure gives null, which is why the tests check the pointer before they use it.
  return state ? *state : nullptr;
}

TEST(RuntimeWiring, WakeSignalsKeepOnePermit) {
  auto ui = std::make_shared<runtime::Notify>();
  auto reconnect = std::make_shared<runtime::Notify>();
  velmora::testing::TempDir dir("velmora-link");
  StateServices services;
  services.notify_ui_changed = [ui] { ui->notify(); };
  services.notify_reconnect = [reconnect] { reconnect->notify(); };
  auto state = make_state(dir, services);
  ASSERT_TRUE(state);
  auto& s = *state;

  // The flag goes on and off again with nobody taking the wake-up in between, so the second
  // notification meets one already pending.
  s.set_notice_collapsed(true);
  s.set_notice_collapsed(false);
  EXPECT_TRUE(ui->try_take());
  EXPECT_FALSE(ui->try_take());  // two notifications, one wake-up

  // Differs from the address make_state used, so the state has a reason to ask for a reconnect.
  ASSERT_TRUE(s.set_connection("wss://b/ws/agent", std::nullopt));
  EXPECT_TRUE(reconnect->try_take());
}

// The state may outlive the context that made its hooks: the hooks keep what they call.
TEST(RuntimeWiring, HooksOutliveTheirMakers) {
  velmora::testing::TempDir dir("velmora-link");
  auto audit = telemetry::load_audit_queue(dir.path() / "audit-queue.jsonl");
  StateServices services;
  // Watches the signals without owning them, so it shows whether the hooks alone keep them alive.
  std::weak_ptr<context::AgentSignals> signals_alive;
  {
    // The local owner ends with this block, and the pool never has a named one. After it, both
    // live only through the hooks in services.
    auto signals = std::make_shared<context::AgentSignals>();
    signals_alive = signals;
    signals->wire(services);
    services.record_audit =
        context::audit_recorder(std::make_shared<boost::asio::thread_pool>(1), audit);
  }
  // The services are moved, not copied: a copy left here would keep the signals alive and break
  // the last check.
  auto state = make_state(dir, std::move(services));
  ASSERT_TRUE(state);
  ASSERT_FALSE(signals_alive.expired()) << "the hooks hold the signals";
  auto& s = *state;
  ASSERT_TRUE(s.set_connection("wss://b/ws/agent", std::nullopt));  // notifies reconnect
  EXPECT_TRUE(signals_alive.lock()->reconnect.try_take());
  s.record_audit("login", nlohmann::json::object());
  bool stored = false;
  // The event is stored on the pool's thread, so the test polls: at most 2000 waits of 5 ms, about
  // ten seconds, ending as soon as the event appears.
  for (int i = 0; i < 2000 && !stored; ++i) {
    stored = telemetry::pending_audit_events(audit).size() == 1;
    if (!stored) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(stored) << "the pool the recorder holds stores the event";
  // Destroying the state destroys its hooks, and with them the last references to the signals.
  state.reset();
  EXPECT_TRUE(signals_alive.expired()) << "and let go with the state";
}

TEST(RuntimeWiring, ControlQueueOfSixteenClosesWithItsEntry) {
  velmora::testing::TempDir dir("velmora-link");
  auto s = make_state(dir);
  ASSERT_TRUE(s);
  runtime::Channel<HostCommand> first(kControlQueueCapacity);
  auto g = s->register_session("a", "src", std::nullopt, std::nullopt, control_of(first.sender));
  first.sender = {};  // the entry holds the only sending end
  for (std::size_t i = 0; i < kControlQueueCapacity; ++i)
    ASSERT_TRUE(s->signal_session("a", host_command::Accept{}));
  // The queue is full, so one more command is refused, and the caller gets the same answer as for
  // a session that does not exist.
  EXPECT_EQ(s->signal_session("a", host_command::Reject{}).error().what(), "not_found");
  EXPECT_TRUE(std::holds_alternative<host_command::Accept>(first.receiver.try_recv().value()));

  runtime::Channel<HostCommand> second(kControlQueueCapacity);
  // Registering the same id again replaces the entry. That drops the old function and with it the
  // last sender of the first queue.
  auto g2 = s->register_session("a", "src", std::nullopt, std::nullopt, control_of(second.sender));
  second.sender = {};
  // Counts from 1 because one command was already taken above. Those still queued are delivered
  // first, and only then does the receiver report Closed.
  for (std::size_t i = 1; i < kControlQueueCapacity; ++i)
    ASSERT_TRUE(first.receiver.try_recv());
  EXPECT_EQ(first.receiver.try_recv().error(), runtime::RecvError::Closed);

  s->unregister_session("a", g);  // the replaced session's late end leaves the new entry alone
  ASSERT_TRUE(s->signal_session("a", host_command::Disconnect{}));
  EXPECT_TRUE(std::holds_alternative<host_command::Disconnect>(second.receiver.try_recv().value()));
  // This generation is the entry's own, so the entry goes and its queue closes.
  s->unregister_session("a", g2);
  EXPECT_EQ(second.receiver.try_recv().error(), runtime::RecvError::Closed);
}

TEST(RuntimeWiring, ServerLinkQueue) {
  velmora::testing::TempDir dir("velmora-link");
  auto s = make_state(dir);
  ASSERT_TRUE(s);
  protocol::AgentToServer ping{protocol::AgentToServer::Ping{}};
  EXPECT_EQ(s->send_to_server(ping).error().what(), "offline");
  // The connection's own outgoing queue.
  runtime::Channel<protocol::AgentToServer> link(context::kServerLinkCapacity);
  // The hook gets a copy of the sender and the channel keeps the original, so the refusals below
  // come from a full queue or an absent link, not from a closed queue.
  s->set_server_link(context::offer_to(link.sender));
  for (std::size_t i = 0; i < context::kServerLinkCapacity; ++i)
    ASSERT_TRUE(s->send_to_server(ping));
  // The 64 messages above fill the queue; the next is refused and reported just like a missing
  // connection.
  EXPECT_EQ(s->send_to_server(ping).error().what(), "offline");  // full
  ASSERT_TRUE(link.receiver.try_recv());
  EXPECT_TRUE(s->send_to_server(ping)) << "room again once one was taken";
  s->set_server_link(std::nullopt);
  EXPECT_EQ(s->send_to_server(ping).error().what(), "offline");
}

// The settings check with the device services' rules, wired as the agent's start wires them.
TEST(RuntimeWiring, SettingsCheckUsesTheServicesRules) {
  StateServices rules;
  rules.validate_watch_programs = [](const std::vector<WatchProgram>& w) {
    return device::validate_watch_programs(w);
  };
  rules.validate_log_files = [](const std::vector<LogFile>& l) {
    return telemetry::validate_log_files(l);
  };
  struct Case {
    Settings settings;
    const char* error;
  };
  Settings watch, logs;
  // One default-made entry has an empty process name, which is what the rule rejects; the log file
  // below lacks its label in the same way.
  watch.watch_programs.resize(1);
  logs.log_files.resize(1);
  const Case cases[] = {
      {watch, "watched program needs a process name"},
      {logs, "log file label is empty"},
  };
  for (const auto& c : cases) {
    auto r = validate_settings(c.settings, false, rules);
    // Success is turned into text as well, so a wrongly accepted setting shows up as a mismatch
    // instead of reading an error that is not there.
    EXPECT_EQ(r ? std::string("accepted") : r.error().what(), c.error);
  }
}

}  // namespace
}  // namespace velmora::state

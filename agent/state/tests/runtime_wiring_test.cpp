// The state's wake-up signals and control queues on the runtime's own primitives.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "agent/link/agent_context.hpp"
#include "agent/link/link.hpp"
#include "agent/runtime/channel.hpp"
#include "agent/runtime/notify.hpp"
#include "agent/services/audit.hpp"
#include "agent/state/agent_state.hpp"
#include "agent/state/tests/state_fixture.hpp"

namespace velmora::state {
namespace {

ControlSend control_of(runtime::Sender<HostCommand> sender) {
  return [sender](HostCommand c) mutable { return sender.try_send(std::move(c)).has_value(); };
}

TEST(RuntimeWiring, WakeSignalsKeepOnePermit) {
  auto ui = std::make_shared<runtime::Notify>();
  auto reconnect = std::make_shared<runtime::Notify>();
  testing::TempDir dir;
  StateServices services;
  services.notify_ui_changed = [ui] { ui->notify(); };
  services.notify_reconnect = [reconnect] { reconnect->notify(); };
  auto path = dir.path() / "agent.json";
  auto state = new_agent_state(testing::fixture_config(), path, "wss://a/ws/agent", {},
                               std::nullopt, services);
  ASSERT_TRUE(state);
  auto& s = **state;

  s.set_notice_collapsed(true);
  s.set_notice_collapsed(false);
  EXPECT_TRUE(ui->try_take());
  EXPECT_FALSE(ui->try_take());  // two notifications, one wake-up

  ASSERT_TRUE(s.set_connection("wss://b/ws/agent", std::nullopt));
  EXPECT_TRUE(reconnect->try_take());
}

// The state may outlive the context that made its hooks: the hooks keep what they call.
TEST(RuntimeWiring, HooksOutliveTheirMakers) {
  testing::TempDir dir;
  auto audit = services::load_audit_queue(dir.path() / "audit-queue.jsonl");
  StateServices services;
  std::weak_ptr<runtime::AgentSignals> signals_alive;
  {
    auto signals = std::make_shared<runtime::AgentSignals>();
    signals_alive = signals;
    signals->wire(services);
    services.record_audit =
        runtime::audit_recorder(std::make_shared<boost::asio::thread_pool>(1), audit);
  }
  auto state = new_agent_state(testing::fixture_config(), dir.path() / "agent.json",
                               "wss://a/ws/agent", {}, std::nullopt, std::move(services));
  ASSERT_TRUE(state);
  ASSERT_FALSE(signals_alive.expired()) << "the hooks hold the signals";
  auto& s = **state;
  ASSERT_TRUE(s.set_connection("wss://b/ws/agent", std::nullopt));  // notifies reconnect
  EXPECT_TRUE(signals_alive.lock()->reconnect.try_take());
  s.record_audit("login", nlohmann::json::object());
  bool stored = false;
  for (int i = 0; i < 2000 && !stored; ++i) {
    stored = services::pending_audit_events(audit).size() == 1;
    if (!stored) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(stored) << "the pool the recorder holds stores the event";
  state->reset();
  EXPECT_TRUE(signals_alive.expired()) << "and let go with the state";
}

TEST(RuntimeWiring, ControlQueueOfSixteenClosesWithItsEntry) {
  testing::StateFixture f;
  auto s = f.make();
  runtime::Channel<HostCommand> first(kControlQueueCapacity);
  auto g = s->register_session("a", "src", std::nullopt, std::nullopt, control_of(first.sender));
  first.sender = {};  // the entry holds the only sending end
  for (std::size_t i = 0; i < kControlQueueCapacity; ++i)
    ASSERT_TRUE(s->signal_session("a", host_command::Accept{}));
  EXPECT_EQ(s->signal_session("a", host_command::Reject{}).error().what(), "not_found");
  EXPECT_TRUE(std::holds_alternative<host_command::Accept>(first.receiver.try_recv().value()));

  runtime::Channel<HostCommand> second(kControlQueueCapacity);
  auto g2 = s->register_session("a", "src", std::nullopt, std::nullopt, control_of(second.sender));
  second.sender = {};
  for (std::size_t i = 1; i < kControlQueueCapacity; ++i)
    ASSERT_TRUE(first.receiver.try_recv());
  EXPECT_EQ(first.receiver.try_recv().error(), runtime::RecvError::Closed);

  s->unregister_session("a", g);  // the replaced session's late end leaves the new entry alone
  ASSERT_TRUE(s->signal_session("a", host_command::Disconnect{}));
  EXPECT_TRUE(std::holds_alternative<host_command::Disconnect>(second.receiver.try_recv().value()));
  s->unregister_session("a", g2);
  EXPECT_EQ(second.receiver.try_recv().error(), runtime::RecvError::Closed);
}

}  // namespace
}  // namespace velmora::state

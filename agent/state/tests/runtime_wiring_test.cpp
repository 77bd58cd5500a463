// The state's wake-up signals and control queues on the runtime's own primitives.
#include <gtest/gtest.h>

#include "agent/runtime/channel.hpp"
#include "agent/runtime/notify.hpp"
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

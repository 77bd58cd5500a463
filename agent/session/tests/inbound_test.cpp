// A viewer that floods a session which does not take its messages is slowed down, never dropped:
// above the cap the channel stops reading, and once the reader has taken half of what waits it
// reads again, in order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/session/inbound.hpp"
#include "agent/session/testing/fake_peer.hpp"

namespace velmora::session::testing {
namespace {

TEST(Inbound, AKeyUpBehindAFloodIsNotLost) {
  Inbound in("control");
  auto channel = std::make_shared<FakeChannel>("control");
  channel->set_event_handler(in.feeder(channel));
  channel->open();
  // 64 messages of 64 KiB fill the backlog to the byte: the key-up after them is the one too many,
  // and what follows waits with the viewer.
  const std::string big(65536, 'x');
  for (int i = 0; i < 64; ++i)
    channel->receive(big);
  EXPECT_FALSE(channel->paused());
  channel->receive("up A");
  EXPECT_TRUE(channel->paused());
  channel->receive("down B");
  channel->receive("up B");
  EXPECT_EQ(channel->held(), 2u);

  std::vector<std::string> taken;
  for (;;) {
    auto ev = in.queue.receiver.try_recv();
    if (!ev) break;
    in.taken(*ev);
    if (ev->kind == rtc::DataChannelEvent::Kind::Message && ev->data.size() < 100)
      taken.emplace_back(ev->data.begin(), ev->data.end());
  }
  EXPECT_FALSE(channel->paused());
  EXPECT_EQ(channel->held(), 0u);
  EXPECT_EQ(taken, (std::vector<std::string>{"up A", "down B", "up B"}));
  EXPECT_EQ(in.backlog->bytes.load(), 0u);
}

}  // namespace
}  // namespace velmora::session::testing

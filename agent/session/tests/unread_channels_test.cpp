// Channels the session does not read, over the fake peer: one of another label is closed at
// once, a replaced "control" or "file" channel when its successor opens, and what the viewer
// sends on them goes nowhere; the peer's events wait for the loop in a bounded queue.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "agent/session/peer_inflow.hpp"
#include "agent/session/testing/fake_viewer.hpp"
#include "platform/testing/log_recorder.hpp"

namespace velmora::session::testing {
namespace {

// The process's resident memory in bytes.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::size_t bytes_of(const std::vector<std::string>& lines) {
  std::size_t n = 0;
  for (const auto& l : lines)
    n += l.size() + 1;
  return n;
}

TEST(UnreadChannels, ManyChannelsOfOtherLabelsFromAnUnadmittedViewerHoldNoMemory) {
  auto& log = velmora::testing::LogRecorder::get();
  FakeAgent f;
  auto v = f.open("uc-many");
  ASSERT_TRUE(v.control);
  ASSERT_TRUE(v.wait_msg("auth_challenge"));
  (void)log.take();
  const std::size_t baseline = resident_bytes();
  constexpr std::size_t kChannels = 256, kChunk = 64 * 1024, kPerChannel = 16 * 1024 * 1024;
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed blocks in its quarantine (256 MiB by default).
  constexpr std::size_t kLimit = (64 + 256) * 1024 * 1024;
#else
  constexpr std::size_t kLimit = 64 * 1024 * 1024;
#endif
  std::size_t peak = 0;
  std::vector<std::shared_ptr<FakeChannel>> channels;
  for (std::size_t i = 0; i < kChannels && peak <= kLimit; ++i) {
    auto c = v.peer->add_channel("x" + std::to_string(i));
    c->open();
    for (std::size_t sent = 0; sent < kPerChannel; sent += kChunk)
      c->receive_binary(std::vector<std::uint8_t>(kChunk, static_cast<std::uint8_t>(i)));
    channels.push_back(std::move(c));
    const std::size_t now = resident_bytes();  // read once: it may fall below the baseline
    peak = std::max(peak, now - std::min(baseline, now));
  }
  EXPECT_LE(peak, kLimit) << "after " << channels.size() << " channels";
  for (const auto& c : channels)
    EXPECT_TRUE(c->closed()) << c->label();
  EXPECT_LT(bytes_of(log.take()), 1024u * 1024u);
  // The session goes on: the proof admits the viewer.
  v.prove(f.agent.state().current_otp());
  EXPECT_TRUE(v.wait_msg("cursor_shape"));
}

TEST(UnreadChannels, AReplacedChannelIsClosedWhenItsSuccessorOpens) {
  FakeAgent f;
  auto v = f.admit("uc-replaced");
  ASSERT_TRUE(v.control);
  auto first = v.control;
  v.control = v.peer->add_channel("control");
  v.control->open();
  ASSERT_TRUE(eventually([&] { return first->closed(); }));
  const std::size_t held = first->held();
  first->receive(json{{"type", "ping"}, {"t", 1}}.dump());  // goes nowhere
  EXPECT_EQ(first->held(), held);
  v.sync(2);

  auto file = v.peer->add_channel("file");
  file->open();
  auto later = v.peer->add_channel("file");
  later->open();
  ASSERT_TRUE(eventually([&] { return file->closed(); }));
  const std::size_t file_held = file->held();
  file->receive_binary(std::vector<std::uint8_t>(1024, 1));
  EXPECT_EQ(file->held(), file_held);
  EXPECT_FALSE(later->closed());
  v.sync(3);
  EXPECT_FALSE(v.control->closed());
}

// The queue's bounds, on the connection's side.
TEST(UnreadChannels, PeerEventsAreBoundedAndKeyFrameRequestsCoalesce) {
  auto clock = std::make_shared<ManualClock>();
  PeerInflow in("uc-inflow", clock);
  // However many PLI and FIR entries come, one request waits.
  std::size_t asked = 0;
  for (int i = 0; i < 100000; ++i)
    asked += in.ask_keyframe();
  EXPECT_EQ(asked, 1u);
  in.keyframe_taken();
  EXPECT_TRUE(in.ask_keyframe());
  EXPECT_FALSE(in.ask_keyframe());

  struct Case {
    std::string label;
    bool admitted;
  };
  for (const Case& c : {Case{"control", true}, Case{"file", true}, Case{"x0", false},
                        Case{"", false}, Case{"Control", false}}) {
    FakeChannel ch(c.label);
    EXPECT_EQ(in.admit_channel(ch), c.admitted) << c.label;
    EXPECT_EQ(ch.closed(), !c.admitted) << c.label;
    if (c.admitted) in.channel_taken();
  }
  // Beyond the channels waiting for the loop, a further one is closed.
  std::vector<std::unique_ptr<FakeChannel>> waiting;
  for (std::size_t i = 0; i < PeerInflow::kChannelsWaiting; ++i) {
    waiting.push_back(std::make_unique<FakeChannel>("control"));
    EXPECT_TRUE(in.admit_channel(*waiting.back()));
  }
  FakeChannel beyond("file");
  EXPECT_FALSE(in.admit_channel(beyond));
  EXPECT_TRUE(beyond.closed());
  in.channel_taken();
  FakeChannel next("file");
  EXPECT_TRUE(in.admit_channel(next));
  EXPECT_FALSE(next.closed());
}

}  // namespace
}  // namespace velmora::session::testing

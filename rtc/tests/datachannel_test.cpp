/*
 * Drives two data channel hosts against each other in one process and checks opening, ordering,
 * size limits, flow control and closing. A host's send callback only appends to its side's outbox,
 * and the packets reach the other host when a test pumps the link. pump_until lets simulated time
 * pass and pump_real follows the wall clock; both stop once their condition holds. Events collect
 * in a vector and payloads are compared with pattern(). One test replaces the viewer with a bare
 * SCTP association to send raw open messages, and the last one runs many links on several threads.
 */
#include "rtc/src/datachannel_host.hpp"

#include <atomic>
#include <deque>
#include <functional>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

namespace velmora::rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = DataChannelEvent::Kind;

struct Side {
  std::unique_ptr<DataChannelHost> host;
  std::deque<Bytes> outbox;
  std::vector<std::shared_ptr<DataChannel>> announced;
  bool connected = false;
  bool closed = false;
};

// The agent (DTLS client) and a viewer (DTLS server) joined by an in-memory packet link, with
// SCTP's timers on a test clock.
struct Link {
  Side agent, viewer;
  TimePoint now = SteadyClock::now();

  // agent_accepts is the largest message the agent takes in. Both hosts are told that their peer
  // takes 4 MiB, whatever the agent's real limit is, so a smaller value lets the viewer send a
  // message that the agent then has to drop.
  explicit Link(std::size_t agent_accepts = 4 * 1024 * 1024) {
    SctpOptions opt;
    opt.remote_max_message_size = 4 * 1024 * 1024;
    // Built before opt.max_message_size is overwritten, so the viewer keeps the default receive
    // limit. make() takes the options by value, and the later change does not reach this host.
    viewer.host = make(viewer, DtlsRole::Server, opt);
    opt.max_message_size = agent_accepts;
    agent.host = make(agent, DtlsRole::Client, opt);
  }

  // The callbacks hold a reference to the Side, so it has to stay where it is; Link passes its own
  // members. Packets are copied into the outbox because a span does not own its bytes.
  std::unique_ptr<DataChannelHost> make(Side& s, DtlsRole role, SctpOptions opt) {
    auto h = DataChannelHost::create(
        role, opt,
        {.send =
             [&s](std::span<const std::uint8_t> p) { s.outbox.emplace_back(p.begin(), p.end()); },
         .on_channel =
             [&s](std::shared_ptr<DataChannel> c) { s.announced.push_back(std::move(c)); },
         .on_connected = [&s] { s.connected = true; },
         .on_closed = [&s] { s.closed = true; }},
        now);
    EXPECT_TRUE(h) << h.error().what();
    return std::move(*h);
  }

  // Whether a packet from the viewer to the agent is lost; none when empty.
  std::function<bool(const Bytes&)> lose_to_agent;

  // Moves the packets waiting on both sides; false when there were none.
  bool exchange() {
    // The agent's packets go first, and whatever the viewer answers is delivered by the second
    // loop of the same call. What the agent answers to that stays queued for the next call.
    if (agent.outbox.empty() && viewer.outbox.empty()) return false;
    while (!agent.outbox.empty()) {
      auto p = std::move(agent.outbox.front());
      agent.outbox.pop_front();
      viewer.host->handle_packet(p, now);
    }
    while (!viewer.outbox.empty()) {
      auto p = std::move(viewer.outbox.front());
      viewer.outbox.pop_front();
      // A lost packet has already left the queue and the call still returns true, so the pumps see
      // loss as traffic and not as idle time.
      if (!lose_to_agent || !lose_to_agent(p)) agent.host->handle_packet(p, now);
    }
    return true;
  }

  // Exchanges packets until `done` holds, letting test time pass while the link is idle.
  template <class F>
  bool pump_until(F done, int max_idle_ms = 5000) {
    // Only rounds with nothing to deliver count, and later traffic does not reset the count. The
    // default of 5000 gives up after 1000 idle steps of 5 ms, a limit of 50 after ten. A condition
    // that is always false therefore lets a set span of test time pass, and the call then returns
    // false.
    int idle = 0;
    while (!done()) {
      if (!exchange()) {
        if (idle >= max_idle_ms) return false;
        now += std::chrono::milliseconds(5);
        idle += 5;
        agent.host->handle_timeout(now);
        viewer.host->handle_timeout(now);
      }
    }
    return true;
  }

  // The same on the wall clock, for what usrsctp times by it (message lifetimes).
  template <class F>
  bool pump_real(F done, std::chrono::milliseconds limit) {
    auto end = SteadyClock::now() + limit;
    while (!done()) {
      if (SteadyClock::now() > end) return false;
      // The clock is read before the exchange, which stamps packets with it, and again afterwards,
      // because a long exchange or the sleep would otherwise leave the timers running on an old
      // time.
      now = SteadyClock::now();
      if (!exchange()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      now = SteadyClock::now();
      agent.host->handle_timeout(now);
      viewer.host->handle_timeout(now);
    }
    return true;
  }
};

struct Recorder {
  std::vector<DataChannelEvent> events;
  // The handler holds this recorder's address, so the recorder must not be moved once attached.
  void attach(DataChannel& c) {
    c.set_event_handler([this](DataChannelEvent e) { events.push_back(std::move(e)); });
  }
  // Open and Close are left out, so the count can be compared directly with the number of sends.
  std::size_t messages() const {
    return std::count_if(events.begin(), events.end(),
                         [](const auto& e) { return e.kind == Kind::Message; });
  }
};

// The term i * 31 alone repeats every 256 bytes, so i >> 9 adds one more for each 512-byte block.
// With seed 1, b[0] is 1, b[1] is 32 and b[512] is 2. Data joined at a wrong offset thus tends to
// show as a mismatch, and the seed tells messages of equal size apart. The whole sequence repeats
// after 128 KiB.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i)
    b[i] = std::uint8_t(seed + i * 31 + (i >> 9));
  return b;
}

TEST(DataChannel, RemoteOpenedChannelsCarryMessagesBothWays) {
  Link link;
  ASSERT_TRUE(link.pump_until([&] { return link.agent.connected && link.viewer.connected; }));

  auto control = link.viewer.host->open("control");
  auto file = link.viewer.host->open("file");
  ASSERT_TRUE(control && file);
  Recorder viewer_control, viewer_file;
  viewer_control.attach(**control);
  viewer_file.attach(**file);
  ASSERT_TRUE(link.pump_until([&] { return link.agent.announced.size() == 2; }));
  // Channels are announced in the order they were opened, so index 0 is control. These are
  // references into the vector, which must not grow while they are in use.
  auto& a_control = link.agent.announced[0];
  auto& a_file = link.agent.announced[1];
  EXPECT_EQ(a_control->label(), "control");
  EXPECT_EQ(a_file->label(), "file");
  EXPECT_EQ(a_control->stream() % 2, 1);  // the viewer is the DTLS server: odd streams
  EXPECT_EQ(a_control->ready_state(), DataChannelState::Open);
  // The agent's end is Open as soon as it is announced, but the viewer's end reports Open as an
  // event of its own. That event takes index 0 in the viewer's recorders.
  ASSERT_TRUE(link.pump_until([&] { return viewer_file.events.size() == 1; }));
  EXPECT_EQ(viewer_control.events.at(0).kind, Kind::Open);
  EXPECT_EQ((*file)->ready_state(), DataChannelState::Open);

  // The agent attaches its handler late: nothing that arrived before is lost.
  ASSERT_TRUE((*control)->send_text("hello"));
  // The condition never holds, so this just runs ten idle steps, enough for "hello" to reach an
  // agent channel that has no handler yet.
  ASSERT_TRUE(link.pump_until([] { return false; }, 50) == false);
  Recorder agent_control, agent_file;
  agent_control.attach(*a_control);
  agent_file.attach(*a_file);
  // A channel opened by the other side reports no Open event, so the held message is the only
  // entry.
  ASSERT_EQ(agent_control.events.size(), 1u);
  EXPECT_EQ(std::string(agent_control.events[0].data.begin(), agent_control.events[0].data.end()),
            "hello");
  EXPECT_FALSE(agent_control.events[0].binary);

  // 65535 and 65536 lie on either side of the 16-bit limit, and the largest sizes have to be split
  // over many packets. Both directions are queued before any pumping, with a different seed each,
  // so the two streams of data cross on the link.
  const std::size_t sizes[] = {1, 2, 1000, 1148, 1149, 65535, 65536, 300001, 1024 * 1024};
  for (std::size_t n : sizes) {
    ASSERT_TRUE(a_file->send_binary(pattern(n, 1))) << n;
    ASSERT_TRUE((*file)->send_binary(pattern(n, 2))) << n;
  }
  // SCTP cannot carry a user message of zero bytes, so an empty message needs a special form on
  // the wire. Both the emptiness and the text or binary kind must survive it.
  ASSERT_TRUE(a_file->send_binary({}));
  ASSERT_TRUE(a_file->send_text(""));
  ASSERT_TRUE(a_file->send_text(std::string(200000, 'x')));
  const std::size_t total = std::size(sizes);
  ASSERT_TRUE(link.pump_until(
      [&] { return viewer_file.messages() == total + 3 && agent_file.messages() == total; }));
  // Open sits at index 0 of the viewer's events, so the nine sizes fill 1 to 9 and the three extra
  // messages follow at 10, 11 and 12. The agent's recorder has no Open and starts at 0.
  for (std::size_t i = 0; i < total; ++i) {
    EXPECT_EQ(viewer_file.events[1 + i].data, pattern(sizes[i], 1)) << sizes[i];
    EXPECT_TRUE(viewer_file.events[1 + i].binary);
    EXPECT_EQ(agent_file.events[i].data, pattern(sizes[i], 2)) << sizes[i];
  }
  const auto& empty_bin = viewer_file.events[1 + total];
  EXPECT_TRUE(empty_bin.binary && empty_bin.data.empty());
  const auto& empty_text = viewer_file.events[2 + total];
  EXPECT_TRUE(!empty_text.binary && empty_text.data.empty());
  EXPECT_EQ(viewer_file.events[3 + total].data.size(), 200000u);
  EXPECT_EQ(a_file->buffered_amount(), 0u);

  // Closing from the agent's side: both ends see Close, after the messages, once.
  a_file->close();
  ASSERT_TRUE(link.pump_until([&] { return viewer_file.events.back().kind == Kind::Close; }));
  ASSERT_TRUE(link.pump_until([&] { return agent_file.events.back().kind == Kind::Close; }));
  EXPECT_EQ(a_file->ready_state(), DataChannelState::Closed);
  EXPECT_EQ((*file)->ready_state(), DataChannelState::Closed);
  EXPECT_FALSE(a_file->send_text("late"));
  // The other channel is unaffected.
  ASSERT_TRUE(a_control->send_text("still here"));
  ASSERT_TRUE(link.pump_until([&] { return viewer_control.messages() == 1; }));

  // The association going away closes every channel.
  link.agent.host->close();
  // The agent's own close() reports to its channels and its host before it returns, so no pumping
  // is needed here. The viewer learns of it only from packets.
  EXPECT_EQ(agent_control.events.back().kind, Kind::Close);
  EXPECT_TRUE(link.agent.closed);
  ASSERT_TRUE(link.pump_until([&] { return link.viewer.closed; }));
  EXPECT_EQ(viewer_control.events.back().kind, Kind::Close);
  auto count_close = [](const Recorder& r) {
    return std::count_if(r.events.begin(), r.events.end(),
                         [](const auto& e) { return e.kind == Kind::Close; });
  };
  EXPECT_EQ(count_close(agent_control), 1);
  // This channel was closed on its own earlier; the end of the association must not report Close a
  // second time.
  EXPECT_EQ(count_close(viewer_file), 1);
}

TEST(DataChannel, AnAbandonedPartialMessageIsNotGluedToTheNext) {
  using namespace std::chrono_literals;
  Recorder got;
  Link link;
  link.now = SteadyClock::now();
  ASSERT_TRUE(link.pump_real([&] { return link.agent.connected && link.viewer.connected; }, 5s));
  auto ch = link.viewer.host->open("lossy", {}, {SctpReliability::Policy::Timed, 1500, false});
  ASSERT_TRUE(ch);
  ASSERT_TRUE(link.pump_real([&] { return link.agent.announced.size() == 1; }, 5s));
  got.attach(*link.agent.announced[0]);

  // 3 MiB with a 1.5 s lifetime (time for 2.5 MB to arrive under the sanitizers on a busy
  // machine); after 2.5 MB have arrived the link loses everything for 3 s.
  std::size_t passed = 0;
  // Empty until enough bytes have passed, then the moment at which the link works again. It also
  // tells the wait below that the loss has begun.
  std::optional<TimePoint> loss_ends;
  // The packet that crosses the threshold is still delivered and the loss starts with the next
  // one. The 3 s of loss outlast the 1.5 s lifetime, so the message expires while its tail cannot
  // get through.
  link.lose_to_agent = [&](const Bytes& p) {
    if (loss_ends) return SteadyClock::now() < *loss_ends;
    passed += p.size();
    if (passed > 2'500'000) loss_ends = SteadyClock::now() + 3s;
    return false;
  };
  // 3 MiB is 3,145,728 bytes, below the agent's 4 MiB limit, so size is no reason to drop it. Over
  // 600,000 of its bytes are still missing when the loss starts, so the agent holds a large but
  // incomplete message.
  ASSERT_TRUE((*ch)->send_binary(pattern(3 * 1024 * 1024, 7)));
  ASSERT_TRUE(link.pump_real([&] { return loss_ends && SteadyClock::now() > *loss_ends; }, 20s));
  // The result is false by design. The pause gives the sender time to tell the agent that the old
  // message is abandoned before a new one follows.
  link.pump_real([] { return false; }, 500ms);
  ASSERT_TRUE((*ch)->send_text("hello"));
  ASSERT_TRUE(link.pump_real([&] { return got.messages() > 0; }, 5s));
  // One message means that the partial data was not delivered by itself, and the length of five
  // below shows that it was not put in front of "hello" either.
  EXPECT_EQ(got.messages(), 1u);
  const auto& first = got.events.back();
  ASSERT_EQ(first.data.size(), 5u);
  EXPECT_EQ(std::string(first.data.begin(), first.data.end()), "hello");
}

TEST(DataChannel, BufferedAmountCountsBytesNotYetHandedToSctp) {
  Recorder got;  // outlives the link, which reports Close when it goes
  Link link;
  auto ch = link.viewer.host->open("file");
  ASSERT_TRUE(ch);
  ASSERT_TRUE(link.pump_until([&] { return link.agent.announced.size() == 1; }));
  auto& agent = link.agent.announced[0];
  (*ch)->set_event_handler([&](DataChannelEvent e) { got.events.push_back(std::move(e)); });
  const std::size_t n = 1024 * 1024;
  for (int i = 0; i < 12; ++i)
    ASSERT_TRUE(agent->send_binary(pattern(n, std::uint8_t(i))));
  // Nothing has been pumped since the sends, and 12 MiB is more than SCTP takes at once, so a part
  // must still wait in the channel's own queue.
  EXPECT_GT(agent->buffered_amount(), 0u);
  EXPECT_LE(agent->buffered_amount(), 12 * n);
  ASSERT_TRUE(link.pump_until([&] { return got.messages() == 12; }));
  EXPECT_EQ(agent->buffered_amount(), 0u);
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(got.events[1 + i].data, pattern(n, std::uint8_t(i)));
}

// A receiver that pauses stops taking from SCTP: the sender's window closes and its messages wait
// in its own queue; none is lost, and resuming delivers them in order. Reading waits for every
// channel that paused.
TEST(DataChannel, APausedReaderClosesTheSendersWindowAndLosesNothing) {
  Recorder got;
  Link link;
  auto file = link.viewer.host->open("file");
  auto control = link.viewer.host->open("control");
  ASSERT_TRUE(file && control);
  ASSERT_TRUE(link.pump_until([&] { return link.agent.announced.size() == 2; }));
  auto& agent_file = link.agent.announced[0];
  auto& agent_control = link.agent.announced[1];
  got.attach(*agent_file);
  agent_file->pause_reading();
  agent_control->pause_reading();
  const std::size_t n = 1024 * 1024;
  constexpr int kMessages = 24;
  for (int i = 0; i < kMessages; ++i)
    ASSERT_TRUE((*file)->send_binary(pattern(n, std::uint8_t(i))));
  // Runs 3 s of idle test time with both channels paused, long enough for the window to close and
  // for the timers to fire without any message getting through.
  EXPECT_FALSE(link.pump_until([] { return false; }, 3000));
  EXPECT_EQ(got.messages(), 0u);
  // More than 8 of the 24 MiB must still be with the sender. If the agent went on reading into
  // memory while paused, this queue would drain instead.
  EXPECT_GT((*file)->buffered_amount(), 8 * n);  // beyond both sides' SCTP buffers
  agent_file->resume_reading();
  EXPECT_FALSE(link.pump_until([] { return false; }, 500));
  EXPECT_EQ(got.messages(), 0u);  // the control channel still holds reading
  agent_control->resume_reading();
  ASSERT_TRUE(link.pump_until([&] { return got.messages() == kMessages; }));
  for (int i = 0; i < kMessages; ++i)
    EXPECT_EQ(got.events[i].data, pattern(n, std::uint8_t(i))) << i;
  // Closing a channel ends its pause.
  agent_file->pause_reading();
  // The pause set just before would hold up the whole association. "after" can arrive on the other
  // channel only if closing has released it.
  agent_file->close();
  ASSERT_TRUE((*control)->send_text("after"));
  Recorder on_control;
  on_control.attach(*agent_control);
  ASSERT_TRUE(link.pump_until([&] { return on_control.messages() == 1; }));
}

TEST(DataChannel, CloseFollowsTheQueuedMessages) {
  Recorder got;
  Link link;
  auto ch = link.viewer.host->open("file");
  ASSERT_TRUE(ch);
  (*ch)->set_event_handler([&](DataChannelEvent e) { got.events.push_back(std::move(e)); });
  ASSERT_TRUE(link.pump_until([&] { return link.agent.announced.size() == 1; }));
  auto& agent = link.agent.announced[0];
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(agent->send_binary(pattern(1024 * 1024, std::uint8_t(i))));
  // A precondition of the test: with nothing left in the queue, close() would have nothing to wait
  // for.
  ASSERT_GT(agent->buffered_amount(), 0u);
  agent->close();
  // The state changes at once and new sends are refused, while the eight accepted messages still
  // go out ahead of the close.
  EXPECT_EQ(agent->ready_state(), DataChannelState::Closing);
  EXPECT_FALSE(agent->send_text("after close"));
  ASSERT_TRUE(link.pump_until(
      [&] { return !got.events.empty() && got.events.back().kind == Kind::Close; }));
  ASSERT_EQ(got.messages(), 8u);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(got.events[1 + i].data, pattern(1024 * 1024, std::uint8_t(i)));
  // Waited for separately, because the viewer's Close event does not show that the agent's end has
  // finished closing too.
  ASSERT_TRUE(link.pump_until([&] { return agent->ready_state() == DataChannelState::Closed; }));
}

TEST(DataChannel, AMessageOfTheSizeWeAnnounceArrivesWhole) {
  Recorder got;
  // Gives the agent the default receive limit in place of the 4 MiB that Link would use, and the
  // message below has exactly that size.
  Link link(SctpOptions{}.max_message_size);
  auto ch = link.viewer.host->open("file");
  ASSERT_TRUE(ch);
  ASSERT_TRUE(link.pump_until([&] { return link.agent.announced.size() == 1; }));
  got.attach(*link.agent.announced[0]);
  auto big = pattern(SctpOptions{}.max_message_size, 3);
  ASSERT_TRUE((*ch)->send_binary(big));
  ASSERT_TRUE(link.pump_until([&] { return got.messages() == 1; }));
  EXPECT_TRUE(got.events.back().data == big);
}

// A channel nobody reads yet keeps the first message and holds the association's reading: the
// sender's window closes with its messages in its own queue, and the handler, once set, gets them
// all in order.
TEST(DataChannel, AChannelWithoutAHandlerHoldsReadingAndLosesNothing) {
  Link link;
  // The label contains a newline and a terminal escape sequence, and the channel must still be
  // opened and announced.
  auto ch = link.viewer.host->open("chat\n\x1b[31m");
  ASSERT_TRUE(ch);
  ASSERT_TRUE(link.pump_until([&] { return link.agent.announced.size() == 1; }));
  const std::size_t n = 1024 * 1024;
  constexpr int kMessages = 24;
  for (int i = 0; i < kMessages; ++i)
    ASSERT_TRUE((*ch)->send_binary(pattern(n, std::uint8_t(i))));
  // No handler acts like a pause here: 3 s of idle test time pass and the sender stays stuck with
  // most of what it has queued.
  ASSERT_FALSE(link.pump_until([] { return false; }, 3000));
  EXPECT_GT((*ch)->buffered_amount(), 8 * n);  // the agent took its SCTP buffers at most
  Recorder got;
  got.attach(*link.agent.announced[0]);
  ASSERT_TRUE(link.pump_until([&] { return got.messages() == kMessages; }));
  for (int i = 0; i < kMessages; ++i)
    EXPECT_EQ(got.events[i].data, pattern(n, std::uint8_t(i))) << i;
}

// Closing a channel nobody reads drops what it holds and what still comes, and the association
// reads on for the others.
TEST(DataChannel, ClosingAnUnreadChannelDropsItsMessagesAndReadingGoesOn) {
  Link link;
  auto unread = link.viewer.host->open("x0");
  auto control = link.viewer.host->open("control");
  ASSERT_TRUE(unread && control);
  ASSERT_TRUE(link.pump_until([&] { return link.agent.announced.size() == 2; }));
  Recorder on_control;
  // Only the second channel gets a handler; the first one stays unread and will hold up both.
  on_control.attach(*link.agent.announced[1]);
  for (int i = 0; i < 16; ++i)
    ASSERT_TRUE((*unread)->send_binary(pattern(1024 * 1024, std::uint8_t(i))));
  ASSERT_TRUE((*control)->send_text("held"));
  ASSERT_FALSE(link.pump_until([] { return false; }, 1000));
  EXPECT_EQ(on_control.messages(), 0u);  // behind the unread channel's first message
  auto& agent_unread = link.agent.announced[0];
  // Releases the reading that the unread channel held. "held" was sent after 16 MiB on the other
  // channel, so those messages have to be taken in and dropped on the way to it.
  agent_unread->close();
  ASSERT_TRUE(link.pump_until([&] { return on_control.messages() == 1; }));
  ASSERT_TRUE((*control)->send_text("after"));
  ASSERT_TRUE(link.pump_until([&] { return on_control.messages() == 2; }));
  ASSERT_TRUE(
      link.pump_until([&] { return agent_unread->ready_state() == DataChannelState::Closed; }));
  Recorder on_unread;
  // A handler set after the channel has closed still learns of the end, but gets none of the
  // dropped messages.
  on_unread.attach(*agent_unread);
  EXPECT_EQ(on_unread.messages(), 0u);
  ASSERT_EQ(on_unread.events.size(), 1u);
  EXPECT_EQ(on_unread.events[0].kind, Kind::Close);
}

TEST(DataChannel, MessageAboveOurLimitIsDroppedAndTheNextArrives) {
  Link link(100000);
  auto ch = link.viewer.host->open("file");
  ASSERT_TRUE(ch);
  ASSERT_TRUE(link.pump_until([&] { return link.agent.announced.size() == 1; }));
  Recorder got;
  got.attach(*link.agent.announced[0]);
  // One byte above the agent's limit of 100000. The viewer believes that its peer takes 4 MiB, so
  // the send succeeds and the drop happens on the receiving side. The next message has exactly the
  // limit and must pass.
  ASSERT_TRUE((*ch)->send_binary(pattern(100001, 1)));
  ASSERT_TRUE((*ch)->send_binary(pattern(100000, 2)));
  ASSERT_TRUE((*ch)->send_text("after"));
  ASSERT_TRUE(link.pump_until([&] { return got.messages() == 2; }));
  EXPECT_EQ(got.events[0].data, pattern(100000, 2));
  EXPECT_EQ(std::string(got.events[1].data.begin(), got.events[1].data.end()), "after");
  EXPECT_EQ(link.agent.announced[0]->ready_state(), DataChannelState::Open);
}

TEST(DataChannel, RefusesWhatThePeerCannotTake) {
  Link link;
  // Lowers the limit of 4 MiB that Link gave the agent. It applies to sending: 1001 bytes are
  // refused at once with the limit named in the error, and 1000 bytes are accepted.
  link.agent.host->set_remote_max_message_size(1000);
  auto ch = link.viewer.host->open("control");
  ASSERT_TRUE(ch);
  ASSERT_TRUE(link.pump_until([&] { return link.agent.announced.size() == 1; }));
  auto r = link.agent.announced[0]->send_binary(Bytes(1001, 1));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().what().find("1000"), std::string::npos);
  EXPECT_TRUE(link.agent.announced[0]->send_binary(Bytes(1000, 1)));
}

TEST(DataChannel, MalformedOpenIsIgnored) {
  // The viewer side is a bare association so that it can send any DCEP bytes.
  Side agent;
  std::deque<Bytes> raw_out;
  TimePoint now = SteadyClock::now();
  SctpOptions opt;
  auto host = DataChannelHost::create(
      DtlsRole::Client, opt,
      {.send =
           [&](std::span<const std::uint8_t> p) { agent.outbox.emplace_back(p.begin(), p.end()); },
       .on_channel =
           [&](std::shared_ptr<DataChannel> c) { agent.announced.push_back(std::move(c)); },
       .on_connected = [&] { agent.connected = true; },
       .on_closed = {}},
      now);
  ASSERT_TRUE(host);
  std::vector<std::pair<std::uint16_t, Bytes>> raw_got;
  bool raw_up = false;
  auto raw = SctpAssociation::create(
      opt,
      {.send = [&](std::span<const std::uint8_t> p) { raw_out.emplace_back(p.begin(), p.end()); },
       .on_connected = [&] { raw_up = true; },
       .on_message =
           [&](std::uint16_t s, std::uint32_t, std::span<const std::uint8_t> d) {
             raw_got.emplace_back(s, Bytes(d.begin(), d.end()));
           },
       .on_stream_reset = {},
       .on_closed = {}},
      now);
  ASSERT_TRUE(raw);
  // Runs a fixed 400 rounds of 5 ms, 2 s of test time, and does not wait for a condition: most of
  // what is sent here must have no effect, so there is no event to wait for.
  auto pump = [&] {
    for (int i = 0; i < 400; ++i) {
      now += std::chrono::milliseconds(5);
      (*host)->handle_timeout(now);
      (*raw)->handle_timeout(now);
      while (!agent.outbox.empty()) {
        auto p = std::move(agent.outbox.front());
        agent.outbox.pop_front();
        (*raw)->handle_packet(p, now);
      }
      while (!raw_out.empty()) {
        auto p = std::move(raw_out.front());
        raw_out.pop_front();
        (*host)->handle_packet(p, now);
      }
    }
  };
  pump();
  ASSERT_TRUE(raw_up && agent.connected);
  // An open message has a 12-byte header with the label length in bytes 8 and 9. The first entry
  // ends after 10 bytes; the second claims a label of 9 bytes but has 2. The third is well formed
  // except for its channel type.
  const Bytes bad[] = {
      {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 5},                  // shorter than the header
      {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 'a', 'b'},  // label longer than the message
      {0x03, 0x7f, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 'a'},       // unknown channel type
      {0x09},                                                // unknown message type
  };
  // The bad messages use streams 1, 3, 5 and 7, which leaves 9 for the good one. They are all odd,
  // as for a DTLS server, so a refusal is not due to the stream number.
  std::uint16_t stream = 1;
  for (const auto& b : bad) {
    ASSERT_TRUE((*raw)->send(stream, kPpidDcep, b));
    stream = std::uint16_t(stream + 2);
  }
  const Bytes good = {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 'c', 'o', 'n', 't', 'r', 'o', 'l'};
  // Even streams are the agent's (the DTLS client) to open.
  ASSERT_TRUE((*raw)->send(4, kPpidDcep, good));
  ASSERT_TRUE((*raw)->send(stream, kPpidDcep, good));
  // A message for a stream without a channel is dropped.
  ASSERT_TRUE((*raw)->send(99, kPpidString, Bytes{'x'}));
  pump();
  ASSERT_EQ(agent.announced.size(), 1u);
  EXPECT_EQ(agent.announced[0]->label(), "control");
  EXPECT_EQ(agent.announced[0]->stream(), stream);
  // The same valid open on stream 4 was neither announced nor acknowledged, and neither were the
  // malformed ones.
  ASSERT_EQ(raw_got.size(), 1u);  // the one ACK
  EXPECT_EQ(raw_got[0], (std::pair<std::uint16_t, Bytes>{stream, Bytes{0x02}}));
}

}  // namespace
}  // namespace velmora::rtc

namespace velmora::rtc {
namespace {

// Associations made and dropped on several threads at once share one usrsctp owner.
TEST(DataChannel, AssociationsComeAndGoOnManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        // The link is destroyed at the end of each round, so one thread tears down associations
        // while others are setting theirs up. The threads share only the counter.
        Link link;
        if (link.pump_until([&] { return link.agent.connected && link.viewer.connected; })) ++ok;
      }
    });
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(ok.load(), 40);
}

}  // namespace
}  // namespace velmora::rtc

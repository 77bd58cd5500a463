#include "agent/desktop/clipboard.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "agent/desktop/tests/x_fixture.hpp"
#include "platform/testing/display_relay.hpp"

namespace velmora::desktop {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

TEST(ClipboardRules, ChangeTestAndLimits) {
  const std::string big(1048570, 'x');
  struct Case {
    std::optional<ClipboardValue> last;
    ClipboardValue current;
    bool changed;
    std::optional<ClipboardUpdate> report;
  } cases[] = {
      {std::nullopt, {"a", std::nullopt}, true, ClipboardValue{"a", std::nullopt}},
      {ClipboardValue{"a", std::nullopt}, {"a", std::nullopt}, false, std::nullopt},
      {ClipboardValue{"a", "<b>a</b>"},
       {"a", std::nullopt},
       true,
       ClipboardValue{"a", std::nullopt}},
      {ClipboardValue{"a", std::nullopt}, {"", std::nullopt}, true, std::nullopt},
      {std::nullopt,
       {std::string(1048577, 'x'), std::nullopt},
       true,
       ClipboardNotSent{ClipboardFailure::TooLarge}},
      {std::nullopt, {big, std::string(10, 'h')}, true, ClipboardValue{big, std::nullopt}},
      {std::nullopt, {big, std::string(6, 'h')}, true, ClipboardValue{big, std::string(6, 'h')}},
  };
  for (const Case& c : cases) {
    ClipboardChange got = clipboard_changed(c.last, c.current, kClipboardLimit);
    EXPECT_EQ(got.changed, c.changed) << c.current.text.size();
    EXPECT_EQ(got.report, c.report) << c.current.text.size();
  }
  EXPECT_EQ(keep_html_if({"t", "h"}, false), (ClipboardValue{"t", std::nullopt}));
  EXPECT_EQ(keep_html_if({"t", "h"}, true), (ClipboardValue{"t", "h"}));
  EXPECT_EQ(clipboard_failure_code(ClipboardFailure::HostWriteFailed), "host_write_failed");
}

TEST(ClipboardRules, AViewersValueWithinTheLimit) {
  const std::string big(1048570, 'x');
  const std::string limit_text(1048576, 'x');
  const std::string half_a(600000, 'a');
  struct Case {
    ClipboardValue value;
    std::size_t limit;
    LimitedClipboard want;
  } cases[] = {
      {{}, kClipboardLimit, ClipboardEmpty{}},
      {{"", "<b>x</b>"}, 10, ClipboardEmpty{}},
      {{limit_text, std::nullopt}, kClipboardLimit, ClipboardValue{limit_text, std::nullopt}},
      {{std::string(1048577, 'x'), std::nullopt},
       kClipboardLimit,
       ClipboardNotSent{ClipboardFailure::TooLarge}},
      {{big, std::string(7, 'h')}, kClipboardLimit, ClipboardValue{big, std::nullopt}},
      {{big, std::string(6, 'h')}, kClipboardLimit, ClipboardValue{big, std::string(6, 'h')}},
      {{half_a, std::string(600000, 'b')}, kClipboardLimit, ClipboardValue{half_a, std::nullopt}},
      {{"x", ""}, 10, ClipboardValue{"x", std::nullopt}},
      {{"x", "<i>x</i>"}, 10, ClipboardValue{"x", "<i>x</i>"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(limit_clipboard(c.value, c.limit), c.want)
        << c.value.text.size() << " " << (c.value.html ? c.value.html->size() : 0);
}

// Waits for the thread's answer to a viewer value: the thread has then taken its first look at
// the clipboard, and later values are changes.
ClipboardReply set_and_wait(runtime::Sender<ClipboardCommand>& commands, ClipboardValue value) {
  runtime::Channel<ClipboardReply> reply(1);
  EXPECT_TRUE(commands.try_send(ClipboardSet{std::move(value), reply.sender}));
  std::optional<ClipboardReply> got;
  EXPECT_TRUE(eventually([&] {
    auto r = reply.receiver.try_recv();
    if (r) got = *r;
    return got.has_value();
  }));
  return got.value_or(std::unexpected(ClipboardFailure::HostUnavailable));
}

// Ends the session's side: the thread, which is not joined, closes the update queue as it ends.
// Waiting for that orders all it did before what the test does next, the process's exit among
// it (where libXau frees the buffer the thread's connections wrote).
bool thread_ended(runtime::Sender<ClipboardCommand>& commands,
                  runtime::Receiver<ClipboardUpdate>& updates) {
  commands = {};
  return eventually([&] {
    auto r = updates.try_recv();
    return !r && r.error() == runtime::RecvError::Closed;
  });
}

class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(set({"start", std::nullopt})); }
  void TearDown() override { EXPECT_TRUE(thread_ended(commands_, updates_.receiver)); }

  std::map<std::string, std::string> env() const { return server_.env(); }

  // Another program owning the clipboard with `text` until it is stopped.
  std::unique_ptr<testing::Child> xclip_in(const std::string& text,
                                           const std::string& target = "UTF8_STRING") {
    auto c = std::make_unique<testing::Child>(
        std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i"},
        env(), text);
    return c;
  }
  testing::RunResult xclip_out(const std::string& target = "UTF8_STRING") {
    return testing::run({"xclip", "-selection", "clipboard", "-t", target, "-o"}, env());
  }

  // The next update of the session's queue, waiting at most 5 s.
  std::optional<ClipboardUpdate> next_update(std::chrono::milliseconds limit = 5s) {
    std::optional<ClipboardUpdate> got;
    eventually(
        [&] {
          auto r = updates_.receiver.try_recv();
          if (r) got = std::move(*r);
          return got.has_value();
        },
        limit);
    return got;
  }

  // Sends `value` as the viewer's and waits for the thread's answer.
  ClipboardReply set(ClipboardValue value) { return set_and_wait(commands_, std::move(value)); }

  bool holds_text(const std::string& want) {
    return eventually([&] {
      auto c = host_->read();
      return c && c->text == want;
    });
  }

  testing::Xvfb server_;
  std::shared_ptr<ClipboardHost> host_ = ClipboardHost::open(server_.display()).value();
  runtime::Channel<ClipboardUpdate> updates_{8};
  runtime::Sender<ClipboardCommand> commands_ =
      start_clipboard_thread(std::move(updates_.sender), host_);
};

TEST_F(ClipboardTest, LocalCopiesAreReportedOncePerChange) {
  auto owner = xclip_in("안녕하세요 clipboard");
  ASSERT_TRUE(host_->reports_changes());
  auto u = next_update();
  ASSERT_TRUE(u);
  EXPECT_EQ(std::get<ClipboardValue>(*u), (ClipboardValue{"안녕하세요 clipboard", std::nullopt}));
  // The same text copied again by another program is no change (the first owner leaves when it
  // loses the selection, so the clipboard is never empty in between).
  auto second = xclip_in("안녕하세요 clipboard");
  EXPECT_TRUE(eventually([&] { return owner->wait_for(0ms).has_value(); }));
  EXPECT_FALSE(next_update(1s));
  owner = std::move(second);
  // The owner goes away: the clipboard is empty, which is not reported, and the next copy of the
  // same text is a change again.
  owner.reset();
  ASSERT_TRUE(eventually([&] {
    auto c = host_->read();
    return c && !c->text;
  }));
  EXPECT_FALSE(next_update(700ms));
  owner = xclip_in("안녕하세요 clipboard");
  u = next_update();
  ASSERT_TRUE(u);
  EXPECT_EQ(std::get<ClipboardValue>(*u).text, "안녕하세요 clipboard");
  // xsel as the other party.
  owner.reset();
  testing::run({"xsel", "--clipboard", "--input"}, env(), "from xsel");
  u = next_update();
  ASSERT_TRUE(u);
  EXPECT_EQ(std::get<ClipboardValue>(*u).text, "from xsel");
}

TEST_F(ClipboardTest, HtmlOnlyWhenListedAndOfItsType) {
  // xclip offers one target and answers every request with it: HTML alone is no text.
  auto owner = xclip_in("<b>only html</b>", "text/html");
  EXPECT_TRUE(eventually([&] {
    auto c = host_->read();
    return c && !c->text;
  }));
  EXPECT_FALSE(next_update(700ms));
  // Text and HTML from another program that offers both.
  owner.reset();
  auto other = ClipboardHost::open(server_.display()).value();
  ASSERT_TRUE(other->write({"bold", "<b>bold</b>"}));
  auto u = next_update();
  ASSERT_TRUE(u);
  EXPECT_EQ(std::get<ClipboardValue>(*u), (ClipboardValue{"bold", "<b>bold</b>"}));
}

TEST_F(ClipboardTest, ViewerValuesAreServedAndNotEchoed) {
  ASSERT_TRUE(set({"보기 text", "<p>보기</p>"}));
  EXPECT_EQ(xclip_out().out, "보기 text");
  EXPECT_EQ(xclip_out("text/plain;charset=utf-8").out, "보기 text");
  EXPECT_EQ(xclip_out("TEXT").out, "보기 text");
  EXPECT_EQ(xclip_out("text/html").out, "<p>보기</p>");
  std::string targets = xclip_out("TARGETS").out;
  for (const char* t :
       {"TARGETS", "TIMESTAMP", "UTF8_STRING", "text/plain;charset=utf-8", "TEXT", "text/html"})
    EXPECT_NE(targets.find(t), std::string::npos) << t << " in " << targets;
  EXPECT_NE(xclip_out("STRING").status, 0);  // not offered
  EXPECT_EQ(testing::run({"xsel", "--clipboard", "--output"}, env()).out, "보기 text");
  EXPECT_FALSE(next_update(700ms));  // the viewer's own value is not reported back

  // Without html, text/html is neither listed nor served.
  ASSERT_TRUE(set({"plain", std::nullopt}));
  EXPECT_EQ(xclip_out("TARGETS").out.find("text/html"), std::string::npos);
  EXPECT_NE(xclip_out("text/html").status, 0);
  EXPECT_FALSE(next_update(700ms));
}

TEST_F(ClipboardTest, LargeValuesTravelInPiecesBothWays) {
  std::string big;
  for (int i = 0; big.size() < (3u << 20); ++i)
    big += "줄 " + std::to_string(i) + " of a large clipboard value\n";
  // Ours to another program.
  ASSERT_TRUE(host_->write({big, std::nullopt}));
  testing::RunResult out = xclip_out();
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.out.size(), big.size());
  EXPECT_TRUE(out.out == big);
  EXPECT_TRUE(testing::run({"xsel", "--clipboard", "--output"}, env()).out == big);
  // The session's thread sees the new value too, and does not send it.
  auto u = next_update();
  ASSERT_TRUE(u);
  EXPECT_EQ(std::get<ClipboardNotSent>(*u).reason, ClipboardFailure::TooLarge);
  // Another program's to us: read whole, reported as too large once.
  std::string other = big + "more";
  auto owner = xclip_in(other);
  u = next_update();
  ASSERT_TRUE(u);
  EXPECT_EQ(std::get<ClipboardNotSent>(*u).reason, ClipboardFailure::TooLarge);
  auto c = host_->read();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->text == other);
  EXPECT_FALSE(next_update(700ms));
}

TEST_F(ClipboardTest, SizeLimitsOfLocalValues) {
  auto other = ClipboardHost::open(server_.display()).value();
  const std::string text(1048570, 'x');
  ASSERT_TRUE(other->write({text, std::string(10, 'h')}));
  auto u = next_update();
  ASSERT_TRUE(u);
  EXPECT_EQ(std::get<ClipboardValue>(*u).html, std::nullopt);
  EXPECT_EQ(std::get<ClipboardValue>(*u).text.size(), text.size());
  ASSERT_TRUE(other->write({text, std::string(6, 'h')}));
  u = next_update();
  ASSERT_TRUE(u);
  EXPECT_EQ(std::get<ClipboardValue>(*u).html, std::string(6, 'h'));
  ASSERT_TRUE(other->write({std::string(1048577, 'y'), std::nullopt}));
  u = next_update();
  ASSERT_TRUE(u);
  EXPECT_TRUE(std::holds_alternative<ClipboardNotSent>(*u));
}

TEST_F(ClipboardTest, TheViewersValueOutlivesTheSession) {
  ASSERT_TRUE(set({"kept after the session", std::nullopt}));
  EXPECT_TRUE(thread_ended(commands_, updates_.receiver));  // the session ends
  EXPECT_EQ(xclip_out().out, "kept after the session");
  // Until another program takes the selection.
  auto owner = xclip_in("taken");
  EXPECT_TRUE(holds_text("taken"));
  EXPECT_EQ(xclip_out().out, "taken");
}

TEST_F(ClipboardTest, ALostDisplayFailsReadsAndWrites) {
  ASSERT_TRUE(host_->write({"x", std::nullopt}));
  server_.kill();
  EXPECT_TRUE(eventually([&] { return !host_->read().has_value(); }));
  EXPECT_FALSE(host_->write({"y", std::nullopt}).has_value());
  EXPECT_FALSE(set({"z", std::nullopt}).has_value());
}

TEST(ClipboardHostAgain, ConnectsAgainAfterTheDisplayCameBack) {
  // The host reaches the display through the test's relay, which keeps the display's name while
  // the first server ends and a second one takes its place, as after a restart of the X server.
  auto first = std::make_unique<testing::Xvfb>("640x480x24");
  velmora::testing::DisplayRelay relay(first->display());
  const std::string display = relay.display();
  auto host = ClipboardHost::open(display).value();
  ASSERT_TRUE(host->write({"before", std::nullopt}));
  relay.cut();
  first.reset();
  EXPECT_FALSE(host->read().has_value());
  testing::Xvfb second("640x480x24");
  relay.resume(second.display());
  ASSERT_TRUE(eventually([&] { return host->write({"after", std::nullopt}).has_value(); }));
  EXPECT_EQ(testing::run({"xclip", "-selection", "clipboard", "-o"}, {{"DISPLAY", display}}).out,
            "after");
}

// Xvfb cannot run without XFixes (it aborts when a client leaves), so the host is told not to
// use it.
TEST(ClipboardWithoutChangeReports, PollingFindsLocalChanges) {
  testing::Xvfb server;
  auto host = ClipboardHost::open(server.display(), /*watch_changes=*/false).value();
  EXPECT_FALSE(host->reports_changes());
  runtime::Channel<ClipboardUpdate> updates(8);
  runtime::Sender<ClipboardCommand> commands =
      start_clipboard_thread(std::move(updates.sender), host);
  ASSERT_TRUE(set_and_wait(commands, {"start", std::nullopt}));
  auto next = [&]() -> std::optional<ClipboardValue> {
    std::optional<ClipboardValue> got;
    eventually([&] {
      auto r = updates.receiver.try_recv();
      if (r) got = std::get<ClipboardValue>(*r);
      return got.has_value();
    });
    return got;
  };
  testing::Child owner({"xclip", "-quiet", "-selection", "clipboard", "-i"}, server.env(),
                       "polled");
  EXPECT_EQ(next(), (ClipboardValue{"polled", std::nullopt}));
  ASSERT_TRUE(commands.try_send(ClipboardPollSoon{}));
  testing::Child second({"xclip", "-quiet", "-selection", "clipboard", "-i"}, server.env(),
                        "polled soon");
  EXPECT_EQ(next(), (ClipboardValue{"polled soon", std::nullopt}));
  EXPECT_TRUE(thread_ended(commands, updates.receiver));
}

}  // namespace
}  // namespace velmora::desktop

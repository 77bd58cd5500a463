#include "host-app/tray/notifier.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "host-app/tray/tests/session_bus.hpp"
#include "platform/testing/log_recorder.hpp"

namespace velmora::host::tray {
namespace {

using namespace std::chrono_literals;
using testing::MockService;
using testing::SessionBus;
using testing::text_arg;

const std::string kNotifications = "org.freedesktop.Notifications";
const std::string kPath = "/org/freedesktop/Notifications";

TEST(NotificationBody, EscapedOnlyForMarkupServers) {
  struct Case {
    std::string body;
    bool markup;
    std::string want;
  };
  const Case cases[] = {
      {"<b>Eve</b> & co", true, "&lt;b&gt;Eve&lt;/b&gt; &amp; co"},
      {"<b>Eve</b> & co", false, "<b>Eve</b> & co"},
      {"it's \"kim\" 이(가)", true, "it&apos;s &quot;kim&quot; 이(가)"},
      {"", true, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(notification_body(c.body, c.markup), c.want) << c.body;
}

// A viewer's name reaches the body as written, whatever the server does with markup.
TEST(Notifier, ViewerTextReachesTheServerSafely) {
  SessionBus::get();
  const std::string title = "Velmora: 원격 접속됨";
  const std::string body = "<a href=\"x\">Eve</a> & co (10.0.0.1) 이(가) 이 컴퓨터에 접속했습니다.";
  struct Case {
    std::string caps;
    std::string want;
  };
  const Case cases[] = {
      {"body body-markup",
       "&lt;a href=&quot;x&quot;&gt;Eve&lt;/a&gt; &amp; co (10.0.0.1) 이(가) 이 컴퓨터에 "
       "접속했습니다."},
      {"body", body},
  };
  for (const auto& c : cases) {
    MockService daemon(kNotifications, {"--template", "notification_daemon", "-p",
                                        "{\"capabilities\": \"" + c.caps + "\"}"});
    Notifier notifier("Velmora");
    notifier.notify(title, body);
    std::vector<GVariant*> calls;
    ASSERT_TRUE(testing::eventually([&] {
      calls = daemon.calls(kPath, "Notify");
      return !calls.empty();
    })) << c.caps;
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(text_arg(calls[0], 0), "Velmora");
    EXPECT_EQ(text_arg(calls[0], 3), title);
    EXPECT_EQ(text_arg(calls[0], 4), c.want) << c.caps;
    for (auto* v : calls)
      g_variant_unref(v);
  }
}

// Callers on many threads at once: every notification is shown, each caller's in its order.
TEST(Notifier, CallersOnManyThreads) {
  SessionBus::get();
  MockService daemon(kNotifications, {"--template", "notification_daemon"});
  constexpr int kThreads = 4, kEach = 5;
  static_assert(kThreads * kEach <= int(Notifier::kQueueLimit));
  {
    Notifier notifier("Velmora");
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t)
      callers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i)
          notifier.notify("Velmora: 파일 도착", std::to_string(t) + ":" + std::to_string(i));
      });
    for (auto& c : callers)
      c.join();
    ASSERT_TRUE(testing::eventually([&] {
      auto calls = daemon.calls(kPath, "Notify");
      for (auto* c : calls)
        g_variant_unref(c);
      return calls.size() == std::size_t(kThreads * kEach);
    }));
  }
  std::map<std::string, std::vector<std::string>> by_caller;
  for (auto* call : daemon.calls(kPath, "Notify")) {
    auto body = text_arg(call, 4);
    by_caller[body.substr(0, body.find(':'))].push_back(body);
    g_variant_unref(call);
  }
  ASSERT_EQ(by_caller.size(), std::size_t(kThreads));
  for (const auto& [caller, bodies] : by_caller) {
    std::vector<std::string> want;
    for (int i = 0; i < kEach; ++i)
      want.push_back(caller + ":" + std::to_string(i));
    EXPECT_EQ(bodies, want);
  }
}

// With no notification server the call fails, is logged, and nothing else happens.
TEST(Notifier, NoServerIsLoggedAndIgnored) {
  SessionBus::get();
  auto& log = velmora::testing::LogRecorder::get();
  log.take();
  Notifier notifier("Velmora");
  notifier.notify("Velmora: 연결 요청", "10.0.0.1 에서 연결을 요청했습니다.");
  EXPECT_TRUE(log.wait_for("WARN host_app: cannot show notification", 10s));
}

}  // namespace
}  // namespace velmora::host::tray

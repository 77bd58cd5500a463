#include "host-app/tray/status.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <mutex>

#include "host-app/tray/texts.hpp"
#include "platform/testing/files.hpp"
#include "platform/testing/process.hpp"
#include "runtime/runtime.hpp"

namespace velmora::host::tray {
namespace {

using namespace std::chrono_literals;
using Events = std::vector<std::string>;

const std::string kConnected = "notify Velmora: 원격 접속됨|";
const std::string kGuard =
    "notify Velmora: 금융 화면 보호|원격 접속 중에 금융 화면이 열렸습니다. 모르는 사람이 시킨 "
    "접속이면 지금 끊으세요.";

std::string request(const std::string& source) {
  return "notify Velmora: 연결 요청|" + source +
         " 에서 연결을 요청했습니다. Velmora 앱에서 수락하거나 거절하세요.";
}
std::string joined(const std::string& name) {
  return kConnected + name + " 이(가) 이 컴퓨터에 접속했습니다.";
}

// The shell's side, written down call by call.
class RecordingView final : public StatusView {
 public:
  void set_version_text(const std::string& t) override { add("version " + t); }
  void set_tooltip(const std::string& t) override { add("tooltip " + t); }
  void notify(const std::string& title, const std::string& body) override {
    add("notify " + title + "|" + body);
  }
  void resize_notice(int w, int h) override {
    add("resize " + std::to_string(w) + "x" + std::to_string(h));
  }
  void show_notice() override { add("show_notice"); }
  void hide_notice() override { add("hide_notice"); }
  void show_main() override { add("show_main"); }

  // The calls since the last take, tooltips left out unless asked for.
  Events take(bool tooltips = false) {
    std::lock_guard lock(mu_);
    Events out;
    for (auto& e : events_)
      if (tooltips || !e.starts_with("tooltip ")) out.push_back(std::move(e));
    events_.clear();
    return out;
  }
  std::size_t count_of(std::string_view prefix) {
    std::lock_guard lock(mu_);
    return std::count_if(events_.begin(), events_.end(),
                         [&](const std::string& e) { return e.starts_with(prefix); });
  }

 private:
  void add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::mutex mu_;
  Events events_;
};

// A status by its text ("connecting", "pending", "connected").
state::SessionStatus status_of(std::string_view text) {
  const auto& names = protocol::json::EnumSchema<state::SessionStatus>::names;
  return static_cast<state::SessionStatus>(std::find(names.begin(), names.end(), text) -
                                           names.begin());
}

class StatusTask : public ::testing::Test {
 protected:
  void SetUp() override {
    state::AgentConfig c;
    c.device_id = "123456789";
    c.device_secret = std::string(64, 'e');
    c.salt = "AAECAwQFBgcICQoLDA0ODw==";
    state::StateServices services;
    services.notify_ui_changed = [ui = ui_] { ui->notify(); };
    services.clock = clock_;
    auto s = state::new_agent_state(c, dir_.path() / "agent.json", "wss://s.example/ws/agent", {},
                                    std::nullopt, services);
    ASSERT_TRUE(s) << s.error().full();
    state_ = *s;
    in_ = {state_, ui_, progress_, view_, clock_, version_text("0.2.4")};
  }

  // A session in the registry with the given status; the guard on when asked.
  void put(const std::string& id, std::string_view status, bool guard = false,
           std::optional<std::string> user = {}, std::optional<std::string> viewer = {}) {
    if (!gens_.contains(id))
      gens_[id] = state_->register_session(id, "10.0.0." + id, std::move(user), std::move(viewer),
                                           [](state::HostCommand) { return true; });
    state::SessionUpdate u;
    u.connected = status == "connected";
    u.status = status_of(status);
    if (guard) u.guard = state::SessionGuard{};
    state_->update_session_entry(id, gens_[id], u);
  }
  void drop(const std::string& id) {
    state_->unregister_session(id, gens_[id]);
    gens_.erase(id);
  }

  velmora::testing::TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<runtime::Notify> ui_ = std::make_shared<runtime::Notify>();
  std::shared_ptr<update::Progress> progress_ = std::make_shared<update::Progress>();
  std::shared_ptr<RecordingView> view_ = std::make_shared<RecordingView>();
  std::shared_ptr<state::AgentState> state_;
  std::map<std::string, std::uint64_t> gens_;
  StatusInputs in_;
};

TEST_F(StatusTask, ConnectionsAndTheNoticeWindow) {
  StatusWatcher w(in_);
  w.tick();
  EXPECT_EQ(view_->take(), Events{}) << "nothing to show, nothing done";

  // Two viewers between two ticks: announced in list order, the notice shown at their size.
  put("1", "connected", false, "kim", "Office PC");
  put("2", "connected");
  w.tick();
  EXPECT_EQ(view_->take(),
            (Events{joined("kim · Office PC (10.0.0.1)"), joined("웹 브라우저 (10.0.0.2)"),
                    "resize 320x226", "show_notice"}));
  w.tick();
  EXPECT_EQ(view_->take(), Events{}) << "no change, no window call";

  // One leaves: the notice shrinks, nobody is announced, the window is not shown again.
  drop("2");
  w.tick();
  EXPECT_EQ(view_->take(), Events{"resize 320x120"});

  // One that comes and goes between two ticks is never announced.
  put("3", "connected");
  drop("3");
  w.tick();
  EXPECT_EQ(view_->take(), Events{});

  // The last one leaves: hidden; the same id coming back is announced again and shown again.
  drop("1");
  w.tick();
  EXPECT_EQ(view_->take(), Events{"hide_notice"});
  put("1", "connected");
  w.tick();
  EXPECT_EQ(view_->take(),
            (Events{joined("웹 브라우저 (10.0.0.1)"), "resize 320x120", "show_notice"}));
}

TEST_F(StatusTask, GuardOncePerRunAndCollapseReset) {
  StatusWatcher w(in_);
  put("1", "connected");
  w.tick();
  view_->take();
  state_->set_notice_collapsed(true);
  w.tick();
  EXPECT_EQ(view_->take(), Events{"resize 64x30"});
  w.tick();
  EXPECT_EQ(view_->take(), Events{}) << "stays collapsed while nothing new happens";

  // The guard comes on: one notification, the notice expands and grows by 92.
  put("1", "connected", true);
  w.tick();
  EXPECT_EQ(view_->take(), (Events{kGuard, "resize 320x212"}));
  EXPECT_FALSE(state_->notice_collapsed());

  // A second session under the guard while the first still has it: no new notification.
  put("2", "connected", true);
  w.tick();
  EXPECT_EQ(view_->take(), (Events{joined("웹 브라우저 (10.0.0.2)"), "resize 320x318"}));
  // Both guards end, one comes back: a new notification.
  put("1", "connected");
  put("2", "connected");
  w.tick();
  EXPECT_EQ(view_->take(), Events{"resize 320x226"});
  put("2", "connected", true);
  w.tick();
  EXPECT_EQ(view_->take(), (Events{kGuard, "resize 320x318"}));

  // Collapsed with two viewers; a third connecting expands it.
  put("2", "connected");
  state_->set_notice_collapsed(true);
  w.tick();
  EXPECT_EQ(view_->take(), Events{"resize 64x30"});
  put("3", "connected");
  w.tick();
  EXPECT_EQ(view_->take(), (Events{joined("웹 브라우저 (10.0.0.3)"), "resize 320x284"}));
  EXPECT_FALSE(state_->notice_collapsed());

  // Collapsed when the last viewer leaves: hidden and the flag cleared, so the next sees it open.
  state_->set_notice_collapsed(true);
  w.tick();
  view_->take();
  drop("1");
  drop("2");
  drop("3");
  w.tick();
  EXPECT_EQ(view_->take(), Events{"hide_notice"});
  EXPECT_FALSE(state_->notice_collapsed());
  put("4", "connected");
  w.tick();
  EXPECT_EQ(view_->take(),
            (Events{joined("웹 브라우저 (10.0.0.4)"), "resize 320x120", "show_notice"}));
}

TEST_F(StatusTask, RequestsOnceThenConnected) {
  StatusWatcher w(in_);
  put("7", "pending", false, "kim");
  w.tick();
  EXPECT_EQ(view_->take(), (Events{request("10.0.0.7"), "show_main"}));
  w.tick();
  w.tick();
  EXPECT_EQ(view_->take(), Events{}) << "pending on several ticks: one notice, one raise";

  put("7", "connected");
  w.tick();
  EXPECT_EQ(view_->take(), (Events{joined("kim (10.0.0.7)"), "resize 320x120", "show_notice"}));

  // A rejected request, then a new one under a new id.
  put("8", "pending");
  w.tick();
  view_->take();
  drop("8");
  w.tick();
  put("9", "pending");
  w.tick();
  EXPECT_EQ(view_->take(), (Events{request("10.0.0.9"), "show_main"}));
}

TEST_F(StatusTask, ArrivalsBatchedUntilAQuietTick) {
  StatusWatcher w(in_);
  state_->queue_arrived_file("/srv/in/a.txt");
  w.tick();
  state_->queue_arrived_file("/srv/in/b.txt");
  w.tick();
  state_->queue_arrived_file("/srv/in/c.txt");
  w.tick();
  EXPECT_EQ(view_->take(), Events{});
  w.tick();
  EXPECT_EQ(view_->take(),
            Events{"notify Velmora: 파일 도착|3개 파일을 받았습니다. 저장 위치: /srv/in"});
  w.tick();
  EXPECT_EQ(view_->take(), Events{});

  state_->queue_arrived_file("/srv/in/a.txt");
  state_->queue_arrived_file("/srv/other/b.txt");
  w.tick();
  w.tick();
  EXPECT_EQ(view_->take(),
            Events{"notify Velmora: 파일 도착|2개 파일을 받았습니다. 저장 위치: /srv/in 외"});
}

TEST_F(StatusTask, TooltipAndProgressText) {
  StatusWatcher w(in_);
  w.tick();
  EXPECT_EQ(view_->take(true), Events{"tooltip Velmora · 내 코드 받는 중 · 연결 0"});

  state_->set_code("1234567890", false, std::nullopt);
  put("1", "connected");
  update::set_progress(*progress_, update::Downloading{"1.2.3", 42});
  w.tick();
  auto got = view_->take(true);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0], "version 업데이트 내려받는 중… 1.2.3 (42%)");
  EXPECT_EQ(got[1],
            "tooltip Velmora · 내 코드 123 456 7890 · 연결 1\n업데이트 내려받는 중… 1.2.3 (42%)");

  w.tick();
  EXPECT_EQ(
      view_->take(true),
      Events{"tooltip Velmora · 내 코드 123 456 7890 · 연결 1\n업데이트 내려받는 중… 1.2.3 (42%)"})
      << "the version item is set only when its text changes";

  update::set_progress(*progress_, std::nullopt);
  w.tick();
  EXPECT_EQ(view_->take(true),
            (Events{"version Velmora 0.2.4", "tooltip Velmora · 내 코드 123 456 7890 · 연결 1"}));
}

TEST_F(StatusTask, TrayMenuHandler) {
  int quits = 0;
  auto quit = [&] { ++quits; };
  state_->set_notice_collapsed(true);
  ui_->try_take();
  on_tray_menu("show-notice", *state_, *view_, quit);
  EXPECT_FALSE(state_->notice_collapsed());
  EXPECT_TRUE(ui_->try_take()) << "expanding wakes the status task";
  for (auto id : {"version", "", "Open", "open"})
    on_tray_menu(id, *state_, *view_, quit);
  EXPECT_EQ(view_->take(), Events{"show_main"});
  EXPECT_EQ(quits, 0);
  on_tray_menu("quit", *state_, *view_, quit);
  EXPECT_EQ(quits, 1);
}

// The task itself on the runtime: it wakes on the signal at once and on the clock's second.
TEST_F(StatusTask, WakesOnSignalAndEverySecond) {
  runtime::Runtime rt(1, 1);
  runtime::spawn_detached(rt.executor(), run_status_watcher(in_), "status");
  put("1", "connected");
  ui_->notify();
  ASSERT_TRUE(velmora::testing::eventually([&] { return view_->count_of(kConnected) == 1; }))
      << "the signal ends the wait without the clock moving";

  put("2", "connected");
  ASSERT_TRUE(velmora::testing::eventually([&] {
    clock_->advance(kStatusTick);
    return view_->count_of(kConnected) == 2;
  }));
  rt.stop();
}

}  // namespace
}  // namespace velmora::host::tray

#include "host-app/update/task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>

#include "agent/state/config.hpp"
#include "host-app/update/tests/release_fixture.hpp"
#include "platform/testing/event_log.hpp"
#include "platform/testing/log_recorder.hpp"

namespace velmora::host::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::base64_of;
using testing::ReleaseServer;
using testing::Signer;
using velmora::testing::LogRecorder;
using velmora::testing::read_file;
using velmora::testing::TempDir;
using velmora::testing::write_file;

const std::string kDownloadNotice =
    "새 버전 0.3.0을(를) 내려받고 있습니다. 다 받으면 설치하고 Velmora가 다시 시작됩니다.";
const std::string kInstallNotice =
    "새 버전 0.3.0을(를) 설치합니다. 잠시 후 Velmora가 다시 시작됩니다.";

// The shell's side as the task sees it: windows, notifications and the restart request.
class TestShell final : public Shell {
 public:
  std::vector<std::string> window_labels() override {
    std::lock_guard lock(mu_);
    return labels_;
  }
  void notify(const std::string& title, const std::string& body) override {
    std::lock_guard lock(mu_);
    notes_.emplace_back(title, body);
    phases_at_notes_.push_back(progress_ ? progress_->read() : std::nullopt);
  }
  void request_restart() override {
    std::lock_guard lock(mu_);
    ++restarts_;
  }

  void set_labels(std::vector<std::string> l) {
    std::lock_guard lock(mu_);
    labels_ = std::move(l);
  }
  std::vector<std::pair<std::string, std::string>> notes() {
    std::lock_guard lock(mu_);
    return notes_;
  }
  std::vector<std::optional<UpdatePhase>> phases_at_notes() {
    std::lock_guard lock(mu_);
    return phases_at_notes_;
  }
  int restarts() {
    std::lock_guard lock(mu_);
    return restarts_;
  }
  std::shared_ptr<Progress> progress_;

 private:
  std::mutex mu_;
  std::vector<std::string> labels_{"main", "notice"};
  std::vector<std::pair<std::string, std::string>> notes_;
  std::vector<std::optional<UpdatePhase>> phases_at_notes_;
  int restarts_ = 0;
};

std::shared_ptr<state::AgentState> make_state() {
  state::AgentConfig c;
  c.device_id = "123456789";
  c.device_secret = std::string(64, 'e');
  c.salt = "AAECAwQFBgcICQoLDA0ODw==";
  auto s = state::new_agent_state(c, "/nonexistent/agent.json", "wss://x", {}, std::nullopt, {});
  EXPECT_TRUE(s) << s.error().full();
  return s ? *s : nullptr;
}

class UpdateTask : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(signer_.ok()) << "minisign is missing (scripts/install-deps)";
    ASSERT_GT(server_.port(), 0);
    fs::create_directories(dir_.path() / "install");
    write_file(program(), "old program");
    auto context = *build_app_context(builtin_assets());
    context.facility_settings["updater"]["endpoints"] = {server_.url("/lorvath/latest.json")};
    context.facility_settings["updater"]["pubkey"] = "  " + signer_.pubkey() + "\n";
    shell_->progress_ = progress_;
    in_.context = std::make_shared<AppContext>(std::move(context));
    in_.state = state_;
    in_.shell = shell_;
    in_.progress = progress_;
    in_.clock = clock_;
    in_.runtime = &rt_;
    // The first input of every busy test: the probe changes the world as the clock moves.
    in_.login_screen_agent_active = [this] {
      if (probe_) probe_();
      return login_screen_.load();
    };
    in_.clear_run_marker = [this] { marker_.push_back("clear"); };
    in_.start_crash_reporting = [this] { marker_.push_back("start"); };
    in_.updater.ca_file = server_.ca();
    in_.updater.installation =
        Installation{program(),
                     {"--autostart"},
                     [this](const fs::path& p, const std::vector<std::string>&) -> Status {
                       marker_.push_back("exec " + p.filename().string());
                       if (!exec_error_.empty()) return fail("{}", exec_error_);
                       return {};
                     }};
    LogRecorder::get().take();
  }
  fs::path program() const { return dir_.path() / "install" / "velmora"; }

  void publish(const std::string& version, const std::string& trusted, std::size_t size = 200000,
               bool length = true) {
    std::string body(size, 'q');
    write_file(dir_.path() / "srv" / "package", body);
    auto sig = signer_.sign(dir_.path() / "srv" / "package", trusted);
    json manifest = {{"version", version},
                     {"platforms",
                      {{"linux-x86_64",
                        {{"url", server_.url("/files/package")}, {"signature", base64_of(sig)}}}}}};
    write_file(dir_.path() / "srv" / "latest.json", manifest.dump());
    server_.routes({{"/lorvath/latest.json", {{"file", "latest.json"}}},
                    {"/files/package", {{"file", "package"}, {"length", length}}}});
  }

  Status cycle() {
    auto key = updater_pubkey(*in_.context);
    auto fut =
        boost::asio::co_spawn(rt_.executor(), run_update_cycle(in_, key), boost::asio::use_future);
    if (fut.wait_for(60s) != std::future_status::ready) return fail("the cycle did not end");
    return fut.get();
  }
  // The clock's sleeps since the mark.
  std::vector<Clock::duration> sleeps_since(std::size_t mark) const {
    auto all = clock_->sleeps();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end()};
  }

  TempDir dir_{"velmora-update-task"};
  bool made_ = fs::create_directories(dir_.path() / "srv");
  Signer signer_{dir_.path()};
  ReleaseServer server_{dir_.path() / "srv"};
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<state::AgentState> state_ = make_state();
  std::shared_ptr<TestShell> shell_ = std::make_shared<TestShell>();
  std::shared_ptr<Progress> progress_ = std::make_shared<Progress>();
  std::atomic<bool> login_screen_{false};
  std::function<void()> probe_;      // set before a cycle, run on the task's thread
  std::vector<std::string> marker_;  // run-marker hooks and exec, in order (task thread only)
  std::string exec_error_;
  runtime::Runtime rt_{2, 2};
  UpdateInputs in_;
};

TEST_F(UpdateTask, NoNewerVersionChangesNothing) {
  server_.routes({{"/lorvath/latest.json", {{"status", 204}}}});
  ASSERT_TRUE(cycle());
  publish("0.2.4", "version:0.2.4");
  ASSERT_TRUE(cycle());
  auto lines = LogRecorder::get().take();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       " INFO host_app::update: self-update: up to date (0.2.4)"),
            2);
  EXPECT_TRUE(shell_->notes().empty());
  EXPECT_FALSE(progress_->read());
  EXPECT_EQ(read_file(program()), "old program");
  EXPECT_TRUE(marker_.empty());
}

TEST_F(UpdateTask, AnUpdateWaitsForEverybodyThenInstallsAndRestarts) {
  publish("0.3.0", "version:0.3.0");
  // Busy at first three ways: the login-screen agent until +65 s, a connected session until
  // +95 s, a viewer window until +125 s.
  login_screen_ = true;
  auto session = state_->register_session("s1", "viewer", std::string("kim"), std::nullopt,
                                          [](state::HostCommand) { return true; });
  shell_->set_labels({"main", "notice", "viewer-0"});
  std::optional<Clock::time_point> t0;
  std::vector<std::optional<UpdatePhase>> phases_while_busy;
  probe_ = ([&] {
    auto now = clock_->now();
    if (!t0) t0 = now;
    phases_while_busy.push_back(progress_->read());
    if (now >= *t0 + 65s) login_screen_ = false;
    if (now >= *t0 + 95s) state_->unregister_session("s1", session);
    if (now >= *t0 + 125s) shell_->set_labels({"main", "notice"});
  });
  auto mark = clock_->sleeps().size();
  auto done = cycle();
  ASSERT_TRUE(done) << done.error().full();

  // Five retests 30 s apart, then the install notice and its 3 s pause, once.
  EXPECT_EQ(sleeps_since(mark), (std::vector<Clock::duration>{30s, 30s, 30s, 30s, 30s, 3s}));
  auto notes = shell_->notes();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], std::make_pair(std::string("Velmora 업데이트"), kDownloadNotice));
  EXPECT_EQ(notes[1], std::make_pair(std::string("Velmora 업데이트"), kInstallNotice));
  auto at_notes = shell_->phases_at_notes();
  EXPECT_EQ(at_notes[0], std::optional<UpdatePhase>(Downloading{"0.3.0", std::nullopt}));
  EXPECT_EQ(at_notes[1], std::optional<UpdatePhase>(Installing{"0.3.0"}));
  ASSERT_FALSE(phases_while_busy.empty());
  EXPECT_EQ(phases_while_busy[0], std::optional<UpdatePhase>(Downloading{"0.3.0", 100}));
  EXPECT_EQ(phases_while_busy[1], std::optional<UpdatePhase>(Waiting{"0.3.0"}));

  EXPECT_EQ(read_file(program()), std::string(200000, 'q'));
  EXPECT_EQ(marker_, (std::vector<std::string>{"clear", "exec velmora"}));
  EXPECT_EQ(shell_->restarts(), 1);
  auto lines = LogRecorder::get().take();
  for (const char* want :
       {" INFO host_app::update: self-update: downloading from=0.2.4 to=0.3.0",
        " INFO host_app::update: self-update: waiting until nobody is connected version=0.3.0",
        " INFO host_app::update: self-update: installing version=0.3.0",
        " INFO host_app::update: self-update: installed, restarting version=0.3.0"})
    EXPECT_EQ(std::count(lines.begin(), lines.end(), want), 1) << want;
}

TEST_F(UpdateTask, SomebodyConnectsDuringTheInstallPause) {
  publish("0.3.0", "version:0.3.0");
  std::optional<Clock::time_point> paused;
  probe_ = ([&] {
    auto phase = progress_->read();
    if (!paused && phase && std::holds_alternative<Installing>(*phase)) paused = clock_->now();
    // Connected from the end of the pause for a minute.
    login_screen_ = paused && clock_->now() < *paused + 60s;
  });
  auto mark = clock_->sleeps().size();
  ASSERT_TRUE(cycle());
  EXPECT_EQ(sleeps_since(mark), (std::vector<Clock::duration>{3s, 30s, 30s}));
  EXPECT_EQ(shell_->notes().size(), 2u);  // no second install notice
  auto lines = LogRecorder::get().take();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       " INFO host_app::update: self-update: waiting until nobody is connected "
                       "version=0.3.0"),
            1);
  EXPECT_EQ(marker_, (std::vector<std::string>{"clear", "exec velmora"}));
}

TEST_F(UpdateTask, FailedCyclesNameTheirStep) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
    std::size_t notes;
  };
  const std::vector<Case> cases = {
      {"wrong signature",
       [&] {
         publish("0.3.0", "version:0.3.0");
         write_file(dir_.path() / "srv" / "package", std::string(200000, 'Q'));
       },
       "download 0.3.0: the signature does not match the file", 1},
      {"signed for another version", [&] { publish("0.3.0", "version:0.2.9"); },
       "download 0.3.0: The update was signed for version 0.2.9 but the update endpoint announced "
       "version 0.3.0. The endpoint response may have been tampered with to force installing a "
       "different release.",
       1},
      {"package over the cap",
       [&] {
         publish("0.3.0", "version:0.3.0", 200000, false);
         in_.updater.max_package_bytes = 65536;
       },
       "download 0.3.0: the package is longer than the 65536 bytes accepted", 1},
      {"endpoint failing",
       [&] {
         server_.routes({{"/lorvath/latest.json", {{"status", 503}}}});
       },
       "check: Could not fetch a valid release JSON from the remote", 0},
      {"plain-HTTP endpoint",
       [&] {
         auto c = *in_.context;
         c.facility_settings["updater"]["endpoints"] = {"http://127.0.0.1:1/lorvath/latest.json"};
         in_.context = std::make_shared<AppContext>(std::move(c));
       },
       "the update endpoint http://127.0.0.1:1/lorvath/latest.json is not an HTTPS URL", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = shell_->notes().size();
    c.arrange();
    auto r = cycle();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), c.error) << r.error().full();
    EXPECT_EQ(shell_->notes().size() - before, c.notes);
    EXPECT_EQ(read_file(program()), "old program");
    EXPECT_TRUE(marker_.empty());
    in_.updater.max_package_bytes = kMaxPackageBytes;
  }
}

TEST_F(UpdateTask, AFailedInstallRearmsCrashReporting) {
  publish("0.3.0", "version:0.3.0");
  exec_error_ = "start velmora: Permission denied";
  auto r = cycle();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "install 0.3.0: start velmora: Permission denied");
  EXPECT_EQ(marker_, (std::vector<std::string>{"clear", "exec velmora", "start"}));
  EXPECT_EQ(shell_->restarts(), 0);

  // An installation that cannot be replaced fails before anything is started.
  marker_.clear();
  fs::remove(program());
  fs::create_directories(program() / "x");
  r = cycle();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().what().starts_with("install 0.3.0: replace ")) << r.error().what();
  EXPECT_EQ(marker_, (std::vector<std::string>{"clear", "start"}));
}

TEST_F(UpdateTask, BusyRule) {
  struct Case {
    bool login_screen;
    bool session;
    std::vector<std::string> labels;
    bool busy;
  };
  for (const auto& c : std::vector<Case>{
           {false, false, {}, false},
           {false, false, {"main", "notice", "viewer"}, false},
           {true, false, {"main"}, true},
           {false, true, {"main"}, true},
           {false, false, {"main", "viewer-"}, true},
           {false, false, {"viewer-12"}, true},
       }) {
    login_screen_ = c.login_screen;
    std::uint64_t gen = 0;
    if (c.session)
      gen = state_->register_session("s", "viewer", std::nullopt, std::nullopt,
                                     [](state::HostCommand) { return true; });
    shell_->set_labels(c.labels);
    EXPECT_EQ(any_session_busy(in_), c.busy)
        << c.login_screen << " " << c.session << " " << c.labels.size();
    if (c.session) state_->unregister_session("s", gen);
  }
}

// A clock whose sleeps move it at once until the limit; the sleep after that ends the task.
class GateClock final : public Clock {
 public:
  explicit GateClock(std::size_t limit) : limit_(limit) {}
  time_point now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  wall_time wall_now() const override { return std::chrono::system_clock::now(); }
  bool by_hand() const override { return true; }
  bool skip(duration d) override {
    if (sleeps_.push(d) > limit_) throw std::runtime_error("test over");
    std::lock_guard lock(mu_);
    now_ += d;
    return true;
  }
  std::vector<duration> wait_done(std::chrono::seconds limit) {
    sleeps_.wait_for_count(limit_ + 1, limit);
    return sleeps_.snapshot();
  }

 private:
  mutable std::mutex mu_;
  std::size_t limit_;
  time_point now_{};
  velmora::testing::EventLog<duration> sleeps_;
};

TEST_F(UpdateTask, TheTaskChecksAfterFiveSecondsThenHourlyAfterEachCycle) {
  server_.routes({{"/lorvath/latest.json", {{"status", 503}}}});
  auto clock = std::make_shared<GateClock>(3);
  in_.clock = clock;
  progress_->set(Waiting{"9.9.9"});  // left over: every cycle's end clears it
  start_update_check(in_);
  auto sleeps = clock->wait_done(60s);
  EXPECT_EQ(sleeps, (std::vector<Clock::duration>{5s, 3600s, 3600s, 3600s}));
  ASSERT_TRUE(LogRecorder::get().wait_for("task self-update panicked: test over", 10s));
  auto lines = LogRecorder::get().take();
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(),
                 " WARN host_app::update: self-update: check: Could not fetch a valid release "
                 "JSON from the remote"),
      3);
  EXPECT_EQ(server_.requests().size(), 3u);
  EXPECT_FALSE(progress_->read());
}

TEST_F(UpdateTask, AKeyOfOnlyWhiteSpaceTurnsSelfUpdateOff) {
  auto c = *in_.context;
  c.facility_settings["updater"]["pubkey"] = " \t\u3000\n";
  in_.context = std::make_shared<AppContext>(std::move(c));
  start_update_check(in_);
  auto lines = LogRecorder::get().take();
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                " INFO host_app::update: self-update off: this build has no update public key"}));
  EXPECT_TRUE(clock_->sleeps().empty());
  EXPECT_FALSE(progress_->read());
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(UpdateTask, TheSystemsInstallationIsLeftToItsPackage) {
  for (const char* path : {"/usr/bin/velmora", "/opt/velmora/velmora", "/usr/../usr/bin/velmora"}) {
    in_.updater.installation->executable = path;
    start_update_check(in_);
    EXPECT_EQ(LogRecorder::get().take(),
              (std::vector<std::string>{" INFO host_app::update: self-update off: " +
                                        fs::path(path).lexically_normal().string() +
                                        " is the system's installation; its package updates it"}))
        << path;
  }
  EXPECT_TRUE(clock_->sleeps().empty());
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(system_installation("/usr2/bin/velmora"));
  EXPECT_FALSE(system_installation("/home/u/.local/bin/velmora"));
  EXPECT_FALSE(system_installation("/usr"));
}

}  // namespace
}  // namespace velmora::host::update

#include "host-app/shell/desktop.hpp"

#include <gtk/gtk.h>
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/use_future.hpp>

#include "agent/device/autostart.hpp"
#include "agent/signal_client/handover.hpp"
#include "agent/telemetry/crashreport.hpp"
#include "agent/telemetry/run_marker.hpp"
#include "base/clock.hpp"
#include "host-app/shell/commands.hpp"
#include "host-app/shell/host_commands.hpp"
#include "host-app/shell/icon.hpp"
#include "host-app/shell/main_thread.hpp"
#include "host-app/shell/tray_view.hpp"
#include "host-app/shell/viewer.hpp"
#include "host-app/shell/windows.hpp"
#include "host-app/texts/texts.hpp"
#include "host-app/tray/texts.hpp"
#include "host-app/update/task.hpp"
#include "platform/log.hpp"
#include "platform/x_connect.hpp"

namespace velmora::host::shell {

namespace {

constexpr std::string_view kTarget = "host_app";

class UpdateShell final : public update::Shell {
 public:
  UpdateShell(std::weak_ptr<Windows> windows, std::shared_ptr<tray::Notifier> notifier,
              std::function<void()> restart)
      : windows_(std::move(windows)),
        notifier_(std::move(notifier)),
        restart_(std::move(restart)) {}

  std::vector<std::string> window_labels() override {
    auto labels = run_on_main([w = windows_] {
      auto windows = w.lock();
      return windows ? windows->labels() : std::vector<std::string>{};
    });
    if (!labels) log::warn("host_app::update", "the window list did not come in time");
    return labels.value_or(std::vector<std::string>{});
  }
  void notify(const std::string& title, const std::string& body) override {
    notifier_->notify(title, body);
  }
  void request_restart() override { restart_(); }

 private:
  std::weak_ptr<Windows> windows_;
  std::shared_ptr<tray::Notifier> notifier_;
  std::function<void()> restart_;
};

// Waits for a stop signal on a thread of its own and ends the event loop.
class StopSignalThread {
 public:
  StopSignalThread(const sigset_t& set, GApplication* app) : set_(set) {
    thread_ = std::thread([this, app] {
      int sig = 0;
      sigwait(&set_, &sig);
      if (done_) return;
      log::info(kTarget, "stopping on signal {}", sig);
      post_to_main([app] { g_application_quit(app); });
    });
  }
  ~StopSignalThread() {
    done_ = true;
    // Wakes the wait with one of its own signals, aimed at that thread alone.
    for (int s = 1; s < NSIG; ++s)
      if (sigismember(&set_, s) == 1) {
        pthread_kill(thread_.native_handle(), s);
        break;
      }
    thread_.join();
  }

 private:
  sigset_t set_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class DesktopHost {
 public:
  explicit DesktopHost(DesktopLaunch launch) : in_(std::move(launch)) {
    app_ = gtk_application_new(in_.context->identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    auto table = std::make_shared<CommandTable>(in_.context->permissions, origin_);
    GApplication* app = G_APPLICATION(app_);
    table->set_in_place("quit_app", [app](const CommandCall& call) {
      return quit_app(call.label, [app] { g_application_quit(app); });
    });
    table->set_in_place("report_js_error", [](const CommandCall& call) {
      return report_js_error(call, [](std::string_view label, const JsError& e) {
        telemetry::crash::record_js_error(label, e.message, e.stack, e.page);
      });
    });
    windows_ = std::make_shared<Windows>(table, origin_);
    parts_.saves = std::make_shared<save::SaveState>();
    parts_.menus = std::make_shared<menubar::MenuStore>();
    parts_.windows = windows_;
    parts_.pool = &in_.runtime->blocking_pool();
    add_host_commands(*table, parts_);
    commands_ = table;
    windows_->on_destroyed(
        [parts = parts_](const std::string& label) { forget_window(parts, label); });
    g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
    g_signal_connect(app_, "shutdown", G_CALLBACK(on_shutdown), this);
  }
  ~DesktopHost() {
    tray_->icon.reset();
    windows_.reset();
    g_clear_object(&app_);
  }
  DesktopHost(const DesktopHost&) = delete;
  DesktopHost& operator=(const DesktopHost&) = delete;

  DesktopOutcome run() {
    std::optional<StopSignalThread> stop;
    if (in_.stop_signals) stop.emplace(*in_.stop_signals, G_APPLICATION(app_));
    const int status = g_application_run(G_APPLICATION(app_), 0, nullptr);
    DesktopOutcome out;
    out.exit_code = failed_ ? 1 : status;
    out.restart = restart_;
    return out;
  }

 private:
  static void on_activate(GApplication*, gpointer data) {
    auto* self = static_cast<DesktopHost*>(data);
    if (self->set_up_) {
      // A second start handed over to this one.
      show_main_window(self->windows_->window("main"));
      return;
    }
    self->set_up_ = true;
    if (auto s = self->setup(); !s) {
      log::error(kTarget, "set-up failed: {:#}", s.error());
      self->failed_ = true;
      g_application_quit(G_APPLICATION(self->app_));
      return;
    }
    g_application_hold(G_APPLICATION(self->app_));
  }

  static void on_shutdown(GApplication*, gpointer data) {
    if (static_cast<DesktopHost*>(data)->set_up_) telemetry::crash::clear_run_marker();
  }

  void restart() {
    restart_ = true;
    post_to_main([app = G_APPLICATION(app_)] { g_application_quit(app); });
  }

  Status setup() {
    telemetry::crash::start_crash_reporting();
    runtime::Runtime& rt = *in_.runtime;
    start::AgentLaunch launch = in_.agent_launch();
    launch.open_viewer = make_open_viewer_hook(origin_, main_thread_viewer_builder(windows_, app_));
    // The agent must not wait for the event loop: no window exists yet.
    auto started = runtime::asio::co_spawn(rt.executor(), start::agent_run(rt, std::move(launch)),
                                           runtime::asio::use_future)
                       .get();
    if (!started) return fail("start the agent: {:#}", started.error());
    if (started->ui) origin_->set(started->ui->port);
    apply_start_at_login(*started->state);
    start_update(*started);
    if (!started->ui) return fail("host UI did not start");
    const std::string main_url = fmt::format("{}#t={}", started->ui->url, started->ui->token);
    const std::string notice_url =
        fmt::format("{}notice.html#t={}", started->ui->url, started->ui->token);
    for (const auto& url : {main_url, notice_url})
      if (auto parsed = parse_absolute_url(url); !parsed) return fail("{}", parsed.error());
    state_ = started->state;
    if (in_.context->default_icon) set_default_window_icon(*in_.context->default_icon);

    auto notice_window = windows_->open(notice_window_spec(notice_url), app_);
    if (!notice_window) return fail("notice window: {}", notice_window.error());
    place_notice(*notice_window, tray::kNoticeCreated.width, tray::kNoticeCreated.height);

    WindowSpec main;
    main.label = "main";
    main.title = texts::kAppName;
    main.url = main_url;
    main.size = fit_window_size(Size{880, 620});
    main.min_size = main_window_min_size(main.size);
    main.visible = !in_.autostart;
    main.hide_on_close = true;
    main.pinned_navigation = true;
    if (auto w = windows_->open(main, app_); !w) return fail("main window: {}", w.error());
    return start_tray(*started);
  }

  // The tray icon and the status task that keeps it, the notice and the notifications current.
  Status start_tray(const start::AgentStart& started) {
    const std::string base_text = tray::version_text(in_.context->version);
    auto picture = load_app_icon(*in_.context);
    if (!picture) return fail("{:#}", picture.error());
    status_view_ = std::make_shared<DesktopStatusView>(windows_, tray_, notifier_);
    tray::TrayOptions options;
    options.tooltip = tray::tray_tooltip_text(*started.state);
    options.icon = std::move(*picture);
    options.menu = tray::tray_menu(base_text);
    options.on_menu = [this](const std::string& id) {
      tray::on_tray_menu(id, *state_, *status_view_,
                         [this] { g_application_quit(G_APPLICATION(app_)); });
    };
    options.on_activate = [this] { show_main_window(windows_->window("main")); };
    auto icon = tray::TrayIcon::create(std::move(options));
    // Without a tray (no StatusNotifierItem host on this desktop) the windows and notifications
    // still serve the owner.
    if (icon)
      tray_->icon = std::move(*icon);
    else
      log::warn(kTarget, "no tray icon: {:#}", icon.error());
    tray::StatusInputs status;
    status.state = started.state;
    if (started.context && started.context->signals)
      status.ui_changed = std::shared_ptr<runtime::Notify>(started.context->signals,
                                                           &started.context->signals->ui_changed);
    status.progress = progress_;
    status.view = status_view_;
    status.clock = real_clock();
    status.base_text = base_text;
    runtime::spawn_detached(in_.runtime->executor(), tray::run_status_watcher(std::move(status)),
                            "status");
    return {};
  }

  void start_update(const start::AgentStart& started) {
    update::UpdateInputs u;
    u.context = in_.context;
    u.state = started.state;
    u.shell = std::make_shared<UpdateShell>(windows_, notifier_, [this] { restart(); });
    u.progress = progress_;
    u.clock = real_clock();
    u.runtime = in_.runtime;
    u.login_screen_agent_active = [ctx = started.context] {
      return ctx && signal_client::login_screen_agent_active(*ctx);
    };
    u.clear_run_marker = [] { telemetry::crash::clear_run_marker(); };
    u.start_crash_reporting = [] { telemetry::crash::start_crash_reporting(); };
    update::start_update_check(std::move(u));
  }

  DesktopLaunch in_;
  GtkApplication* app_ = nullptr;
  std::shared_ptr<PinnedOrigin> origin_ = std::make_shared<PinnedOrigin>();
  std::shared_ptr<const CommandTable> commands_;
  std::shared_ptr<Windows> windows_;
  HostCommandParts parts_;
  std::shared_ptr<update::Progress> progress_ = std::make_shared<update::Progress>();
  std::shared_ptr<tray::Notifier> notifier_ =
      std::make_shared<tray::Notifier>(std::string(texts::kAppName));
  std::shared_ptr<TrayParts> tray_ = std::make_shared<TrayParts>();
  std::shared_ptr<DesktopStatusView> status_view_;
  std::shared_ptr<state::AgentState> state_;
  bool set_up_ = false;
  bool failed_ = false;
  bool restart_ = false;
};

}  // namespace

void apply_start_at_login(const state::AgentState& state) {
  if (state.autostart_off()) return;
  Status written = device::enable_autostart(state);
  if (written)
    log::info(kTarget, "start at login is on");
  else
    log::warn(kTarget, "cannot set start at login: {:#}", written.error());
}

DesktopOutcome run_desktop(DesktopLaunch launch) {
  if (auto why = no_display_reason(launch.env)) return DesktopOutcome{0, false, *why};
  bool opened = false;
  {
    std::lock_guard lock(platform::x_connect_lock());
    opened = gtk_init_check(nullptr, nullptr);
  }
  if (!opened) {
    std::string display = launch.env("DISPLAY").value_or("");
    return DesktopOutcome{0, false, fmt::format("cannot open the display {}", display)};
  }
  DesktopHost host(std::move(launch));
  return host.run();
}

}  // namespace velmora::host::shell

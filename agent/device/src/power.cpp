#include "agent/device/power.hpp"

#include <pthread.h>
#include <unistd.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/console.hpp"
#include "platform/log.hpp"
#include "platform/logind.hpp"
#include "platform/screensaver.hpp"
#include "platform/x_connect.hpp"

namespace velmora::device {
namespace {

constexpr std::string_view kTarget = "agent::power";
constexpr auto kRestartDelay = std::chrono::seconds(5);

constexpr std::string_view kWho = "Velmora";
constexpr std::string_view kWhy = "a remote viewer is connected";
constexpr auto kLockStep = std::chrono::milliseconds(250);

// The X server's own screen saver and display power saving held off (MIT-SCREEN-SAVER Suspend)
// while this connection lasts: the server ends the suspension with the connection, so it goes
// with the agent whatever way the agent ends.
class XSaverSuspend {
 public:
  explicit XSaverSuspend(const std::string& display) {
    {
      std::lock_guard lock(platform::x_connect_lock());
      c_ = xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
    }
    if (xcb_connection_has_error(c_)) {
      log::debug(kTarget, "no X screen saver to suspend: cannot connect to the X display");
      return;
    }
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_screensaver_id);
    if (!ext || !ext->present) {
      log::debug(kTarget, "no X screen saver to suspend: no MIT-SCREEN-SAVER");
      return;
    }
    xcb_generic_error_t* err = xcb_request_check(c_, xcb_screensaver_suspend_checked(c_, 1));
    if (err) {
      std::free(err);
      log::debug(kTarget, "the X server refused to suspend its screen saver");
      return;
    }
    log::info(kTarget, "the X screen saver and display power saving are suspended");
  }
  XSaverSuspend(const XSaverSuspend&) = delete;
  XSaverSuspend& operator=(const XSaverSuspend&) = delete;
  ~XSaverSuspend() { xcb_disconnect(c_); }
  // Reads and drops what the server sends every client (MappingNotify), so that nothing piles up.
  void drain() {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c_))
      std::free(ev);
  }

 private:
  xcb_connection_t* c_ = nullptr;
};

void keep_awake_loop(std::stop_token token, std::shared_ptr<std::atomic<bool>> stop, PowerEnv env) {
  ::pthread_setname_np(::pthread_self(), "keep-awake");
  XSaverSuspend x_saver(env.display);
  const platform::Logind logind(env.bus_address);
  // Desktops without a screen saver service simply have no such inhibit.
  std::optional<platform::ScreenSaverInhibit> screen;
  if (auto taken = platform::ScreenSaver(env.session_bus_address)
                       .inhibit(std::string(kWho), std::string(kWhy)))
    screen.emplace(std::move(*taken));
  else
    log::debug(kTarget, "no screen-saver inhibit: {:#}", taken.error());
  platform::Fd held;
  bool warned = false;
  std::mutex m;
  std::condition_variable_any wake;  // only the handle's stop request wakes it early
  while (!stop->load() && !token.stop_requested()) {
    if (held.get() < 0) {
      auto taken = logind.inhibit("sleep:idle", std::string(kWho), std::string(kWhy), "block");
      if (taken) {
        held = std::move(*taken);
        warned = false;
      } else if (!warned) {
        log::warn(kTarget, "cannot keep the computer awake: {:#}", taken.error());
        warned = true;
      }
    }
    std::unique_lock lock(m);
    wake.wait_for(lock, token, env.keep_awake_period, [] { return false; });
    x_saver.drain();
  }
  // Closing the descriptor withdraws the inhibitor; the screen-saver inhibit goes with `screen`,
  // the X server's suspension with `x_saver`.
}

// Whether the session shows as locked before the deadline: its LockedHint, which the screen
// locker sets. A screen saver that only blanks the screen is no lock.
Status confirm_locked(const platform::Logind& logind, const std::string& session,
                      const PowerEnv& env) {
  const auto deadline = std::chrono::steady_clock::now() + env.lock_deadline;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const auto step = std::clamp(left, std::chrono::milliseconds(0), kLockStep);
    auto hint = logind.wait_locked_hint(session, step);
    if (hint && *hint) return {};
    if (left <= std::chrono::milliseconds(0))
      return fail("session {} did not lock within {} ms", session, env.lock_deadline.count());
    if (!hint) std::this_thread::sleep_for(step);  // logind cannot be asked: no event to wait on
  }
}

// The name of this process's logind session.
std::optional<std::string> own_session(const platform::Logind& logind) {
  if (auto name = logind.session_of_pid(::getpid())) return name;
  if (auto id = platform::current_session_id()) return platform::session_name(*id);
  return std::nullopt;
}

}  // namespace

std::optional<state::KeepAwakeHandle> keep_awake(bool dry_run, const PowerEnv& env) {
  if (dry_run) {
    log::info(kTarget, "dry-run: keep-awake requested (not applied)");
    return std::nullopt;
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  try {
    return state::KeepAwakeHandle{stop, std::jthread(keep_awake_loop, stop, env)};
  } catch (const std::system_error& e) {
    log::warn(kTarget, "cannot start keep-awake thread: {}", e.what());
    return std::nullopt;
  }
}

Status lock_workstation(bool dry_run, const PowerEnv& env) {
  if (dry_run) {
    log::info(kTarget, "dry-run: screen lock requested (not applied)");
    return {};
  }
  const platform::Logind logind(env.bus_address);
  auto session = own_session(logind);
  Status locked = fail("no session to lock");
  if (session) locked = logind.lock_session(*session);
  if (locked) locked = confirm_locked(logind, *session, env);
  if (!locked)
    log::event(log::Level::Warn, kTarget, {{"cause", locked.error().full()}},
               "LockWorkStation failed");
  return locked;
}

Status restart_computer(bool dry_run, const PowerEnv& env) {
  if (dry_run) {
    log::info(kTarget, "dry-run: restart requested (not applied)");
    return {};
  }
  std::shared_ptr<Clock> clock = env.clock ? env.clock : real_clock();
  try {
    std::thread([clock, address = env.bus_address] {
      if (!clock->skip(kRestartDelay)) std::this_thread::sleep_for(kRestartDelay);
      if (auto r = platform::Logind(address).reboot(); !r)
        log::warn(kTarget, "restart failed: {:#}", r.error());
    }).detach();
  } catch (const std::system_error& e) {
    return fail("cannot start the restart: {}", e.what());
  }
  return {};
}

}  // namespace velmora::device

#include "host-app/update/task.hpp"

#include <algorithm>
#include <limits>

#include "host-app/texts/texts.hpp"
#include "platform/log.hpp"
#include "runtime/select.hpp"

namespace velmora::host::update {

namespace {

constexpr std::string_view kTarget = "host_app::update";

void log_version(std::string_view message, const std::string& version) {
  log::emit(log::Level::Info, kTarget, std::string(message), {log::Field("version", version)});
}

}  // namespace

std::optional<std::uint8_t> download_percent(std::uint64_t received,
                                             std::optional<std::uint64_t> total) {
  if (!total || *total == 0) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t scaled = received > kMax / 100 ? kMax : received * 100;
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(scaled / *total, 100));
}

std::optional<std::optional<std::uint8_t>> PercentTracker::feed(
    std::uint64_t chunk, std::optional<std::uint64_t> total) {
  received_ = chunk > std::numeric_limits<std::uint64_t>::max() - received_
                  ? std::numeric_limits<std::uint64_t>::max()
                  : received_ + chunk;
  auto percent = download_percent(received_, total);
  if (last_ && *last_ == percent) return std::nullopt;
  last_ = percent;
  return last_;
}

void notify_update(const UpdateInputs& in, const std::string& body) {
  if (in.shell) in.shell->notify(std::string(texts::kUpdateTitle), body);
}

bool any_session_busy(const UpdateInputs& in) {
  if (in.login_screen_agent_active && in.login_screen_agent_active()) return true;
  // A session counts whether it connects, waits for the owner or is admitted.
  if (in.state && !in.state->status_snapshot().sessions.empty()) return true;
  if (in.shell) {
    for (const auto& label : in.shell->window_labels())
      if (label.starts_with("viewer-")) return true;
  }
  return false;
}

void start_update_check(UpdateInputs in) {
  std::string key = in.context ? updater_pubkey(*in.context) : std::string();
  if (key.empty()) {
    log::info(kTarget, "self-update off: this build has no update public key");
    return;
  }
  std::filesystem::path program;
  if (in.updater.installation) {
    program = in.updater.installation->executable;
  } else if (auto here = current_installation()) {
    program = here->executable;
  }
  if (system_installation(program)) {
    log::info(kTarget, "self-update off: {} is the system's installation; its package updates it",
              program.lexically_normal().string());
    return;
  }
  auto ex = in.runtime->executor();
  runtime::spawn_detached(ex, update_loop(std::move(in), std::move(key)), "self-update");
}

runtime::Task<void> update_loop(UpdateInputs in, std::string pubkey) {
  co_await runtime::sleep(*in.clock, kFirstCycleDelay);
  while (true) {
    auto cycle = run_update_cycle(in, pubkey);
    auto done = co_await std::move(cycle);
    if (!done) log::warn(kTarget, "self-update: {}", done.error().full());
    set_progress(*in.progress, std::nullopt);
    co_await runtime::sleep(*in.clock, kCyclePause);
  }
}

runtime::Task<Status> run_update_cycle(const UpdateInputs& in, const std::string& pubkey) {
  auto& pool = in.runtime->blocking_pool();
  UpdaterOptions options = in.updater;
  options.pubkey = pubkey;
  options.check_timeout = kCheckTimeout;
  auto built = Updater::build(*in.context, std::move(options));
  if (!built) co_return fail("{}", built.error().full());
  auto updater = std::make_shared<Updater>(std::move(*built));

  auto check = runtime::run_blocking(
      pool, [updater] { return updater->check_for_update(); }, "check");
  auto checked = co_await std::move(check);
  if (!checked) co_return fail("check: {}", checked.error().full());
  if (!*checked) co_return fail("check: {}", checked->error().full());
  if (!**checked) {
    log::info(kTarget, "self-update: up to date ({})", updater->current_version());
    co_return Status{};
  }
  auto offer = std::make_shared<UpdateOffer>(std::move(***checked));
  const std::string version = offer->version;
  log::emit(log::Level::Info, kTarget, "self-update: downloading",
            {log::Field("from", updater->current_version()), log::Field("to", version)});
  set_progress(*in.progress, Downloading{version, std::nullopt});
  notify_update(in, texts::update_downloading_notice(version));

  offer->download_timeout = kDownloadTimeout;
  auto progress = in.progress;
  auto tracker = std::make_shared<PercentTracker>();
  auto on_chunk = [tracker, progress, version](std::uint64_t chunk,
                                               std::optional<std::uint64_t> total) {
    if (auto changed = tracker->feed(chunk, total))
      set_progress(*progress, Downloading{version, *changed});
  };
  auto fetch = updater->download_update(
      *offer, on_chunk, [] {}, pool);
  auto downloaded = co_await std::move(fetch);
  if (!downloaded) co_return fail("download {}: {}", version, downloaded.error().full());
  auto package = std::make_shared<VerifiedPackage>(std::move(*downloaded));

  bool notice_shown = false;
  while (true) {
    if (any_session_busy(in)) {
      log_version("self-update: waiting until nobody is connected", version);
      set_progress(*in.progress, Waiting{version});
      while (any_session_busy(in))
        co_await runtime::sleep(*in.clock, kBusyRetest);
    }
    set_progress(*in.progress, Installing{version});
    if (!notice_shown) {
      notice_shown = true;
      notify_update(in, texts::update_installing_notice(version));
      co_await runtime::sleep(*in.clock, kInstallNoticePause);
    }
    if (!any_session_busy(in)) break;
  }

  log_version("self-update: installing", version);
  if (in.clear_run_marker) in.clear_run_marker();
  auto install = runtime::run_blocking(
      pool,
      [updater, offer, package] { return updater->install_update(*offer, std::move(*package)); },
      "install");
  auto installed = co_await std::move(install);
  std::optional<std::string> error;
  if (!installed)
    error = installed.error().full();
  else if (!*installed)
    error = installed->error().full();
  if (error) {
    if (in.start_crash_reporting) in.start_crash_reporting();
    co_return fail("install {}: {}", version, *error);
  }
  log_version("self-update: installed, restarting", version);
  if (in.shell) in.shell->request_restart();
  co_return Status{};
}

}  // namespace velmora::host::update

#include "host-app/tray/status.hpp"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "host-app/texts/texts.hpp"
#include "host-app/tray/texts.hpp"
#include "runtime/select.hpp"

namespace velmora::host::tray {

namespace {

std::set<std::string> ids_of(const auto& sessions) {
  std::set<std::string> ids;
  for (const auto& s : sessions) {
    if constexpr (std::is_pointer_v<std::decay_t<decltype(s)>>)
      ids.insert(s->id);
    else
      ids.insert(s.id);
  }
  return ids;
}

}  // namespace

void StatusWatcher::tick() {
  auto& view = *in_.view;
  auto& state = *in_.state;

  std::optional<std::string> progress_text;
  if (in_.progress) {
    if (auto phase = update::read_progress(*in_.progress))
      progress_text = update::update_progress_text(*phase);
  }
  if (progress_text != last_progress_text_) {
    view.set_version_text(progress_text ? *progress_text : in_.base_text);
    last_progress_text_ = std::move(progress_text);
  }

  std::string tooltip = tray_tooltip_text(state);
  if (last_progress_text_) tooltip = fmt::format("{}\n{}", tooltip, *last_progress_text_);
  view.set_tooltip(tooltip);

  announce_arrivals();

  auto snapshot = state.status_snapshot();
  auto connected = connected_sessions(snapshot.sessions);
  bool any_new = false;
  for (const auto* s : connected) {
    if (seen_connected_.contains(s->id)) continue;
    any_new = true;
    view.notify(std::string(texts::kViewerConnectedTitle),
                texts::viewer_connected(session_display_name(*s)));
  }
  seen_connected_ = ids_of(connected);

  bool guard = false;
  for (const auto* s : connected)
    guard = guard || s->guard.has_value();
  if (guard && !guard_shown_) {
    view.notify(std::string(texts::kGuardTitle), std::string(texts::kGuardBody));
    any_new = true;
  }
  sync_notice(connected.size(), any_new, guard);

  auto pending = pending_sessions(std::move(snapshot.sessions));
  for (const auto& s : pending) {
    if (seen_pending_.contains(s.id)) continue;
    view.notify(std::string(texts::kConnectRequestTitle), texts::connect_request(s.source));
    view.show_main();
  }
  seen_pending_ = ids_of(pending);
}

void StatusWatcher::announce_arrivals() {
  auto arrived = in_.state->take_arrived_files();
  if (!arrived.empty()) {
    arrival_batch_.insert(arrival_batch_.end(), std::make_move_iterator(arrived.begin()),
                          std::make_move_iterator(arrived.end()));
    return;
  }
  if (auto text = arrival_notice_text(arrival_batch_)) in_.view->notify(text->first, text->second);
  arrival_batch_.clear();
}

void StatusWatcher::sync_notice(std::size_t n, bool any_new, bool guard) {
  auto& state = *in_.state;
  if (state.notice_collapsed() && (n == 0 || any_new)) state.set_notice_collapsed(false);
  bool collapsed = n > 0 && state.notice_collapsed();
  if (n == shown_count_ && collapsed == shown_collapsed_ && guard == guard_shown_) return;

  guard_shown_ = guard;
  auto& view = *in_.view;
  if (n > 0) {
    auto size = notice_size(n, collapsed, guard);
    view.resize_notice(size.width, size.height);
    if (shown_count_ == 0) view.show_notice();
  } else {
    view.hide_notice();
  }
  shown_count_ = n;
  shown_collapsed_ = collapsed;
}

runtime::Task<void> run_status_watcher(StatusInputs in) {
  auto ex = co_await boost::asio::this_coro::executor;
  StatusWatcher watcher(in);
  runtime::Selector select;
  for (;;) {
    runtime::Timer sleep(ex, *in.clock);
    sleep.set(in.clock->now() + kStatusTick);
    runtime::Wake changed(*in.ui_changed);
    auto wait = select(sleep, changed);
    co_await std::move(wait);
    watcher.tick();
  }
}

void on_tray_menu(std::string_view id, state::AgentState& state, StatusView& view,
                  const std::function<void()>& quit) {
  if (id == "show-notice")
    state.set_notice_collapsed(false);
  else if (id == "open")
    view.show_main();
  else if (id == "quit" && quit)
    quit();
}

}  // namespace velmora::host::tray

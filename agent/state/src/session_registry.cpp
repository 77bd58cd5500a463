#include "agent/state/session_registry.hpp"

#include <algorithm>
#include <utility>

#include "platform/log.hpp"

namespace velmora::state {

namespace {

constexpr std::size_t kMaxTransfers = 30;

SessionView view_of(const SessionEntry& e, std::uint64_t since_secs) {
  SessionView view = e.view;
  view.since_secs = since_secs;
  return view;
}

// The entry of that id and generation, or null; under the registry lock.
SessionEntry* entry_of(std::map<std::string, SessionEntry>& sessions, const std::string& id,
                       std::uint64_t generation) {
  auto it = sessions.find(id);
  if (it == sessions.end() || it->second.generation != generation) return nullptr;
  return &it->second;
}

std::uint64_t whole_seconds(Clock::time_point from, Clock::time_point to) {
  if (to < from) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

}  // namespace

std::uint64_t SessionRegistry::register_session(const std::string& id, const std::string& source,
                                                std::optional<std::string> user,
                                                std::optional<std::string> viewer_name,
                                                Permissions permissions, ControlSend control) {
  SessionEntry entry;
  entry.view.id = id;
  entry.view.source = source;
  entry.view.permissions = permissions;
  entry.view.user = std::move(user);
  entry.view.viewer_name = std::move(viewer_name);
  entry.since = clock_.now();
  entry.control = std::move(control);
  std::optional<SessionEntry> replaced;
  std::uint64_t generation;
  {
    std::lock_guard lock(sessions_mu_);
    generation = next_generation_++;
    entry.generation = generation;
    auto it = sessions_.find(id);
    if (it != sessions_.end()) {
      replaced = std::move(it->second);
      it->second = std::move(entry);
    } else {
      sessions_.emplace(id, std::move(entry));
    }
  }
  // `replaced` goes here, outside the lock, closing the earlier session's control queue.
  return generation;
}

std::optional<SessionView> SessionRegistry::session_snapshot(const std::string& id) const {
  std::lock_guard lock(sessions_mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second.view;
}

std::vector<SessionView> SessionRegistry::session_views() const {
  std::vector<SessionView> views;
  {
    auto t = clock_.now();
    std::lock_guard lock(sessions_mu_);
    views.reserve(sessions_.size());
    for (const auto& [id, e] : sessions_)
      views.push_back(view_of(e, whole_seconds(e.since, t)));
  }
  std::sort(views.begin(), views.end(),
            [](const SessionView& a, const SessionView& b) { return a.id < b.id; });
  return views;
}

std::vector<SessionSource> SessionRegistry::session_sources() const {
  std::vector<SessionSource> sources;
  std::lock_guard lock(sessions_mu_);
  sources.reserve(sessions_.size());
  for (const auto& [id, e] : sessions_)
    sources.push_back(SessionSource{e.view.source, e.connected});
  return sources;
}

bool SessionRegistry::unregister_session(const std::string& id, std::uint64_t generation) {
  std::optional<SessionEntry> removed;
  bool gone = false;
  {
    std::lock_guard lock(sessions_mu_);
    auto it = sessions_.find(id);
    if (it != sessions_.end() && it->second.generation == generation) {
      removed = std::move(it->second);
      sessions_.erase(it);
      gone = sessions_.empty();
    }
  }
  const bool found = removed.has_value();
  removed.reset();  // outside the lock: closes the session's control queue
  if (gone && hooks_.sessions_gone) hooks_.sessions_gone();
  return found;
}

void SessionRegistry::update_session_entry(const std::string& id, std::uint64_t generation,
                                           SessionUpdate update) {
  auto t = clock_.now();
  std::lock_guard lock(sessions_mu_);
  SessionEntry* e = entry_of(sessions_, id, generation);
  if (!e) return;
  e->connected = update.connected;
  static_cast<SessionReport&>(e->view) = std::move(update);
  e->view.since_secs = whole_seconds(e->since, t);
}

std::size_t SessionRegistry::connected_session_count() const {
  std::lock_guard lock(sessions_mu_);
  return static_cast<std::size_t>(std::count_if(
      sessions_.begin(), sessions_.end(), [](const auto& kv) { return kv.second.connected; }));
}

Status SessionRegistry::signal_session(const std::string& id, HostCommand command) {
  ControlSend control;
  {
    std::lock_guard lock(sessions_mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return fail("not_found");
    control = it->second.control;
  }
  if (!control || !control(std::move(command))) return fail("not_found");
  return {};
}

std::size_t SessionRegistry::announce_handover() {
  std::vector<ControlSend> controls;
  {
    std::lock_guard lock(sessions_mu_);
    controls.reserve(sessions_.size());
    for (const auto& [id, e] : sessions_)
      controls.push_back(e.control);
  }
  std::size_t told = 0;
  for (auto& c : controls)
    if (c && c(host_command::Handover{})) ++told;
  if (told < controls.size())
    log::event(log::Level::Warn, "agent::state", {{"sessions", controls.size()}, {"told", told}},
               "some sessions could not be told about the handover");
  return told;
}

void SessionRegistry::upsert_transfer(const std::string& session_id, std::uint64_t generation,
                                      TransferInfo info) {
  auto t = clock_.now();
  std::lock_guard lock(sessions_mu_);
  SessionEntry* e = entry_of(sessions_, session_id, generation);
  if (!e) return;
  auto& transfers = e->view.transfers;
  for (auto& row : transfers) {
    if (row.job == info.job && row.direction == info.direction) {
      info.started_secs = row.started_secs;
      row = std::move(info);
      return;
    }
  }
  info.started_secs = whole_seconds(e->since, t);
  // The oldest row that is not running makes room, else the oldest; never the row being added.
  if (transfers.size() >= kMaxTransfers) {
    auto victim = std::find_if(transfers.begin(), transfers.end(), [](const TransferInfo& r) {
      return r.status != TransferStatus::Running;
    });
    if (victim == transfers.end()) victim = transfers.begin();
    transfers.erase(victim);
  }
  transfers.push_back(std::move(info));
}

void SessionRegistry::set_transfer_status(const std::string& session_id, std::uint64_t generation,
                                          std::uint32_t job, TransferStatus status) {
  std::lock_guard lock(sessions_mu_);
  SessionEntry* e = entry_of(sessions_, session_id, generation);
  if (!e) return;
  for (auto& row : e->view.transfers) {
    if (row.job == job) {
      row.status = status;
      break;
    }
  }
}

void SessionRegistry::sync_keep_awake(bool keep_awake_on) {
  bool wanted = keep_awake_on && connected_session_count() > 0;
  std::optional<KeepAwakeHandle> ended;  // its thread is joined outside the lock
  std::lock_guard lock(keep_awake_mu_);
  if (!wanted) {
    if (keep_awake_handle_) {
      if (keep_awake_handle_->stop) keep_awake_handle_->stop->store(true);
      ended = std::exchange(keep_awake_handle_, std::nullopt);
    }
    return;
  }
  if (!keep_awake_handle_ && hooks_.keep_awake) keep_awake_handle_ = hooks_.keep_awake(dry_run_);
}

}  // namespace velmora::state

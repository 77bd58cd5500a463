#include "agent/state/agent_state.hpp"

#include <algorithm>

#include "base/secret_bytes.hpp"
#include "base/utf8.hpp"
#include "platform/log.hpp"
#include "protocol/code.hpp"
#include "protocol/proof.hpp"
#include "protocol/text.hpp"

namespace velmora::state {

namespace {

constexpr std::size_t kMaxTransfers = 30;
constexpr std::size_t kMaxArrivedFiles = 200;
constexpr std::size_t kMaxSavedDevices = 200;
constexpr std::size_t kMaxNameChars = 40;
constexpr std::uint32_t kOtpFailureLimit = 10;

StateServices with_clock(StateServices s) {
  if (!s.clock) s.clock = real_clock();
  return s;
}

Error refusal(std::string_view prefix, const Error& e) {
  return Error(fmt::format("{}: {:#}", prefix, e));
}

}  // namespace

// --- Construction.

Result<std::shared_ptr<AgentState>> new_agent_state(AgentConfig config,
                                                    std::filesystem::path config_path,
                                                    std::string server_url, StateFlags flags,
                                                    std::optional<std::filesystem::path> file_root,
                                                    StateServices services) {
  auto permanent = check_permanent_record(config);
  if (!permanent) return std::unexpected(std::move(permanent.error()));
  auto salt = protocol::base64_decode(config.salt);
  if (!salt) return std::unexpected(std::move(salt.error()).context("config salt is not base64"));
  auto otp = new_one_time_code(std::move(*salt), *permanent, config.settings.otp_length,
                               config.settings.otp_digits_only);
  if (!otp) return std::unexpected(std::move(otp.error()));
  return std::shared_ptr<AgentState>(
      new AgentState(std::move(config), std::move(config_path), std::move(server_url), flags,
                     std::move(file_root), std::move(services), std::move(*otp)));
}

AgentState::AgentState(AgentConfig config, std::filesystem::path config_path,
                       std::string server_url, StateFlags flags,
                       std::optional<std::filesystem::path> file_root, StateServices services,
                       OneTimePassword otp)
    : identity_{config.device_id, config.device_secret},
      config_path_(std::move(config_path)),
      file_root_(std::move(file_root)),
      flags_(flags),
      services_(with_clock(std::move(services))),
      started_(services_.clock->now()),
      connection_{std::move(server_url), "", false},
      config_(std::move(config)),
      otp_(std::move(otp)) {}

Clock::time_point AgentState::now() const {
  return services_.clock->now();
}

Status AgentState::commit_locked(AgentConfig copy) {
  if (auto saved = save_config(config_path_, copy); !saved) return saved;
  config_ = std::move(copy);
  return {};
}

// --- Small accessors.

void AgentState::set_notice_collapsed(bool collapsed) {
  notice_collapsed_.store(collapsed, std::memory_order_relaxed);
  notify(services_.notify_ui_changed);
}

Status AgentState::lock_screen() {
  if (flags_.dry_run) {
    log::info("agent::state", "dry-run: screen lock requested (not applied)");
    return {};
  }
  if (!services_.lock_workstation) return fail("screen lock is not available");
  return services_.lock_workstation(false);
}

namespace {
std::uint64_t stamp_ms(Clock::time_point started, Clock::time_point now) {
  if (now < started) return 1;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count();
  return static_cast<std::uint64_t>(ms) + 1;
}
}  // namespace

void AgentState::note_remote_input() {
  last_remote_input_ms_.exchange(stamp_ms(started_, now()));
}

bool AgentState::remote_input_recent() const {
  std::uint64_t stamp = last_remote_input_ms_.load();
  if (stamp == 0) return false;
  std::uint64_t current = stamp_ms(started_, now());
  std::uint64_t age = current > stamp ? current - stamp : 0;
  return age < 120;
}

void AgentState::touch_ui_seen() {
  auto t = now();
  std::lock_guard lock(ui_seen_mu_);
  ui_seen_ = t;
}

bool AgentState::ui_seen_within(Clock::duration d) const {
  std::optional<Clock::time_point> seen;
  {
    std::lock_guard lock(ui_seen_mu_);
    seen = ui_seen_;
  }
  if (!seen) return false;
  return now() - *seen < d;
}

bool AgentState::log_upload_enabled() const {
  std::lock_guard lock(config_mu_);
  return config_.log_upload;
}

bool AgentState::autostart_off() const {
  std::lock_guard lock(config_mu_);
  return config_.autostart_off;
}

std::vector<std::string> AgentState::saved_device_codes() const {
  std::lock_guard lock(config_mu_);
  std::vector<std::string> codes;
  codes.reserve(config_.saved_devices.size());
  for (const auto& d : config_.saved_devices)
    codes.push_back(d.code);
  return codes;
}

void AgentState::set_disk_usage(std::vector<protocol::DiskUsage> disks) {
  std::lock_guard lock(disks_mu_);
  disks_.swap(disks);
}

void AgentState::record_audit(std::string_view kind, nlohmann::json detail) const {
  if (services_.record_audit) services_.record_audit(kind, std::move(detail));
}

Settings AgentState::settings_snapshot() const {
  Settings s;
  {
    std::lock_guard lock(config_mu_);
    s = config_.settings;
  }
  if (login_screen_mode()) {
    if (s.approval == Approval::Both) s.approval = Approval::Password;
    s.lock_on_end = false;
    s.default_permissions.clipboard = false;
    s.default_permissions.file = false;
    s.default_permissions.audio = false;
    s.default_permissions.block_input = false;
  }
  return s;
}

AgentConfig AgentState::config_snapshot() const {
  std::lock_guard lock(config_mu_);
  return config_;
}

// --- Passwords.

bool has_password_hash(const OneTimePassword& otp, Verification verification) {
  switch (verification) {
    case Verification::Otp:
    case Verification::Both:
      return true;
    case Verification::Permanent:
      return otp.permanent.has_value();
  }
  return false;
}

std::vector<Key> AgentState::auth_secrets(Verification verification) const {
  std::vector<Key> keys;
  {
    std::lock_guard lock(otp_mu_);
    if (verification != Verification::Permanent) keys.push_back(otp_.hash);
    if (verification != Verification::Otp && otp_.permanent) keys.push_back(*otp_.permanent);
  }
  std::lock_guard lock(code_mu_);
  if (code_) keys.push_back(code_->hash);
  return keys;
}

bool AgentState::has_auth_secret(Verification verification) const {
  {
    std::lock_guard lock(code_mu_);
    if (code_) return true;
  }
  std::lock_guard lock(otp_mu_);
  return has_password_hash(otp_, verification);
}

std::vector<std::uint8_t> AgentState::auth_salt() const {
  std::lock_guard lock(otp_mu_);
  return otp_.salt;
}

std::string AgentState::current_otp() const {
  std::lock_guard lock(otp_mu_);
  return otp_.code;
}

Status AgentState::refresh_otp() {
  std::lock_guard lock(otp_mu_);
  auto code = renew_one_time_code(otp_);
  if (!code) return std::unexpected(std::move(code.error()));
  wipe(*code);
  return {};
}

Result<bool> AgentState::note_otp_failure() {
  std::lock_guard lock(otp_mu_);
  otp_.failures += 1;
  if (otp_.failures < kOtpFailureLimit) return false;
  auto code = renew_one_time_code(otp_);
  if (!code) return std::unexpected(std::move(code.error()));
  wipe(*code);
  return true;
}

Result<std::string> AgentState::rotate_otp() {
  std::lock_guard lock(otp_mu_);
  return renew_one_time_code(otp_);
}

Status AgentState::set_permanent_password(std::string_view text) {
  std::lock_guard lock(config_mu_);
  AgentConfig copy = config_;
  std::optional<Key> key;
  if (!text.empty()) {
    if (auto broken = check_permanent_password(text)) return fail(std::move(*broken));
    auto salt = protocol::base64_decode(copy.salt);
    if (!salt) return fail(salt.error().what());
    key = derive_key(text, *salt);
    copy.permanent =
        PermanentPassword{protocol::base64_encode(*key), protocol::kPasswordIterations};
  } else {
    const Settings& live = config_.settings;
    if (live.approval == Approval::Password && live.verification == Verification::Permanent)
      return fail(
          "clearing the permanent password would lock everyone out (password-only approval with "
          "permanent verification)");
    copy.permanent.reset();
  }
  if (auto saved = commit_locked(std::move(copy)); !saved)
    return std::unexpected(refusal("cannot save password", saved.error()));
  std::lock_guard otp_lock(otp_mu_);
  otp_.permanent = key;
  if (key) wipe(*key);
  return {};
}

// --- Connection code and pinned server key.

void AgentState::set_code(const std::string& code, bool pinned,
                          std::optional<std::uint64_t> expires_at) {
  auto salt = auth_salt();
  ConnectionCode next{expires_at, code, protocol::format_code(code), pinned,
                      derive_key(code, salt)};
  bool changed;
  {
    std::lock_guard lock(code_mu_);
    changed = !code_ || code_->code != code;
  }
  {
    std::lock_guard lock(code_mu_);
    code_ = std::move(next);
  }
  if (changed)
    log::info("velmora::local", "a new connection code is in force{}", pinned ? " (pinned)" : "");
}

std::optional<PinnedCode> AgentState::code_snapshot() const {
  std::lock_guard lock(code_mu_);
  if (!code_) return std::nullopt;
  return PinnedCode{code_->code, code_->display, code_->pinned, code_->expires_at};
}

Status AgentState::pin_server_key(const std::string& key, const std::string& server_url) {
  std::lock_guard lock(config_mu_);
  if (!config_.server_key_url || *config_.server_key_url != server_url) {
    AgentConfig copy = config_;
    copy.server_public_key = key;
    copy.server_key_url = server_url;
    if (!commit_locked(std::move(copy))) return fail("cannot save config");
    return {};
  }
  if (config_.server_public_key == key) return {};
  return fail("server key changed");
}

std::optional<std::array<std::uint8_t, 32>> AgentState::pinned_server_key() const {
  std::optional<std::string> text;
  {
    std::lock_guard lock(config_mu_);
    text = config_.server_public_key;
  }
  if (!text) return std::nullopt;
  auto bytes = protocol::base64_decode(*text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::expected<protocol::Grant, std::string> AgentState::verify_viewer_grant(
    std::string_view grant, std::string_view signature) {
  if (!org_device_for_current_server()) return std::unexpected("not_org_device");
  auto key = pinned_server_key();
  if (!key) return std::unexpected("no pinned server key");
  const std::uint64_t now = unix_seconds(*services_.clock);
  std::lock_guard lock(grant_replay_mu_);
  if (!services_.verify_grant) return std::unexpected("bad_grant");
  return services_.verify_grant(*key, grant, signature, identity_.device_id, now, grant_replay_);
}

// --- Admission.

std::optional<AdmissionRefusal> AgentState::admission_check(std::string_view source) const {
  Settings settings = settings_snapshot();
  std::vector<SessionSource> sessions;
  {
    std::lock_guard lock(sessions_mu_);
    sessions.reserve(sessions_.size());
    for (const auto& [id, e] : sessions_)
      sessions.push_back(SessionSource{e.source, e.connected});
  }
  return state::admission_check(settings.allow_cidrs, settings.max_viewers, sessions, source);
}

bool AgentState::auth_rate_limited(std::string_view source) {
  auto t = now();
  std::lock_guard lock(auth_limiter_mu_);
  return auth_limiter_.is_limited(source, t);
}

void AgentState::note_auth_failure(std::string_view source) {
  auto t = now();
  std::lock_guard lock(auth_limiter_mu_);
  auth_limiter_.record_failure(source, t);
}

// --- Session registry.

std::uint64_t AgentState::register_session(const std::string& id, const std::string& source,
                                           std::optional<std::string> user,
                                           std::optional<std::string> viewer_name,
                                           ControlSend control) {
  Settings settings = settings_snapshot();
  SessionEntry entry;
  entry.id = id;
  entry.source = source;
  entry.permissions = settings.default_permissions;
  entry.user = std::move(user);
  entry.viewer_name = std::move(viewer_name);
  entry.since = now();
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

namespace {
SessionView view_of(const SessionEntry& e, std::uint64_t since_secs) {
  return SessionView{e.id,
                     e.source,
                     std::string(e.status),
                     e.pending_reason,
                     e.admitted_via ? std::optional<std::string>(*e.admitted_via) : std::nullopt,
                     e.permissions,
                     since_secs,
                     e.user,
                     e.viewer_name,
                     e.recording,
                     e.guard,
                     e.transfers};
}

std::uint64_t whole_seconds(Clock::time_point from, Clock::time_point to) {
  if (to < from) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}
}  // namespace

std::optional<SessionView> AgentState::session_snapshot(const std::string& id) const {
  std::lock_guard lock(sessions_mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return view_of(it->second, it->second.since_secs);
}

bool AgentState::unregister_session(const std::string& id, std::uint64_t generation) {
  std::optional<SessionEntry> removed;
  {
    std::lock_guard lock(sessions_mu_);
    auto it = sessions_.find(id);
    if (it != sessions_.end() && it->second.generation == generation) {
      removed = std::move(it->second);
      sessions_.erase(it);
    }
  }
  const bool found = removed.has_value();
  removed.reset();
  sync_keep_awake();
  return found;
}

void AgentState::update_session_entry(const std::string& id, std::uint64_t generation,
                                      SessionUpdate update) {
  auto t = now();
  {
    std::lock_guard lock(sessions_mu_);
    auto it = sessions_.find(id);
    if (it != sessions_.end() && it->second.generation == generation) {
      SessionEntry& e = it->second;
      e.connected = update.connected;
      e.status = update.status;
      e.pending_reason = std::move(update.pending_reason);
      e.admitted_via = update.admitted_via;
      e.permissions = update.permissions;
      e.recording = update.recording;
      e.guard = update.guard;
      e.since_secs = whole_seconds(e.since, t);
    }
  }
  sync_keep_awake();
}

std::size_t AgentState::connected_session_count() const {
  std::lock_guard lock(sessions_mu_);
  return static_cast<std::size_t>(std::count_if(
      sessions_.begin(), sessions_.end(), [](const auto& kv) { return kv.second.connected; }));
}

Status AgentState::signal_session(const std::string& id, HostCommand command) {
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

std::size_t AgentState::announce_handover() {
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

void AgentState::upsert_transfer(const std::string& session_id, std::uint64_t generation,
                                 TransferInfo info) {
  auto t = now();
  std::lock_guard lock(sessions_mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end() || it->second.generation != generation) return;
  SessionEntry& e = it->second;
  for (auto& row : e.transfers) {
    if (row.job == info.job && row.direction == info.direction) {
      info.started_secs = row.started_secs;
      row = std::move(info);
      return;
    }
  }
  info.started_secs = whole_seconds(e.since, t);
  e.transfers.push_back(std::move(info));
  if (e.transfers.size() > kMaxTransfers) {
    auto victim = std::find_if(e.transfers.begin(), e.transfers.end(),
                               [](const TransferInfo& r) { return r.status != "running"; });
    if (victim == e.transfers.end()) victim = e.transfers.begin();
    e.transfers.erase(victim);
  }
}

void AgentState::set_transfer_status(const std::string& session_id, std::uint64_t generation,
                                     std::uint32_t job, std::string_view status) {
  {
    std::lock_guard lock(sessions_mu_);
    auto it = sessions_.find(session_id);
    if (it != sessions_.end() && it->second.generation == generation) {
      for (auto& row : it->second.transfers) {
        if (row.job == job) {
          row.status = std::string(status);
          break;
        }
      }
    }
  }
  if (status == "done") record_audit("file_transfer", {{"session", session_id}, {"job", job}});
}

void AgentState::queue_arrived_file(const std::filesystem::path& path) {
  ArrivedFile file{lossy_utf8(path.filename().native()), lossy_utf8(path.parent_path().native())};
  std::lock_guard lock(arrived_mu_);
  while (arrived_files_.size() >= kMaxArrivedFiles)
    arrived_files_.pop_front();
  arrived_files_.push_back(std::move(file));
}

std::vector<ArrivedFile> AgentState::take_arrived_files() {
  std::deque<ArrivedFile> taken;
  {
    std::lock_guard lock(arrived_mu_);
    taken.swap(arrived_files_);
  }
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

void AgentState::sync_keep_awake() {
  bool wanted = settings_snapshot().keep_awake && connected_session_count() > 0;
  std::lock_guard lock(keep_awake_mu_);
  if (!wanted) {
    if (keep_awake_handle_) {
      if (keep_awake_handle_->stop) keep_awake_handle_->stop->store(true);
      keep_awake_handle_.reset();
    }
    return;
  }
  if (!keep_awake_handle_ && services_.keep_awake)
    keep_awake_handle_ = services_.keep_awake(flags_.dry_run);
}

// --- Server connection.

Status remember_connection(const std::filesystem::path& path, AgentConfig& config,
                           const std::string& server_url, const std::string& access_token) {
  if (config.server_url == server_url && config.access_token == access_token) return {};
  AgentConfig copy = config;
  copy.server_url = server_url;
  copy.access_token = access_token;
  if (auto saved = save_config(path, copy); !saved) return saved;
  config = std::move(copy);
  return {};
}

void AgentState::init_connection(Connection c) {
  std::lock_guard lock(connection_mu_);
  connection_ = std::move(c);
}

Connection AgentState::connection() const {
  std::lock_guard lock(connection_mu_);
  return connection_;
}

void AgentState::apply_connection(Connection c) {
  {
    std::lock_guard lock(connection_mu_);
    connection_ = std::move(c);
  }
  notify(services_.notify_reconnect);
}

Status AgentState::set_connection(const std::string& server_url,
                                  std::optional<std::string> access_token) {
  bool blank = trim_white_space(server_url).empty();
  std::string address = blank ? std::string(kDefaultServerUrl) : server_url;
  std::string token;
  {
    std::lock_guard lock(config_mu_);
    AgentConfig copy = config_;
    if (!blank) {
      copy.server_url = server_url;
    } else {
      copy.server_url.reset();
      copy.access_token.reset();
    }
    if (access_token) copy.access_token = std::move(*access_token);
    token = copy.access_token.value_or("");
    if (auto saved = commit_locked(std::move(copy)); !saved) return saved;
  }
  if (connection().from_command_line) return {};
  apply_connection(Connection{std::move(address), std::move(token), false});
  return {};
}

void AgentState::set_server_link(std::optional<ServerLinkSend> link) {
  std::optional<ServerLinkSend> previous;
  {
    std::lock_guard lock(server_link_mu_);
    previous = std::exchange(server_link_, std::move(link));
  }
  // `previous` is released here, outside the lock.
}

Status AgentState::send_to_server(protocol::AgentToServer message) {
  std::optional<ServerLinkSend> link;
  {
    std::lock_guard lock(server_link_mu_);
    link = server_link_;
  }
  if (!link || !*link || !(*link)(std::move(message))) return fail("offline");
  return {};
}

void AgentState::set_connection_status(protocol::ConnectionState state, std::string detail) {
  std::lock_guard lock(status_mu_);
  status_.state = state;
  status_.detail = std::move(detail);
}

Status AgentState::set_log_upload(bool on) {
  {
    std::lock_guard lock(config_mu_);
    AgentConfig copy = config_;
    copy.log_upload = on;
    if (auto saved = commit_locked(std::move(copy)); !saved)
      return std::unexpected(refusal("cannot save the setting", saved.error()));
  }
  if (services_.switch_log_shipping) services_.switch_log_shipping(on);
  return {};
}

Status AgentState::set_autostart_off(bool off) {
  std::lock_guard lock(config_mu_);
  if (config_.autostart_off == off) return {};
  AgentConfig copy = config_;
  copy.autostart_off = off;
  if (auto saved = commit_locked(std::move(copy)); !saved)
    return std::unexpected(refusal("cannot save the setting", saved.error()));
  return {};
}

// --- Saved devices and company device.

Status AgentState::save_device(const std::string& name, const std::string& code) {
  std::string_view trimmed = trim_white_space(name);
  if (char_count(trimmed) > kMaxNameChars) return fail("name_too_long");
  std::string label = trimmed.empty() ? protocol::format_code(code) : std::string(trimmed);
  std::lock_guard lock(config_mu_);
  AgentConfig copy = config_;
  auto it = std::find_if(copy.saved_devices.begin(), copy.saved_devices.end(),
                         [&](const SavedDevice& d) { return d.code == code; });
  if (it != copy.saved_devices.end()) {
    it->name = std::move(label);
  } else {
    if (copy.saved_devices.size() >= kMaxSavedDevices) return fail("too_many");
    copy.saved_devices.push_back(SavedDevice{std::move(label), code});
  }
  if (auto saved = commit_locked(std::move(copy)); !saved)
    return std::unexpected(refusal("cannot save devices", saved.error()));
  notify(services_.notify_devices_changed);
  return {};
}

Status AgentState::remove_device(const std::string& code) {
  std::lock_guard lock(config_mu_);
  AgentConfig copy = config_;
  if (std::erase_if(copy.saved_devices, [&](const SavedDevice& d) { return d.code == code; }) == 0)
    return fail("not_found");
  if (auto saved = commit_locked(std::move(copy)); !saved)
    return std::unexpected(refusal("cannot save devices", saved.error()));
  return {};
}

void AgentState::store_device_statuses(const std::vector<protocol::DeviceStatus>& list) {
  std::lock_guard lock(device_statuses_mu_);
  for (const auto& s : list)
    device_statuses_.insert_or_assign(s.code, s);
}

void AgentState::clear_device_statuses() {
  std::lock_guard lock(device_statuses_mu_);
  device_statuses_.clear();
}

std::optional<OrgDevice> AgentState::org_device_for_current_server() const {
  std::string url = connection().server_url;
  std::lock_guard lock(config_mu_);
  if (config_.org_device && config_.org_device->server_url == url) return config_.org_device;
  return std::nullopt;
}

Status AgentState::set_org_device(bool managed, std::optional<std::string> name) {
  std::string url = connection().server_url;
  std::optional<OrgDevice> target;
  if (managed) {
    if (name) name = std::string(first_chars(*name, kMaxNameChars));
    target = OrgDevice{std::move(url), std::move(name)};
  }
  std::lock_guard lock(config_mu_);
  if (config_.org_device == target) return {};
  AgentConfig copy = config_;
  copy.org_device = std::move(target);
  return commit_locked(std::move(copy));
}

// --- Status for the host pages.

UiStatus AgentState::status_snapshot() const {
  UiStatus st;
  std::vector<SavedDevice> devices;
  {
    std::lock_guard lock(config_mu_);
    if (config_.settings.verification != Verification::Permanent) {
      std::lock_guard otp_lock(otp_mu_);
      st.otp = otp_.code;
    }
    st.settings = config_.settings;
    st.otp_length = config_.settings.otp_length;
    st.otp_digits_only = config_.settings.otp_digits_only;
    st.has_permanent = config_.permanent.has_value();
    devices = config_.saved_devices;
  }
  st.saved_devices.reserve(devices.size());
  {
    std::lock_guard lock(device_statuses_mu_);
    for (auto& d : devices) {
      auto it = device_statuses_.find(d.code);
      std::optional<protocol::DeviceStatus> status;
      if (it != device_statuses_.end()) status = it->second;
      st.saved_devices.push_back(
          SavedDeviceView{std::move(d.name), std::move(d.code), std::move(status)});
    }
  }
  {
    auto t = now();
    std::lock_guard lock(sessions_mu_);
    st.sessions.reserve(sessions_.size());
    for (const auto& [id, e] : sessions_)
      st.sessions.push_back(view_of(e, whole_seconds(e.since, t)));
  }
  std::sort(st.sessions.begin(), st.sessions.end(),
            [](const SessionView& a, const SessionView& b) { return a.id < b.id; });
  st.pending = static_cast<std::uint64_t>(
      std::count_if(st.sessions.begin(), st.sessions.end(),
                    [](const SessionView& v) { return v.status == "pending"; }));
  st.device_id = identity_.device_id;
  {
    Connection c = connection();
    st.server_is_default = c.server_url == kDefaultServerUrl;
    st.server_from_command_line = c.from_command_line;
    st.token_set = !c.access_token.empty();
    st.server_url = std::move(c.server_url);
  }
  {
    std::lock_guard lock(status_mu_);
    st.connection = status_;
  }
  st.code = code_snapshot();
  {
    std::lock_guard lock(disks_mu_);
    st.disks = disks_;
  }
  if (services_.log_upload_status) st.log_upload = services_.log_upload_status();
  if (auto org = org_device_for_current_server()) st.org_device = OrgDeviceView{org->name};
  st.dry_run = flags_.dry_run;
  st.test_pattern = flags_.test_pattern;
  st.autostart = services_.autostart_enabled ? services_.autostart_enabled() : false;
  if (file_root_) st.file_root = lossy_utf8(file_root_->native());
  st.audit_pending = services_.audit_pending ? services_.audit_pending() : 0;
  st.notice_collapsed = notice_collapsed();
  return st;
}

}  // namespace velmora::state

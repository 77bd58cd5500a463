#include "agent/state/agent_state.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "platform/log.hpp"
#include "protocol/proof.hpp"

namespace velmora::state {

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

// Each part takes its own slice of the hooks.
AgentState::AgentState(AgentConfig config, std::filesystem::path config_path,
                       std::string server_url, StateFlags flags,
                       std::optional<std::filesystem::path> file_root, StateServices services,
                       OneTimePassword otp)
    : identity_{config.device_id, config.device_secret},
      file_root_(std::move(file_root)),
      flags_(flags),
      clock_(services.clock ? std::move(services.clock) : real_clock()),
      hooks_(std::move(static_cast<AgentHooks&>(services))),
      started_(clock_->now()),
      config_(std::move(config), std::move(config_path)),
      settings_(config_, std::move(static_cast<SettingsHooks&>(services))),
      passwords_(config_, std::move(otp), *clock_),
      server_(config_, std::move(server_url), std::move(static_cast<ConnectionHooks&>(services))),
      devices_(config_, server_, std::move(static_cast<DeviceHooks&>(services))),
      registry_(*clock_, flags.dry_run, std::move(static_cast<RegistryHooks&>(services))),
      ui_(*clock_, std::move(static_cast<HostUiHooks&>(services))) {}

// --- Small accessors.

Status AgentState::lock_screen() {
  if (flags_.dry_run) {
    log::info("agent::state", "dry-run: screen lock requested (not applied)");
    return {};
  }
  if (!hooks_.lock_workstation) return fail("screen lock is not available");
  return hooks_.lock_workstation(false);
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

void AgentState::set_disk_usage(std::vector<protocol::DiskUsage> disks) {
  std::lock_guard lock(disks_mu_);
  disks_.swap(disks);
}

void AgentState::record_audit(std::string_view kind, nlohmann::json detail) const {
  if (hooks_.record_audit) hooks_.record_audit(kind, std::move(detail));
}

// --- Settings.

Status AgentState::update_settings(const Settings& next) {
  if (auto saved = settings_.update(next, [this] { return registry_.connected_session_count(); });
      !saved)
    return saved;
  if (auto issued = passwords_.reissue_otp(next.otp_length, next.otp_digits_only); !issued)
    return issued;
  sync_keep_awake();
  return {};
}

// --- Connection code and pinned server key.

std::expected<protocol::Grant, std::string> AgentState::verify_viewer_grant(
    std::string_view grant, std::string_view signature) {
  if (!org_device_for_current_server()) return std::unexpected("not_org_device");
  return passwords_.verify_grant(grant, signature, identity_.device_id);
}

// --- Admission.

std::optional<AdmissionRefusal> AgentState::admission_check(std::string_view source) const {
  Settings settings = settings_snapshot();
  std::vector<SessionSource> sessions = registry_.session_sources();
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
  Permissions permissions = settings_snapshot().default_permissions;
  return registry_.register_session(id, source, std::move(user), std::move(viewer_name),
                                    permissions, std::move(control));
}

bool AgentState::unregister_session(const std::string& id, std::uint64_t generation) {
  const bool found = registry_.unregister_session(id, generation);
  sync_keep_awake();
  return found;
}

void AgentState::update_session_entry(const std::string& id, std::uint64_t generation,
                                      SessionUpdate update) {
  registry_.update_session_entry(id, generation, std::move(update));
  sync_keep_awake();
}

void AgentState::set_transfer_status(const std::string& session_id, std::uint64_t generation,
                                     std::uint32_t job, TransferStatus status) {
  registry_.set_transfer_status(session_id, generation, job, status);
  if (status == TransferStatus::Done)
    record_audit("file_transfer", {{"session", session_id}, {"job", job}});
}

// --- Status for the host pages.

UiStatus AgentState::status_snapshot() const {
  UiStatus st;
  std::vector<SavedDevice> devices;
  config_.read([&](const AgentConfig& c) {
    if (c.settings.verification != Verification::Permanent) st.otp = passwords_.current_otp();
    st.settings = c.settings;
    st.otp_length = c.settings.otp_length;
    st.otp_digits_only = c.settings.otp_digits_only;
    st.has_permanent = c.permanent.has_value();
    devices = c.saved_devices;
  });
  st.saved_devices = devices_.with_statuses(std::move(devices));
  st.sessions = registry_.session_views();
  st.pending = static_cast<std::uint64_t>(
      std::count_if(st.sessions.begin(), st.sessions.end(),
                    [](const SessionView& v) { return v.status == SessionStatus::Pending; }));
  st.device_id = identity_.device_id;
  {
    Connection c = connection();
    st.server_is_default = c.server_url == kDefaultServerUrl;
    st.server_from_command_line = c.from_command_line;
    st.token_set = !c.access_token.empty();
    st.server_url = std::move(c.server_url);
  }
  st.connection = server_.connection_status();
  st.code = code_snapshot();
  {
    std::lock_guard lock(disks_mu_);
    st.disks = disks_;
  }
  if (hooks_.log_upload_status) st.log_upload = hooks_.log_upload_status();
  if (auto org = org_device_for_current_server()) st.org_device = OrgDeviceView{org->name};
  st.dry_run = flags_.dry_run;
  st.test_pattern = flags_.test_pattern;
  st.autostart = hooks_.autostart_enabled ? hooks_.autostart_enabled() : false;
  if (file_root_) st.file_root = lossy_utf8(file_root_->native());
  st.audit_pending = hooks_.audit_pending ? hooks_.audit_pending() : 0;
  st.notice_collapsed = notice_collapsed();
  return st;
}

}  // namespace velmora::state

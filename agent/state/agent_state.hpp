// The agent's one shared state, made of parts that each keep their own lock: the live
// configuration (live_config.hpp), the owner's settings (owner_settings.hpp), the passwords and
// connection code (passwords.hpp), the server connection (server_connection.hpp), the saved and
// company devices (devices.hpp), the session registry (session_registry.hpp) and what the host's
// pages show (host_ui_state.hpp). `AgentState` holds them with the fixed members and a few small
// caches, and answers for every part under the operations' own names; where an operation spans
// parts it takes one part's lock at a time. The only pair of locks ever held together is the
// configuration lock with the one-time-password lock inside.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/state/admission.hpp"
#include "agent/state/config.hpp"
#include "agent/state/devices.hpp"
#include "agent/state/host_ui_state.hpp"
#include "agent/state/live_config.hpp"
#include "agent/state/otp.hpp"
#include "agent/state/owner_settings.hpp"
#include "agent/state/passwords.hpp"
#include "agent/state/server_connection.hpp"
#include "agent/state/session_registry.hpp"
#include "agent/state/settings.hpp"
#include "agent/state/status.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "protocol/agent_to_server.hpp"
#include "protocol/records.hpp"
#include "protocol/signal.hpp"

namespace velmora::state {

using velmora::Clock;

struct Identity {
  std::string device_id;
  std::string device_secret;
};

// The services of other parts of the agent that `AgentState` itself calls. An empty hook does
// nothing (a reader answers its type's default).
struct AgentHooks {
  // Audit recorder: starts storing one event and returns at once.
  std::function<void(std::string_view kind, nlohmann::json detail)> record_audit;
  // Number of audit events waiting for the server.
  std::function<std::uint64_t()> audit_pending;
  // Locks the workstation; the failure, if any.
  std::function<Status(bool dry_run)> lock_workstation;
  std::function<bool()> autostart_enabled;
  std::function<protocol::LogUploadStatus()> log_upload_status;
};

// Every hook of the state, gathered: each part takes its own slice. Wake-up signals keep one
// stored permit each; they are notified here and waited on by the runtime. `clock` gives steady
// time for ages and wall time for grant checks; it defaults to the real clock.
struct StateServices : AgentHooks,
                       SettingsHooks,
                       ConnectionHooks,
                       DeviceHooks,
                       RegistryHooks,
                       HostUiHooks {
  std::shared_ptr<const Clock> clock;
};

struct StateFlags {
  bool test_pattern = false;
  bool audio_test = false;
  bool dry_run = false;
};

class AgentState;

// Builds the state from the loaded configuration (taken over).
Result<std::shared_ptr<AgentState>> new_agent_state(AgentConfig config,
                                                    std::filesystem::path config_path,
                                                    std::string server_url, StateFlags flags,
                                                    std::optional<std::filesystem::path> file_root,
                                                    StateServices services);

class AgentState {
 public:
  AgentState(const AgentState&) = delete;
  AgentState& operator=(const AgentState&) = delete;

  // --- Fixed members.
  const Identity& identity() const { return identity_; }
  const std::filesystem::path& config_path() const { return config_.path(); }
  const std::optional<std::filesystem::path>& file_root() const { return file_root_; }
  bool test_pattern() const { return flags_.test_pattern; }
  bool audio_test() const { return flags_.audio_test; }
  bool dry_run() const { return flags_.dry_run; }

  // --- Small accessors.
  bool login_screen_mode() const { return settings_.login_screen_mode(); }
  bool enter_login_screen_mode() { return settings_.enter_login_screen_mode(); }
  // Locks the workstation (in dry run only logs); the failure, if any.
  Status lock_screen();
  // Stamps a viewer's input (lock-free; called per input event).
  void note_remote_input();
  bool remote_input_recent() const;
  void set_disk_usage(std::vector<protocol::DiskUsage> disks);
  void record_audit(std::string_view kind, nlohmann::json detail) const;
  // A copy of the live configuration.
  AgentConfig config_snapshot() const { return config_.snapshot(); }

  // --- Host pages.
  bool notice_collapsed() const { return ui_.notice_collapsed(); }
  void set_notice_collapsed(bool collapsed) { ui_.set_notice_collapsed(collapsed); }
  void touch_ui_seen() { ui_.touch_ui_seen(); }
  bool ui_seen_within(Clock::duration d) const { return ui_.ui_seen_within(d); }
  void queue_arrived_file(const std::filesystem::path& path) { ui_.queue_arrived_file(path); }
  std::vector<ArrivedFile> take_arrived_files() { return ui_.take_arrived_files(); }

  // --- Settings.
  Settings settings_snapshot() const { return settings_.snapshot(); }
  Status update_settings(const Settings& settings);
  // True when applied, false when the revision is not newer.
  Result<bool> apply_policy(std::uint64_t revision, const protocol::PolicyBody& policy) {
    return settings_.apply_policy(revision, policy);
  }

  // --- Passwords.
  std::vector<Key> auth_secrets(Verification v) const { return passwords_.auth_secrets(v); }
  bool has_auth_secret(Verification v) const { return passwords_.has_auth_secret(v); }
  std::vector<std::uint8_t> auth_salt() const { return passwords_.auth_salt(); }
  std::string current_otp() const { return passwords_.current_otp(); }
  Status refresh_otp() { return passwords_.refresh_otp(); }
  // Counts one failed proof; true when the code was renewed.
  Result<bool> note_otp_failure() { return passwords_.note_otp_failure(); }
  Result<std::string> rotate_otp() { return passwords_.rotate_otp(); }
  Status set_permanent_password(std::string_view text) {
    return passwords_.set_permanent_password(text);
  }

  // --- Connection code and pinned server key.
  void set_code(const std::string& code, bool pinned, std::optional<std::uint64_t> expires_at) {
    passwords_.set_code(code, pinned, expires_at);
  }
  std::optional<PinnedCode> code_snapshot() const { return passwords_.code_snapshot(); }
  Status pin_server_key(const std::string& key, const std::string& server_url) {
    return passwords_.pin_server_key(key, server_url);
  }
  std::optional<std::array<std::uint8_t, 32>> pinned_server_key() const {
    return passwords_.pinned_server_key();
  }
  std::expected<protocol::Grant, std::string> verify_viewer_grant(std::string_view grant,
                                                                  std::string_view signature);

  // --- Admission.
  std::optional<AdmissionRefusal> admission_check(std::string_view source) const;
  bool auth_rate_limited(std::string_view source);
  void note_auth_failure(std::string_view source);

  // --- Session registry.
  // Registers a session with the sending end of its control queue; returns the entry's
  // generation, which the session's own later calls pass.
  std::uint64_t register_session(const std::string& id, const std::string& source,
                                 std::optional<std::string> user,
                                 std::optional<std::string> viewer_name, ControlSend control);
  std::optional<SessionView> session_snapshot(const std::string& id) const {
    return registry_.session_snapshot(id);
  }
  // Removes the entry only when it is still the one of that generation; true when it did.
  bool unregister_session(const std::string& id, std::uint64_t generation);
  void update_session_entry(const std::string& id, std::uint64_t generation, SessionUpdate update);
  std::size_t connected_session_count() const { return registry_.connected_session_count(); }
  Status signal_session(const std::string& id, HostCommand command) {
    return registry_.signal_session(id, std::move(command));
  }
  std::size_t announce_handover() { return registry_.announce_handover(); }
  // Transfer rows of the entry of that generation (a re-registered id's rows are left alone).
  void upsert_transfer(const std::string& session_id, std::uint64_t generation, TransferInfo info) {
    registry_.upsert_transfer(session_id, generation, std::move(info));
  }
  // A finished transfer is audited, whether or not its row is still known.
  void set_transfer_status(const std::string& session_id, std::uint64_t generation,
                           std::uint32_t job, TransferStatus status);
  void sync_keep_awake() { registry_.sync_keep_awake(settings_snapshot().keep_awake); }

  // --- Server connection.
  void init_connection(Connection c) { server_.init_connection(std::move(c)); }
  Connection connection() const { return server_.connection(); }
  void apply_connection(Connection c) { server_.apply_connection(std::move(c)); }
  Status set_connection(const std::string& server_url, std::optional<std::string> access_token) {
    return server_.set_connection(server_url, std::move(access_token));
  }
  void set_connection_status(protocol::ConnectionState state, std::string detail) {
    server_.set_connection_status(state, std::move(detail));
  }
  void set_server_link(std::optional<ServerLinkSend> link) {
    server_.set_server_link(std::move(link));
  }
  // Queues a message on the current server connection without waiting; "offline" when there is
  // none or its queue is full.
  Status send_to_server(protocol::AgentToServer message) {
    return server_.send_to_server(std::move(message));
  }
  bool log_upload_enabled() const { return server_.log_upload_enabled(); }
  Status set_log_upload(bool on) { return server_.set_log_upload(on); }
  bool autostart_off() const { return server_.autostart_off(); }
  Status set_autostart_off(bool off) { return server_.set_autostart_off(off); }

  // --- Saved devices and company device.
  Status save_device(const std::string& name, const std::string& code) {
    return devices_.save_device(name, code);
  }
  Status remove_device(const std::string& code) { return devices_.remove_device(code); }
  std::vector<std::string> saved_device_codes() const { return devices_.saved_device_codes(); }
  void store_device_statuses(const std::vector<protocol::DeviceStatus>& list) {
    devices_.store_device_statuses(list);
  }
  void clear_device_statuses() { devices_.clear_device_statuses(); }
  std::optional<OrgDevice> org_device_for_current_server() const {
    return devices_.org_device_for_current_server();
  }
  Status set_org_device(bool managed, std::optional<std::string> name) {
    return devices_.set_org_device(managed, std::move(name));
  }

  // --- Status for the host pages.
  UiStatus status_snapshot() const;

 private:
  friend Result<std::shared_ptr<AgentState>> new_agent_state(AgentConfig, std::filesystem::path,
                                                             std::string, StateFlags,
                                                             std::optional<std::filesystem::path>,
                                                             StateServices);

  AgentState(AgentConfig config, std::filesystem::path config_path, std::string server_url,
             StateFlags flags, std::optional<std::filesystem::path> file_root,
             StateServices services, OneTimePassword otp);

  Clock::time_point now() const { return clock_->now(); }

  const Identity identity_;
  const std::optional<std::filesystem::path> file_root_;
  const StateFlags flags_;
  const std::shared_ptr<const Clock> clock_;
  const AgentHooks hooks_;
  const Clock::time_point started_;

  LiveConfig config_;
  OwnerSettings settings_;
  Passwords passwords_;
  ServerConnection server_;
  Devices devices_;
  SessionRegistry registry_;
  HostUiState ui_;

  mutable std::mutex auth_limiter_mu_;
  AuthRateLimiter auth_limiter_;
  mutable std::mutex disks_mu_;
  std::vector<protocol::DiskUsage> disks_;
  std::atomic<std::uint64_t> last_remote_input_ms_{0};
};

}  // namespace velmora::state

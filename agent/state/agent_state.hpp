// The agent's one shared state: the live configuration, passwords, connection code, server
// connection, session registry and small caches. Each mutable part has a lock of its own; the
// only pair ever held together is the configuration lock with the one-time-password lock inside.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/state/admission.hpp"
#include "agent/state/config.hpp"
#include "agent/state/otp.hpp"
#include "agent/state/settings.hpp"
#include "agent/state/status.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "protocol/agent_to_server.hpp"
#include "protocol/records.hpp"
#include "protocol/signal.hpp"

namespace velmora::state {

using velmora::Clock;

// The built-in signalling server address, a build setting.
#ifndef VELMORA_DEFAULT_SERVER_URL
#define VELMORA_DEFAULT_SERVER_URL "wss://connect.velmora.net/ws/agent"
#endif
inline constexpr std::string_view kDefaultServerUrl = VELMORA_DEFAULT_SERVER_URL;

struct Identity {
  std::string device_id;
  std::string device_secret;
};

struct Connection {
  std::string server_url;
  std::string access_token;  // empty: none
  bool from_command_line = false;
  bool operator==(const Connection&) const = default;
};

// --- The owner's commands to a session.

namespace host_command {
struct Accept {};
struct Reject {};
struct Disconnect {};
struct SetPermissions {
  Permissions perms;
};
struct Handover {};
}  // namespace host_command
using HostCommand =
    std::variant<host_command::Accept, host_command::Reject, host_command::Disconnect,
                 host_command::SetPermissions, host_command::Handover>;

inline constexpr std::size_t kControlQueueCapacity = 16;

// The sending end of a session's control queue (room for kControlQueueCapacity commands): offers a
// command without waiting and answers false when the queue is full or closed. The queue closes
// when the last copy is released.
using ControlSend = std::function<bool(HostCommand)>;

// The sending end of the current server connection's outgoing queue (room for 64 messages):
// offers a message without waiting and answers false when the queue is full or closed.
using ServerLinkSend = std::function<bool(protocol::AgentToServer)>;

// Grant nonces already used, with their expiry in seconds since the epoch.
using GrantReplayCache = std::map<std::string, std::uint64_t>;

// Verifies a managed-access grant with the pinned key (32 bytes) for this device at `now`,
// remembering its nonce in the cache; the grant or a short reason.
using GrantVerifier = std::function<std::expected<protocol::Grant, std::string>(
    const std::array<std::uint8_t, 32>& key, std::string_view grant, std::string_view signature,
    std::string_view device_id, std::uint64_t now, GrantReplayCache& replay)>;

// A file received from a viewer, for the host's notification.
struct ArrivedFile {
  std::string name;
  std::string folder;
  bool operator==(const ArrivedFile&) const = default;
};

struct SessionEntry {
  std::string id;
  std::string source;
  std::string_view status = "connecting";
  std::optional<std::string> pending_reason;
  std::optional<std::string_view> admitted_via;
  Permissions permissions;
  std::uint64_t since_secs = 0;
  std::optional<std::string> user;
  std::optional<std::string> viewer_name;
  bool recording = false;
  std::optional<SessionGuard> guard;
  std::vector<TransferInfo> transfers;
  Clock::time_point since;
  ControlSend control;
  bool connected = false;
  std::uint64_t generation = 0;  // tells a re-registered id's entries apart
};

// What a session reports about itself (see update_session_entry).
struct SessionUpdate {
  bool connected = false;
  std::string_view status = "connecting";
  std::optional<std::string> pending_reason;
  std::optional<std::string_view> admitted_via;
  Permissions permissions;
  bool recording = false;
  std::optional<SessionGuard> guard;
};

// Keeps the computer awake until stopped.
struct KeepAwakeHandle {
  std::shared_ptr<std::atomic<bool>> stop;
};

// The code the server assigned to this device, held with its password key.
struct ConnectionCode {
  std::optional<std::uint64_t> expires_at;
  std::string code;
  std::string display;
  bool pinned = false;
  Key hash{};
};

// The services of other parts of the agent that the state calls. An empty hook does nothing (a
// reader answers its type's default); `clock` defaults to the real clock.
struct StateServices {
  // Audit recorder: starts storing one event and returns at once.
  std::function<void(std::string_view kind, nlohmann::json detail)> record_audit;
  // Number of audit events waiting for the server.
  std::function<std::uint64_t()> audit_pending;
  std::function<std::optional<KeepAwakeHandle>(bool dry_run)> keep_awake;
  // Locks the workstation; the failure, if any.
  std::function<Status(bool dry_run)> lock_workstation;
  std::function<bool()> autostart_enabled;
  std::function<protocol::LogUploadStatus()> log_upload_status;
  std::function<void(bool on)> switch_log_shipping;
  // Rules of the device services for watched programs and log files: the first broken rule.
  std::function<std::optional<std::string>(const std::vector<WatchProgram>&)>
      validate_watch_programs;
  std::function<std::optional<std::string>(const std::vector<LogFile>&)> validate_log_files;
  // Wake-up signals (one stored permit each), notified here and waited on by the runtime.
  std::function<void()> notify_reconnect;
  std::function<void()> notify_devices_changed;
  std::function<void()> notify_watch_lists_changed;
  std::function<void()> notify_ui_changed;
  GrantVerifier verify_grant;
  // Steady time for ages and wall time for grant checks.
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

// Stores a server address and token given at start in the loaded record, before the state exists.
Status remember_connection(const std::filesystem::path& path, AgentConfig& config,
                           const std::string& server_url, const std::string& access_token);

// The owner's limits on settings; the first rule broken, as text.
Status validate_settings(const Settings& settings, bool has_permanent,
                         const StateServices& services = {});

// True when the verification mode yields a one-time or permanent key in this record.
bool has_password_hash(const OneTimePassword& otp, Verification verification);

// The largest idle time-out a server policy may set (one year): keeps session deadlines finite.
inline constexpr std::uint32_t kMaxPolicyIdleMinutes = 525600;

class AgentState {
 public:
  AgentState(const AgentState&) = delete;
  AgentState& operator=(const AgentState&) = delete;

  // --- Fixed members.
  const Identity& identity() const { return identity_; }
  const std::filesystem::path& config_path() const { return config_path_; }
  const std::optional<std::filesystem::path>& file_root() const { return file_root_; }
  bool test_pattern() const { return flags_.test_pattern; }
  bool audio_test() const { return flags_.audio_test; }
  bool dry_run() const { return flags_.dry_run; }

  // --- Small accessors.
  bool login_screen_mode() const { return login_screen_mode_.load(); }
  bool enter_login_screen_mode() { return login_screen_mode_.exchange(true); }
  bool notice_collapsed() const { return notice_collapsed_.load(std::memory_order_relaxed); }
  void set_notice_collapsed(bool collapsed);
  // Locks the workstation (in dry run only logs); the failure, if any.
  Status lock_screen();
  // Stamps a viewer's input (lock-free; called per input event).
  void note_remote_input();
  bool remote_input_recent() const;
  void touch_ui_seen();
  bool ui_seen_within(Clock::duration d) const;
  bool log_upload_enabled() const;
  bool autostart_off() const;
  std::vector<std::string> saved_device_codes() const;
  void set_disk_usage(std::vector<protocol::DiskUsage> disks);
  void record_audit(std::string_view kind, nlohmann::json detail) const;
  Settings settings_snapshot() const;
  // A copy of the live configuration.
  AgentConfig config_snapshot() const;

  // --- Passwords.
  std::vector<Key> auth_secrets(Verification verification) const;
  bool has_auth_secret(Verification verification) const;
  std::vector<std::uint8_t> auth_salt() const;
  std::string current_otp() const;
  Status refresh_otp();
  // Counts one failed proof; true when the code was renewed.
  Result<bool> note_otp_failure();
  Result<std::string> rotate_otp();
  Status set_permanent_password(std::string_view text);

  // --- Connection code and pinned server key.
  void set_code(const std::string& code, bool pinned, std::optional<std::uint64_t> expires_at);
  std::optional<PinnedCode> code_snapshot() const;
  Status pin_server_key(const std::string& key, const std::string& server_url);
  std::optional<std::array<std::uint8_t, 32>> pinned_server_key() const;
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
  std::optional<SessionView> session_snapshot(const std::string& id) const;
  // Removes the entry only when it is still the one of that generation; true when it did.
  bool unregister_session(const std::string& id, std::uint64_t generation);
  void update_session_entry(const std::string& id, std::uint64_t generation, SessionUpdate update);
  std::size_t connected_session_count() const;
  Status signal_session(const std::string& id, HostCommand command);
  std::size_t announce_handover();
  // Transfer rows of the entry of that generation (a re-registered id's rows are left alone).
  void upsert_transfer(const std::string& session_id, std::uint64_t generation, TransferInfo info);
  void set_transfer_status(const std::string& session_id, std::uint64_t generation,
                           std::uint32_t job, std::string_view status);
  void queue_arrived_file(const std::filesystem::path& path);
  std::vector<ArrivedFile> take_arrived_files();
  void sync_keep_awake();

  // --- Server connection.
  void init_connection(Connection c);
  Connection connection() const;
  void apply_connection(Connection c);
  Status set_connection(const std::string& server_url, std::optional<std::string> access_token);
  void set_connection_status(protocol::ConnectionState state, std::string detail);
  void set_server_link(std::optional<ServerLinkSend> link);
  // Queues a message on the current server connection without waiting; "offline" when there is
  // none or its queue is full.
  Status send_to_server(protocol::AgentToServer message);
  Status set_log_upload(bool on);
  Status set_autostart_off(bool off);

  // --- Saved devices and company device.
  Status save_device(const std::string& name, const std::string& code);
  Status remove_device(const std::string& code);
  void store_device_statuses(const std::vector<protocol::DeviceStatus>& list);
  void clear_device_statuses();
  std::optional<OrgDevice> org_device_for_current_server() const;
  Status set_org_device(bool managed, std::optional<std::string> name);

  // --- Status for the host pages.
  UiStatus status_snapshot() const;

  // --- Settings changes.
  Status update_settings(const Settings& settings);
  // True when applied, false when the revision is not newer.
  Result<bool> apply_policy(std::uint64_t revision, const protocol::PolicyBody& policy);

 private:
  friend Result<std::shared_ptr<AgentState>> new_agent_state(AgentConfig, std::filesystem::path,
                                                             std::string, StateFlags,
                                                             std::optional<std::filesystem::path>,
                                                             StateServices);

  AgentState(AgentConfig config, std::filesystem::path config_path, std::string server_url,
             StateFlags flags, std::optional<std::filesystem::path> file_root,
             StateServices services, OneTimePassword otp);

  Clock::time_point now() const;
  static void notify(const std::function<void()>& signal) {
    if (signal) signal();
  }
  // The change rule: under the held configuration lock, saves `copy` and puts it in place.
  Status commit_locked(AgentConfig copy);

  const Identity identity_;
  const std::filesystem::path config_path_;
  const std::optional<std::filesystem::path> file_root_;
  const StateFlags flags_;
  const StateServices services_;
  const Clock::time_point started_;

  mutable std::mutex connection_mu_;
  Connection connection_;
  mutable std::mutex status_mu_;
  protocol::ConnectionStatus status_;
  mutable std::mutex grant_replay_mu_;
  GrantReplayCache grant_replay_;
  mutable std::mutex config_mu_;
  AgentConfig config_;
  mutable std::mutex otp_mu_;
  OneTimePassword otp_;
  mutable std::mutex code_mu_;
  std::optional<ConnectionCode> code_;
  mutable std::mutex server_link_mu_;
  std::optional<ServerLinkSend> server_link_;
  mutable std::mutex auth_limiter_mu_;
  AuthRateLimiter auth_limiter_;
  mutable std::mutex sessions_mu_;
  std::map<std::string, SessionEntry> sessions_;
  std::uint64_t next_generation_ = 1;  // under sessions_mu_
  mutable std::mutex keep_awake_mu_;
  std::optional<KeepAwakeHandle> keep_awake_handle_;
  std::atomic<std::uint64_t> last_remote_input_ms_{0};
  mutable std::mutex disks_mu_;
  std::vector<protocol::DiskUsage> disks_;
  mutable std::mutex device_statuses_mu_;
  std::map<std::string, protocol::DeviceStatus> device_statuses_;
  mutable std::mutex ui_seen_mu_;
  std::optional<Clock::time_point> ui_seen_;
  mutable std::mutex arrived_mu_;
  std::deque<ArrivedFile> arrived_files_;
  std::atomic<bool> notice_collapsed_{false};
  std::atomic<bool> login_screen_mode_{false};
};

}  // namespace velmora::state

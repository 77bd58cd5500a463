// The viewer sessions that exist now, each with the sending end of its control queue and its
// file-transfer history, under one lock; and the keep-awake handle that runs while a session is
// connected, under its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "agent/state/admission.hpp"
#include "agent/state/settings.hpp"
#include "agent/state/status.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"

namespace velmora::state {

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

struct SessionEntry {
  SessionView view;  // since_secs as of the last update
  Clock::time_point since;
  ControlSend control;
  bool connected = false;
  std::uint64_t generation = 0;  // tells a re-registered id's entries apart
};

// What a session reports about itself (see update_session_entry); `connected` is true exactly
// when the status is connected.
struct SessionUpdate : SessionReport {
  bool connected = false;
};

// Keeps the computer awake until `stop` is set or the handle goes; the thread that holds the
// inhibitors (none for a test double) is asked to stop and joined when the handle goes.
struct KeepAwakeHandle {
  std::shared_ptr<std::atomic<bool>> stop;
  std::jthread thread{};
};

// What the registry calls elsewhere. Without `keep_awake` the computer is not kept awake.
struct RegistryHooks {
  std::function<std::optional<KeepAwakeHandle>(bool dry_run)> keep_awake;
  // Called when the last session has left, outside the registry's locks.
  std::function<void()> sessions_gone;
};

class SessionRegistry {
 public:
  SessionRegistry(const Clock& clock, bool dry_run, RegistryHooks hooks)
      : clock_(clock), dry_run_(dry_run), hooks_(std::move(hooks)) {}

  // Registers a session with the rights it starts with and the sending end of its control queue;
  // returns the entry's generation, which the session's own later calls pass. An entry of the
  // same id is replaced, which closes its control queue.
  std::uint64_t register_session(const std::string& id, const std::string& source,
                                 std::optional<std::string> user,
                                 std::optional<std::string> viewer_name, Permissions permissions,
                                 ControlSend control);
  std::optional<SessionView> session_snapshot(const std::string& id) const;
  // Every entry, since_secs counted up to now, sorted by id.
  std::vector<SessionView> session_views() const;
  // Every entry's source as admission sees it.
  std::vector<SessionSource> session_sources() const;
  // Removes the entry only when it is still the one of that generation; true when it did.
  bool unregister_session(const std::string& id, std::uint64_t generation);
  void update_session_entry(const std::string& id, std::uint64_t generation, SessionUpdate update);
  std::size_t connected_session_count() const;
  Status signal_session(const std::string& id, HostCommand command);
  std::size_t announce_handover();

  // Transfer rows of the entry of that generation (a re-registered id's rows are left alone).
  void upsert_transfer(const std::string& session_id, std::uint64_t generation, TransferInfo info);
  void set_transfer_status(const std::string& session_id, std::uint64_t generation,
                           std::uint32_t job, TransferStatus status);

  // Holds a keep-awake handle while a session is connected and `keep_awake_on`, else stops it.
  void sync_keep_awake(bool keep_awake_on);

 private:
  const Clock& clock_;
  const bool dry_run_;
  const RegistryHooks hooks_;
  mutable std::mutex sessions_mu_;
  std::map<std::string, SessionEntry> sessions_;
  std::uint64_t next_generation_ = 1;  // under sessions_mu_
  mutable std::mutex keep_awake_mu_;
  std::optional<KeepAwakeHandle> keep_awake_handle_;
};

}  // namespace velmora::state

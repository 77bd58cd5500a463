// The audit queue: audit events kept in "audit-queue.jsonl" and in memory until the server
// acknowledges them.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "protocol/audit.hpp"

namespace velmora::telemetry {

inline constexpr std::string_view kAuditQueueFileName = "audit-queue.jsonl";

// The most events kept while the server does not acknowledge: a full disk would lose everything
// else too. At the limit the oldest tenth goes at once, replaced by one event of kind
// "audit_dropped" with {"count": n} at the front, so that the next upload reports the loss.
inline constexpr std::size_t kAuditQueueLimit = 10000;
inline constexpr std::string_view kAuditDroppedKind = "audit_dropped";

// The shared handle: the file's path and the pending events in recording order. Copies share the
// same list. `file_lock` serialises the file's appends and rewrites and is held across their
// flushes; `lock` guards the list and is only ever held briefly, so readers of the list never wait
// for the disk. An append adds its event to the list before it lets go of the file lock, so the
// list keeps the file's order.
class AuditQueue {
 public:
  struct Shared {
    std::filesystem::path path;
    std::mutex file_lock;
    std::mutex lock;
    std::vector<protocol::AuditEvent> pending;
    std::size_t limit = kAuditQueueLimit;
    bool dropping = false;  // the ERROR about dropped events was logged; cleared by an ack
  };

  explicit AuditQueue(std::filesystem::path path, std::size_t limit = kAuditQueueLimit);

  const std::filesystem::path& path() const { return shared_->path; }
  Shared& shared() const { return *shared_; }

 private:
  std::shared_ptr<Shared> shared_;
};

// Loads the queue file; an unreadable file gives an empty list, an unreadable line is skipped
// with a warning.
AuditQueue load_audit_queue(const std::filesystem::path& path,
                            std::size_t limit = kAuditQueueLimit);

// A new event with a random nonce, stamped with `now`.
Result<protocol::AuditEvent> make_audit_event(std::string kind, nlohmann::json detail,
                                              std::chrono::system_clock::time_point now);

// Appends the event's line to the file, flushes it to disk and only then adds the event to the
// pending list; at the limit the oldest events are dropped first (one ERROR until the next
// acknowledgement). Blocking.
Status append_audit_line(const AuditQueue& queue, const protocol::AuditEvent& event);

// Records one event (make + append) and logs a failure; blocking, run on the blocking pool.
void record_audit_event(const AuditQueue& queue, std::string kind, nlohmann::json detail);

// A copy of the pending list, for sending.
std::vector<protocol::AuditEvent> pending_audit_events(const AuditQueue& queue);

// The most one "audit" message carries.
struct AuditBatchLimits {
  std::size_t events = 500;
  std::size_t bytes = 256 * 1024;  // of the events' lines
};

// The oldest pending events within the limits, in order; at least one event when any is pending,
// so that an event larger than the byte limit still goes out on its own.
std::vector<protocol::AuditEvent> pending_audit_batch(const AuditQueue& queue,
                                                      AuditBatchLimits limits = {});

// Drops the acknowledged events and rewrites the file with the rest. Blocking.
Status ack_audit_events(const AuditQueue& queue, std::span<const std::string> nonces);

}  // namespace velmora::telemetry

#include "agent/telemetry/audit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

#include "platform/atomic_file.hpp"
#include "platform/log.hpp"
#include "platform/os.hpp"

namespace velmora::telemetry {

using platform::Fd;
using platform::os_error;

namespace {

constexpr std::string_view kTarget = "agent::audit";

// Whether the file's last byte is something other than a line feed: a line torn by a crash.
bool ends_in_torn_line(int fd) {
  off_t size = ::lseek(fd, 0, SEEK_END);
  if (size <= 0) return false;
  char last = 0;
  if (::pread(fd, &last, 1, size - 1) != 1) return false;
  return last != '\n';
}

// At the limit: the oldest tenth of the events that are not themselves reports of dropped
// events goes, and one such report takes the front. Called under the file lock; the file is
// rewritten before the list changes.
Status make_room(AuditQueue::Shared& shared) {
  std::vector<protocol::AuditEvent> rest;
  {
    std::lock_guard lock(shared.lock);
    if (shared.pending.size() < shared.limit) return {};
    rest = shared.pending;
  }
  const auto markers = static_cast<std::size_t>(
      std::find_if(rest.begin(), rest.end(),
                   [](const protocol::AuditEvent& e) { return e.kind != kAuditDroppedKind; }) -
      rest.begin());
  // Room for the report and the event being appended, and a tenth more so that this is rare.
  const std::size_t drop =
      std::min(rest.size() - markers, std::max(rest.size() + 2 - shared.limit, shared.limit / 10));
  if (drop == 0) return {};
  auto marker = make_audit_event(std::string(kAuditDroppedKind), {{"count", drop}},
                                 std::chrono::system_clock::now());
  if (!marker) return std::unexpected(marker.error());
  auto first = rest.begin() + static_cast<std::ptrdiff_t>(markers);
  rest.erase(first, first + static_cast<std::ptrdiff_t>(drop));
  rest.insert(rest.begin() + static_cast<std::ptrdiff_t>(markers), *marker);
  if (auto written = platform::write_file_atomic(shared.path, protocol::write_audit_queue(rest));
      !written)
    return std::unexpected(written.error().context("drop the oldest audit events"));
  std::lock_guard lock(shared.lock);
  shared.pending = std::move(rest);
  if (!shared.dropping) {
    shared.dropping = true;
    log::error(kTarget, "audit queue full ({} events): dropping the oldest", shared.limit);
  }
  return {};
}

}  // namespace

AuditQueue::AuditQueue(std::filesystem::path path, std::size_t limit)
    : shared_(std::make_shared<Shared>()) {
  shared_->path = std::move(path);
  shared_->limit = std::max<std::size_t>(limit, 2);
}

AuditQueue load_audit_queue(const std::filesystem::path& path, std::size_t limit) {
  AuditQueue queue(path, limit);
  std::ifstream in(path, std::ios::binary);
  if (!in) return queue;
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return queue;
  auto text = protocol::read_audit_queue(buf.str());
  for (const Error& e : text.skipped)
    log::warn(kTarget, "skipping unreadable audit line: {}", e);
  queue.shared().pending = std::move(text.events);
  return queue;
}

Result<protocol::AuditEvent> make_audit_event(std::string kind, nlohmann::json detail,
                                              std::chrono::system_clock::time_point now) {
  std::array<std::uint8_t, 16> raw{};
  if (auto ok = platform::fill_random(raw); !ok) return std::unexpected(ok.error());
  static constexpr char hex[] = "0123456789abcdef";
  protocol::AuditEvent event;
  event.nonce.reserve(32);
  for (std::uint8_t b : raw) {
    event.nonce += hex[b >> 4];
    event.nonce += hex[b & 0xf];
  }
  event.kind = std::move(kind);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  event.at = secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
  event.detail = std::move(detail);
  return event;
}

Status append_audit_line(const AuditQueue& queue, const protocol::AuditEvent& event) {
  std::string line;
  protocol::write_audit_line(line, event);
  auto& shared = queue.shared();
  std::lock_guard file_lock(shared.file_lock);
  if (auto room = make_room(shared); !room) return room;
  std::error_code ec;
  std::filesystem::create_directories(shared.path.parent_path(), ec);
  Fd fd(::open(shared.path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(os_error(errno).context("open audit queue"));
  // A line torn by a crash is closed first, so that it costs only itself.
  if (ends_in_torn_line(fd.get())) line.insert(line.begin(), '\n');
  if (int err = platform::write_all(fd.get(), line); err != 0)
    return std::unexpected(os_error(err).context("write audit queue"));
  if (::fsync(fd.get()) != 0) return std::unexpected(os_error(errno).context("flush audit queue"));
  std::lock_guard lock(shared.lock);
  shared.pending.push_back(event);
  return {};
}

void record_audit_event(const AuditQueue& queue, std::string kind, nlohmann::json detail) {
  auto event =
      make_audit_event(std::move(kind), std::move(detail), std::chrono::system_clock::now());
  Status done = event ? append_audit_line(queue, *event) : Status(std::unexpected(event.error()));
  if (!done) log::error("agent::state", "cannot queue audit event: {:#}", done.error());
}

std::vector<protocol::AuditEvent> pending_audit_events(const AuditQueue& queue) {
  auto& shared = queue.shared();
  std::lock_guard lock(shared.lock);
  return shared.pending;
}

std::vector<protocol::AuditEvent> pending_audit_batch(const AuditQueue& queue,
                                                      AuditBatchLimits limits) {
  auto& shared = queue.shared();
  std::vector<protocol::AuditEvent> out;
  std::size_t bytes = 0;
  std::string line;
  std::lock_guard lock(shared.lock);
  for (const auto& e : shared.pending) {
    if (out.size() >= limits.events) break;
    line.clear();
    protocol::write_audit_line(line, e);
    if (!out.empty() && bytes + line.size() > limits.bytes) break;
    bytes += line.size();
    out.push_back(e);
  }
  return out;
}

Status ack_audit_events(const AuditQueue& queue, std::span<const std::string> nonces) {
  auto& shared = queue.shared();
  auto acked = [&](const protocol::AuditEvent& e) {
    return std::find(nonces.begin(), nonces.end(), e.nonce) != nonces.end();
  };
  // Only appends and acknowledgements change the list, both under the file lock: the rest is
  // written out first and dropped from the list after, so a reader of the list never sees an
  // acknowledgement that the file does not have yet.
  std::lock_guard file_lock(shared.file_lock);
  std::vector<protocol::AuditEvent> rest;
  {
    std::lock_guard lock(shared.lock);
    std::copy_if(shared.pending.begin(), shared.pending.end(), std::back_inserter(rest),
                 [&](const protocol::AuditEvent& e) { return !acked(e); });
  }
  Status written = platform::write_file_atomic(shared.path, protocol::write_audit_queue(rest));
  std::lock_guard lock(shared.lock);
  std::erase_if(shared.pending, acked);
  if (shared.pending.size() < shared.limit) shared.dropping = false;
  return written;
}

}  // namespace velmora::telemetry

#include "agent/files/transfer.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "agent/files/link.hpp"
#include "agent/state/agent_state.hpp"

namespace velmora::files {

FileError path_rejected_error(std::string message) {
  return {"path_rejected", std::move(message)};
}

FileError not_found_error(std::string message) {
  return {"not_found", std::move(message), ENOENT};
}

FileError io_error(int err) {
  return {"io", std::strerror(err), err};
}

FileError io_error(const Error& e) {
  return {"io", e.full()};
}

state::TransferInfo transfer_info(std::uint32_t job, TransferDirection direction, std::string name,
                                  std::uint64_t bytes, std::uint64_t total, TransferStatus status,
                                  SteadyClock::time_point started, SteadyClock::time_point now) {
  state::TransferInfo row;
  row.job = job;
  row.direction = direction;
  row.name = std::move(name);
  row.bytes = bytes;
  row.total = total;
  row.status = status;
  double elapsed = std::chrono::duration<double>(now - started).count();
  double speed = static_cast<double>(bytes) / std::max(elapsed, 0.001);
  if (std::isnan(speed) || speed < 0)
    row.speed_bps = 0;
  else if (speed >= 18446744073709551615.0)
    row.speed_bps = std::numeric_limits<std::uint64_t>::max();
  else
    row.speed_bps = static_cast<std::uint64_t>(speed);
  return row;
}

void set_transfer_status(const FileLink& link, std::uint32_t job, TransferStatus status) {
  link.state->set_transfer_status(link.session_id, link.generation, job, status);
}

std::string write_side_meta(const SideMeta& meta) {
  return protocol::json::to_string(meta);
}

Result<SideMeta> read_side_meta(std::string_view text) {
  return protocol::json::read<SideMeta>(text);
}

}  // namespace velmora::files

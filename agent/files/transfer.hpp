// The small records file transfer shares: the error of every file operation, the transfer rows
// shown in the host's pages and the side record that lets an upload resume.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/state/status.hpp"
#include "base/error.hpp"
#include "protocol/json.hpp"
#include "protocol/ui.hpp"

namespace velmora::files {

using SteadyClock = std::chrono::steady_clock;

struct FileError {
  std::string code;
  std::string message;
  int sys = 0;  // the errno behind an "io" or "not_found" error, 0 otherwise
  bool operator==(const FileError& o) const { return code == o.code && message == o.message; }
};

template <class T>
using FileResult = std::expected<T, FileError>;

FileError path_rejected_error(std::string message);
FileError not_found_error(std::string message);
// {"io", the system's description of errno `err`}.
FileError io_error(int err);
// {"io", the error's text with its causes}.
FileError io_error(const Error& e);
inline std::unexpected<FileError> file_fail(std::string code, std::string message) {
  return std::unexpected(FileError{std::move(code), std::move(message)});
}

using protocol::TransferDirection;
using protocol::TransferStatus;

// A row for the session's transfer list; the registry fills `started_secs`.
state::TransferInfo transfer_info(std::uint32_t job, TransferDirection direction, std::string name,
                                  std::uint64_t bytes, std::uint64_t total, TransferStatus status,
                                  SteadyClock::time_point started,
                                  SteadyClock::time_point now = SteadyClock::now());

struct FileLink;
// Sets the status of the row `job` in the link's session entry (the entry of its generation).
void set_transfer_status(const FileLink& link, std::uint32_t job, TransferStatus status);

// The size and modification time an upload's partial file was started with.
struct SideMeta {
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;
  bool operator==(const SideMeta&) const = default;
};
std::string write_side_meta(const SideMeta& meta);
Result<SideMeta> read_side_meta(std::string_view text);

// At most one progress record per interval.
inline constexpr std::chrono::milliseconds kProgressInterval{250};

}  // namespace velmora::files

namespace velmora::protocol::json {
template <>
struct RecordSchema<files::SideMeta> {
  using T = files::SideMeta;
  static constexpr std::string_view name = "SideMeta";
  static constexpr auto fields = std::tuple{field<&T::size>("size"), field<&T::mtime>("mtime")};
};
}  // namespace velmora::protocol::json

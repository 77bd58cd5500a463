// A session's file transfer: its transfer table and job numbers, the entry for every frame of
// the "file" channel with the session's gates, the request handler, and the end of a session's
// transfers.
//
// Everything here runs on the session's task, one frame at a time; downloads and fetches run as
// tasks of their own on the same executor and reach the session only through the FileLink.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/files/link.hpp"
#include "agent/files/path.hpp"
#include "agent/files/transfer.hpp"
#include "protocol/file_msg.hpp"

namespace velmora::files {

// Shared by the table and one download or fetch task; whoever moves it out of Running first
// decides the transfer's final status.
struct TaskControl {
  enum State : int { Running, Finished, Stopped };
  std::atomic<int> state{Running};
  bool stop() {
    int expected = Running;
    return state.compare_exchange_strong(expected, Stopped);
  }
  bool finish() {
    int expected = Running;
    return state.compare_exchange_strong(expected, Finished);
  }
  bool running() const { return state.load() == Running; }
  bool stopped() const { return state.load() == Stopped; }
};

struct UploadState {
  Fd dir;                    // the target's folder
  std::string name;          // the target's last name
  std::string partial_name;  // ".{name}.lvpart"
  std::string meta_name;     // ".{name}.lvmeta"
  std::string target_text;   // the target path as the viewer named it ('/' separators)
  Fd file;                   // the partial file, appending, under an exclusive flock
  SteadyClock::time_point started;
  SteadyClock::time_point last_progress;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;
  std::uint64_t written = 0;
  bool overwrite = false;
};

struct DownloadEntry {
  std::shared_ptr<TaskControl> control;
};

// Dropping a fetch's entry cancels the fetch.
struct FetchEntry {
  std::shared_ptr<TaskControl> control;
  explicit FetchEntry(std::shared_ptr<TaskControl> c) : control(std::move(c)) {}
  FetchEntry(FetchEntry&&) noexcept = default;
  FetchEntry& operator=(FetchEntry&&) noexcept = default;
  ~FetchEntry() {
    if (control) control->stop();
  }
};

using Transfer = std::variant<std::unique_ptr<UploadState>, DownloadEntry, FetchEntry>;

// Transfers one session may run at once.
inline constexpr std::size_t kMaxLiveTransfers = 64;

struct FileSession {
  std::optional<std::string> root;  // the file root, copied when the session starts
  std::unordered_map<std::uint32_t, Transfer> transfers;
  std::uint32_t next_job = 1;
};

FileSession session_table_new(std::optional<std::string> root);
std::uint32_t allocate_job(FileSession& files);
// Drops finished downloads and fetches, then refuses with "io" "too many transfers" when the
// session already runs kMaxLiveTransfers.
FileResult<void> make_room(FileSession& files);
// Puts an entry under `job`, releasing one already there.
void insert_transfer(FileSession& files, std::uint32_t job, Transfer entry);

// What the session knows when a frame arrives.
struct FileGates {
  bool admitted = false;
  bool covered = false;  // the financial-window guard covers the screen
  bool file_allowed = false;
};

// The gates' refusal of a frame, in their order (admission, the guard's cover, then the file
// right unless `needs_file` is false); none: the frame passes.
std::optional<FileError> gate_refusal(const FileGates& gates, bool needs_file);

// The session's current display as PNG bytes; runs on the blocking pool.
using ScreenshotJob = std::function<Result<std::vector<std::uint8_t>>()>;

// One frame of the "file" channel: decoded, gated, and handled to its reply.
boost::asio::awaitable<void> handle_file_frame(FileSession& files, const FileLink& link,
                                               const FileGates& gates,
                                               std::span<const std::uint8_t> frame,
                                               const ScreenshotJob& screenshot);

// One request; sends its success reply itself, returns its failure.
boost::asio::awaitable<FileResult<void>> handle_file_request(FileSession& files,
                                                             const FileLink& link,
                                                             std::uint32_t req, bool file_allowed,
                                                             protocol::FileMsg msg);

FileResult<void> cancel_transfer(FileSession& files, const FileLink& link, std::uint32_t job);

// Ends every transfer of the session (its end, or the file right turned off): uploads become
// "disconnected" and keep their side files, downloads are stopped as "cancelled", fetches are
// cancelled. Sends nothing.
void end_transfers(FileSession& files, const FileLink& link);

}  // namespace velmora::files

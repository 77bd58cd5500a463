// A session's file transfers as the session uses them: one object per session, fed the frames of
// the viewer's "file" channel with the session's gates. The session opens it through a facility:
// the transfers of this library, or the null facility where a build has none.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/files/handler.hpp"
#include "agent/files/link.hpp"

namespace velmora::files {

// One session's transfers.
class FileTransfers {
 public:
  virtual ~FileTransfers() = default;
  // One binary frame of the "file" channel, in arrival order: decoded, gated, handled and
  // answered here, so that the gates live in one place. A data frame a gate refuses fails its
  // upload and makes its partial file non-resumable (the rest of the file would be shifted).
  virtual boost::asio::awaitable<void> handle_frame(std::vector<std::uint8_t> frame,
                                                    FileGates gates, ScreenshotJob screenshot) = 0;
  // Ends every transfer: uploads "disconnected", fetches cancelled, downloads stopped.
  virtual void end_transfers() = 0;
};

class FileFacility {
 public:
  virtual ~FileFacility() = default;
  // `link.channel` is the session's: a later "file" channel takes it over inside. The facility
  // gives the link its services.
  virtual std::unique_ptr<FileTransfers> open(FileLink link) = 0;
};

// This library's transfers on `link` (with its services), the table starting at `root`.
std::unique_ptr<FileTransfers> open_transfers(FileLink link, std::optional<std::string> root);

// A build without file transfer: every request that passes the gates is answered "io" "file
// transfer is not available"; data frames have no upload and are dropped.
std::shared_ptr<FileFacility> null_file_facility();

}  // namespace velmora::files

/*
 * Gives the agent two implementations of one transfer interface. Transfers passes each frame to
 * handle_file_frame together with a session table and a link it owns, so transfer state carries
 * over from frame to frame. NullTransfers keeps no table: it drops data frames and answers other
 * decoded messages with an error. open_transfers makes the first kind, while null_file_facility
 * makes a facility whose open gives the second.
 */
#include "agent/files/facility.hpp"

#include <utility>

#include "agent/files/src/internal.hpp"
#include "platform/log.hpp"

namespace velmora::files {

namespace {

namespace fm = protocol::file_msg;
namespace asio = boost::asio;

class Transfers final : public FileTransfers {
 public:
  Transfers(FileLink link, std::optional<std::string> root)
      : table_(session_table_new(std::move(root))), link_(std::move(link)) {}

  asio::awaitable<void> handle_frame(std::vector<std::uint8_t> frame, FileGates gates,
                                     ScreenshotJob screenshot) override {
    // The callee takes the gates and the screenshot job by reference and the frame as a span. They
    // are parameters of this coroutine, so they last until the await has ended.
    auto op = handle_file_frame(table_, link_, gates, frame, screenshot);
    co_await std::move(op);
  }
  void end_transfers() override { files::end_transfers(table_, link_); }

 private:
  FileSession table_;
  FileLink link_;
};

class NullTransfers final : public FileTransfers {
 public:
  explicit NullTransfers(FileLink link) : link_(std::move(link)) {}

  asio::awaitable<void> handle_frame(std::vector<std::uint8_t> frame, FileGates gates,
                                     ScreenshotJob) override {
    auto decoded = protocol::decode_frame(frame);
    if (!decoded) {
      log::debug(detail::kTarget, "bad file frame: {}", decoded.error().what());
      co_return;
    }
    auto* msg = std::get_if<protocol::FileMsg>(&*decoded);
    if (!msg) co_return;  // no upload takes data
    const bool screenshot = std::holds_alternative<fm::Screenshot>(msg->value);
    // A refusal by the gates comes before the general answer. A screenshot needs no file
    // permission, so it is tested without it.
    const FileError error = gate_refusal(gates, !screenshot)
                                .value_or(FileError{"io", "file transfer is not available"});
    auto op = send_reply(link_, fm::ErrorReply{msg->request_number(), error.code, error.message});
    co_await std::move(op);
  }
  void end_transfers() override {}

 private:
  FileLink link_;
};

class NullFacility final : public FileFacility {
 public:
  std::unique_ptr<FileTransfers> open(FileLink link) override {
    // A link that brings no services gets the set this facility shares among its links.
    if (!link.services) link.services = services_;
    return std::make_unique<NullTransfers>(std::move(link));
  }

 private:
  std::shared_ptr<const FileServices> services_ = std::make_shared<FileServices>();
};

}  // namespace

std::unique_ptr<FileTransfers> open_transfers(FileLink link, std::optional<std::string> root) {
  return std::make_unique<Transfers>(std::move(link), std::move(root));
}

std::shared_ptr<FileFacility> null_file_facility() {
  return std::make_shared<NullFacility>();
}

}  // namespace velmora::files

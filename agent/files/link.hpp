// The session's reply context for file transfer and the two ways everything leaves on the
// "file" channel: send_frame waits for room (room.hpp), send_reply encodes a message and sends it,
// logging instead of failing. Nothing is dropped for want of room: a viewer that stops reading
// ends the session instead.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "agent/files/fs.hpp"
#include "agent/files/room.hpp"
#include "base/error.hpp"
#include "protocol/file_msg.hpp"

namespace velmora::state {
class AgentState;
}
namespace velmora::http {
class Client;
}

namespace velmora::files {

// The session's "file" data channel as file transfer uses it. Any thread may call it.
class FileChannel {
 public:
  virtual ~FileChannel() = default;
  // Sends one whole binary message; the error is the stack's description.
  virtual Status send_binary(std::span<const std::uint8_t> message) = 0;
  // Bytes handed to the channel and not yet passed on to the transport.
  virtual Result<std::size_t> buffered_amount() const = 0;
  // The largest message the peer takes (its a=max-message-size).
  virtual std::size_t max_message_size() const = 0;
  virtual bool is_closed() const = 0;
};

// What file transfer uses of the rest of the agent; shared by every session.
struct FileServices {
  boost::asio::thread_pool* pool = nullptr;  // the runtime's blocking pool
  std::shared_ptr<const http::Client> http;  // none: fetches answer "no HTTP client"
  FolderOpener open_folder = program_folder_opener();
  // The longest the viewer may stop reading a full channel while a frame waits for room; then the
  // session ends, so a viewer that stops reading cannot hold up the session longer than this.
  std::chrono::milliseconds stall_limit = kStallLimit;
};

struct FileLink {
  std::string session_id;
  std::shared_ptr<FileChannel> channel;
  std::shared_ptr<state::AgentState> state;
  std::shared_ptr<const FileServices> services;
  std::uint64_t generation = 0;  // the session's registry entry
  // Ends the session with the error (the viewer stopped reading); may be empty.
  std::function<void(Error)> fail_session;
};

// Waits for room on the channel, then sends the frame. Fails when `stopped` says so (checked at
// every step), the channel closes, the query or the send fails, or the viewer stopped reading for
// the services' stall_limit: then the link's fail_session has the error too.
boost::asio::awaitable<Status> send_frame(const FileLink& link, std::span<const std::uint8_t> frame,
                                          std::function<bool()> stopped = {});

// Encodes and sends one reply or event, waiting for room as long as the viewer reads. A reply
// larger than the peer takes becomes an "io" error reply to its request. Never fails.
boost::asio::awaitable<void> send_reply(const FileLink& link, protocol::FileMsg msg);

// The largest data-frame payload the peer takes, at most `cap`.
std::size_t data_payload_limit(const FileChannel& channel, std::size_t cap);

}  // namespace velmora::files

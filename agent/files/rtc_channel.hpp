// The "file" channel of the project's WebRTC stack as file transfer sends on it.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "agent/files/link.hpp"

namespace velmora::rtc {
class DataChannel;
}

namespace velmora::files {

// The viewer's current "file" channel: a later one replaces the earlier one for everything sent
// after, by every link that shares this object. `peer_max`: the viewer's a=max-message-size.
class RtcFileChannel final : public FileChannel {
 public:
  RtcFileChannel(std::shared_ptr<rtc::DataChannel> channel, std::size_t peer_max);
  void replace(std::shared_ptr<rtc::DataChannel> channel, std::size_t peer_max);

  Status send_binary(std::span<const std::uint8_t> message) override;
  Result<std::size_t> buffered_amount() const override;
  std::size_t max_message_size() const override;
  bool is_closed() const override;

 private:
  std::shared_ptr<rtc::DataChannel> current() const;

  mutable std::mutex mutex_;
  std::shared_ptr<rtc::DataChannel> channel_;
  std::size_t peer_max_;
};

std::shared_ptr<RtcFileChannel> rtc_file_channel(std::shared_ptr<rtc::DataChannel> channel,
                                                 std::size_t peer_max);

}  // namespace velmora::files

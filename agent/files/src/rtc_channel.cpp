#include "agent/files/rtc_channel.hpp"

#include <utility>

#include "rtc/datachannel.hpp"

namespace velmora::files {
namespace {

class RtcFileChannel : public FileChannel {
 public:
  RtcFileChannel(std::shared_ptr<rtc::DataChannel> c, std::size_t peer_max)
      : channel_(std::move(c)), peer_max_(peer_max) {}
  Status send_binary(std::span<const std::uint8_t> m) override { return channel_->send_binary(m); }
  Result<std::size_t> buffered_amount() const override { return channel_->buffered_amount(); }
  std::size_t max_message_size() const override { return peer_max_; }
  bool is_closed() const override { return channel_->ready_state() != rtc::DataChannelState::Open; }

 private:
  std::shared_ptr<rtc::DataChannel> channel_;
  std::size_t peer_max_;
};

}  // namespace

std::shared_ptr<FileChannel> rtc_file_channel(std::shared_ptr<rtc::DataChannel> channel,
                                              std::size_t peer_max) {
  return std::make_shared<RtcFileChannel>(std::move(channel), peer_max);
}

}  // namespace velmora::files

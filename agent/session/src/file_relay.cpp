#include "agent/session/file_relay.hpp"

#include <mutex>
#include <utility>

namespace velmora::session {

// The session's file channel as the transfers send on it: always the viewer's latest.
class FileRelay::LinkedChannel final : public files::FileChannel {
 public:
  LinkedChannel(std::shared_ptr<PeerChannel> channel, std::size_t peer_max)
      : channel_(std::move(channel)), peer_max_(peer_max) {}

  void replace(std::shared_ptr<PeerChannel> channel, std::size_t peer_max) {
    std::lock_guard lock(mutex_);
    channel_ = std::move(channel);
    peer_max_ = peer_max;
  }

  Status send_binary(std::span<const std::uint8_t> message) override {
    return current()->send_binary(message);
  }
  Result<std::size_t> buffered_amount() const override { return current()->buffered_amount(); }
  std::size_t max_message_size() const override {
    std::lock_guard lock(mutex_);
    return peer_max_;
  }
  bool is_closed() const override {
    return current()->ready_state() != rtc::DataChannelState::Open;
  }

 private:
  std::shared_ptr<PeerChannel> current() const {
    std::lock_guard lock(mutex_);
    return channel_;
  }

  mutable std::mutex mutex_;
  std::shared_ptr<PeerChannel> channel_;
  std::size_t peer_max_;
};

FileRelay::FileRelay(std::shared_ptr<FileFacility> facility, Context context)
    : facility_(facility ? std::move(facility) : files::null_file_facility()),
      context_(std::move(context)) {}

FileRelay::~FileRelay() = default;

std::shared_ptr<PeerChannel> FileRelay::attach(std::shared_ptr<PeerChannel> channel,
                                               std::size_t peer_max) {
  auto earlier = std::exchange(current_, channel);
  if (channel_) {
    channel_->replace(std::move(channel), peer_max);
    return earlier;
  }
  channel_ = std::make_shared<LinkedChannel>(std::move(channel), peer_max);
  transfers_ = facility_->open(FileLink{context_.session_id, channel_, context_.state, nullptr,
                                        context_.generation, context_.fail_session});
  return earlier;
}

runtime::Task<void> FileRelay::handle(rtc::DataChannelEvent event, FileGates gates,
                                      ScreenshotJob screenshot) {
  if (event.kind != rtc::DataChannelEvent::Kind::Message || !event.binary || !transfers_) co_return;
  auto op = transfers_->handle_frame(std::move(event.data), gates, std::move(screenshot));
  co_await std::move(op);
}

void FileRelay::end_transfers() {
  if (transfers_) transfers_->end_transfers();
}

void FileRelay::stop_events() {
  if (current_) current_->set_event_handler({});
}

}  // namespace velmora::session

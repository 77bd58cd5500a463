// The viewer's side of a fake "file" channel: file requests and upload data in, the session's
// replies and download data read back in the order sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "agent/session/testing/fake_peer.hpp"
#include "protocol/file_msg.hpp"

namespace velmora::session::testing {

class FakeFileViewer {
 public:
  explicit FakeFileViewer(std::shared_ptr<FakeChannel> channel) : channel_(std::move(channel)) {}

  // Opens a "file" channel on the peer.
  static FakeFileViewer open(FakePeer& peer) {
    FakeFileViewer v(peer.add_channel("file"));
    v.channel_->open();
    return v;
  }

  FakeChannel& channel() { return *channel_; }
  void send(const protocol::FileMsg& msg) {
    channel_->receive_binary(protocol::encode_json_frame(msg).value());
  }
  void data(std::uint32_t job, std::span<const std::uint8_t> bytes) {
    channel_->receive_binary(protocol::encode_data_frame(job, bytes));
  }

  // A frame the session sent, in order; its data stays valid until the next call.
  struct Frame {
    std::optional<protocol::FileMsg> msg;
    std::uint32_t job = 0;  // of a data frame
    std::span<const std::uint8_t> data;
  };
  std::optional<Frame> next_frame(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto i =
        channel_->wait_binary([](const std::vector<std::uint8_t>&) { return true; }, next_, limit);
    if (!i) return std::nullopt;
    next_ = *i + 1;
    storage_ = channel_->sent_binary()[*i];
    auto decoded = protocol::decode_frame(storage_);
    if (!decoded) return std::nullopt;
    if (auto* m = std::get_if<protocol::FileMsg>(&*decoded)) return Frame{*m, 0, {}};
    const auto& d = std::get<protocol::DataFrame>(*decoded);
    return Frame{std::nullopt, d.job, d.data};
  }
  // The next message; data frames before it are appended to `data`, if given.
  std::optional<protocol::FileMsg> next(
      std::vector<std::uint8_t>* data = nullptr,
      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    while (auto f = next_frame(limit)) {
      if (f->msg) return f->msg;
      if (data) data->insert(data->end(), f->data.begin(), f->data.end());
    }
    return std::nullopt;
  }

 private:
  std::shared_ptr<FakeChannel> channel_;
  std::size_t next_ = 0;
  std::vector<std::uint8_t> storage_;
};

}  // namespace velmora::session::testing

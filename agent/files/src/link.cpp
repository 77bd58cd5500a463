#include "agent/files/link.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/log.hpp"

namespace velmora::files {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "agent::files";
}

asio::awaitable<Status> send_frame(const FileLink& link, std::span<const std::uint8_t> frame,
                                   std::function<bool()> stopped) {
  auto ex = co_await asio::this_coro::executor;
  ChannelRoom room("file", link.services->stall_limit);
  for (;;) {
    if (stopped && stopped()) co_return fail("stopped");
    if (link.channel->is_closed()) co_return fail("data channel closed");
    auto amount = link.channel->buffered_amount();
    if (!amount) co_return std::unexpected(amount.error());
    auto go = room.check(*amount, std::chrono::steady_clock::now(), frame.size());
    if (!go) {
      if (link.fail_session) link.fail_session(go.error());
      co_return std::unexpected(std::move(go.error()));
    }
    if (*go) break;
    asio::steady_timer timer(ex, kRoomStep);
    {
      auto op1 = timer.async_wait(asio::use_awaitable);
      co_await std::move(op1);
    }
  }
  co_return link.channel->send_binary(frame);
}

asio::awaitable<void> send_reply(const FileLink& link, protocol::FileMsg msg) {
  auto frame = protocol::encode_json_frame(msg);
  if (!frame) {
    log::error(kTarget, "cannot encode file reply: {}", frame.error().what());
    co_return;
  }
  if (frame->size() > link.channel->max_message_size()) {
    auto req = msg.reply_number();
    log::debug(kTarget, "file reply of {} bytes exceeds the viewer's limit of {}", frame->size(),
               link.channel->max_message_size());
    if (!req || std::holds_alternative<protocol::file_msg::ErrorReply>(msg.value)) co_return;
    frame = protocol::encode_json_frame(
        protocol::file_msg::ErrorReply{*req, "io", "the reply is larger than the viewer accepts"});
    if (!frame) co_return;
  }
  auto op2 = send_frame(link, *frame);
  auto sent = co_await std::move(op2);
  if (!sent) log::debug(kTarget, "file reply failed: {}", sent.error().what());
}

std::size_t data_payload_limit(const FileChannel& channel, std::size_t cap) {
  std::size_t max = channel.max_message_size();
  if (max <= protocol::kDataFrameHeader) return 1;
  return std::min(cap, max - protocol::kDataFrameHeader);
}

}  // namespace velmora::files

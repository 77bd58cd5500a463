// Downloads: a file or an in-memory image sent as data frames cut to the peer's message limit.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/files/src/internal.hpp"
#include "platform/log.hpp"

namespace velmora::files::detail {

namespace fm = protocol::file_msg;
namespace asio = boost::asio;

namespace {

// Reads up to buffer.size() bytes: 0 at the end, or the read error's text.
Result<std::size_t> read_some(DownloadSource& s, std::span<std::uint8_t> buffer) {
  if (!s.file) {
    std::size_t n = std::min(buffer.size(), s.memory.size() - s.pos);
    if (n) std::memcpy(buffer.data(), s.memory.data() + s.pos, n);
    s.pos += n;
    return n;
  }
  for (;;) {
    ssize_t n = ::read(s.file.get(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail("{}", std::strerror(errno));
  }
}

}  // namespace

asio::awaitable<void> run_download(FileLink link, std::shared_ptr<TaskControl> control,
                                   std::uint32_t job, std::string name, std::uint64_t total,
                                   DownloadSource source) {
  const auto started = SteadyClock::now();
  auto last_progress = started;
  std::uint64_t sent = 0;
  std::vector<std::uint8_t> buffer(data_payload_limit(*link.channel, kReadBuffer));
  // The row is there from the start, so that a cancel before the first progress shows in it.
  link.state->upsert_transfer(link.session_id, link.generation,
                              transfer_info(job, TransferDirection::Download, name, sent, total,
                                            TransferStatus::Running, started));
  auto fail_row = [&] {
    link.state->upsert_transfer(link.session_id, link.generation,
                                transfer_info(job, TransferDirection::Download, name, sent, total,
                                              TransferStatus::Failed, started));
  };
  for (;;) {
    Result<std::size_t> n = 0;
    if (source.file) {
      auto op1 = runtime::run_blocking(
          *link.services->pool, [&] { return read_some(source, buffer); }, "file read");
      auto r = co_await std::move(op1);
      n = r ? *r : Result<std::size_t>(std::unexpected(r.error()));
    } else {
      n = read_some(source, buffer);
    }
    if (!control->running()) co_return;
    if (!n) {
      if (!control->finish()) co_return;
      fail_row();
      {
        auto op2 = send_reply(link, fm::ErrorReply{0, "io", "read failed: " + n.error().what()});
        co_await std::move(op2);
      }
      co_return;
    }
    if (*n == 0) {
      if (!control->finish()) co_return;
      link.state->upsert_transfer(link.session_id, link.generation,
                                  transfer_info(job, TransferDirection::Download, name, sent, total,
                                                TransferStatus::Done, started));
      {
        auto op3 = send_reply(link, fm::DownloadEnd{job});
        co_await std::move(op3);
      }
      co_return;
    }
    auto frame = protocol::encode_data_frame(job, std::span(buffer).first(*n));
    auto op4 = send_frame(link, frame, [&control] { return !control->running(); });
    auto st = co_await std::move(op4);
    if (!control->running()) co_return;
    if (!st) {
      control->finish();
      fail_row();
      log::debug(kTarget, "download {} stopped: {}", job, st.error().what());
      co_return;
    }
    sent += *n;
    auto now = SteadyClock::now();
    if (now - last_progress >= kProgressInterval) {
      last_progress = now;
      link.state->upsert_transfer(link.session_id, link.generation,
                                  transfer_info(job, TransferDirection::Download, name, sent, total,
                                                TransferStatus::Running, started, now));
    }
  }
}

asio::awaitable<FileResult<void>> start_download(FileSession& files, const FileLink& link,
                                                 std::uint32_t req, std::string name,
                                                 std::uint64_t size, std::uint64_t mtime,
                                                 DownloadSource source) {
  if (auto room = make_room(files); !room) co_return room;
  std::uint32_t job = allocate_job(files);
  {
    auto op5 = send_reply(link, fm::DownloadReady{req, job, name, size, mtime});
    co_await std::move(op5);
  }
  auto control = std::make_shared<TaskControl>();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, run_download(link, control, job, std::move(name), size, std::move(source)),
                 [job](std::exception_ptr e) {
                   if (e) runtime::detail::log_task_end(fmt::format("download {}", job), e);
                 });
  insert_transfer(files, job, DownloadEntry{std::move(control)});
  co_return FileResult<void>{};
}

}  // namespace velmora::files::detail

/*
 * Asks the service for one Ctrl+Alt+Del over its Unix socket and reports the outcome as a
 * SasResult. sas_request does the blocking work: it connects, sends kRequestLine, collects one
 * reply line and hands it to parse_sas_reply. ask_for_sas runs that on a thread pool and waits
 * under an overall deadline, so its coroutine is not blocked by the socket. The job and the
 * coroutine share a reference-counted slot, so either may finish first.
 */
#include "sas/client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/post.hpp>

#include "base/utf8.hpp"
#include "platform/os.hpp"
#include "runtime/select.hpp"

namespace velmora::sas {
namespace {

// Whole seconds and the rest go into separate fields: 1500 ms becomes 1 s and 500000 us. A zero
// duration gives a zero timeval, which the socket options take as no time-out at all.
timeval to_timeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

std::string err_text(int e) {
  return platform::os_error(e).what();
}

// Connects without blocking on a full backlog: EAGAIN there is "busy".
int try_connect(const std::filesystem::path& path, int& err) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path and its terminating NUL must both fit, so a path exactly as long as sun_path is
  // already refused. The copy below takes size() + 1 bytes to bring the NUL along.
  if (path.native().size() >= sizeof addr.sun_path) {
    ::close(fd);
    err = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    err = errno;
    ::close(fd);
    return -1;
  }
  // Back to blocking, bounded by the socket time-outs.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

std::string_view SasError::word() const {
  switch (kind) {
    case Kind::Unsupported:
      return "unsupported";
    case Kind::ServiceUnavailable:
      return "service_unavailable";
    case Kind::Refused:
      return reply_code_word(code);
    case Kind::Failed:
      break;
  }
  return "failed";
}

// Line ends are stripped first, so "err rate_limited\n" gives RateLimited. Whatever is not
// recognised, an empty reply and "err failed" included, becomes Failed.
std::expected<void, SasReplyCode> parse_sas_reply(std::string_view bytes) {
  if (!valid_utf8(bytes)) return std::unexpected(SasReplyCode::Failed);
  while (!bytes.empty() && (bytes.back() == '\r' || bytes.back() == '\n'))
    bytes.remove_suffix(1);
  if (bytes == "ok") return {};
  for (auto c :
       {SasReplyCode::BadRequest, SasReplyCode::NotConsoleSession, SasReplyCode::RateLimited})
    if (bytes.starts_with("err ") && bytes.substr(4) == reply_code_word(c))
      return std::unexpected(c);
  return std::unexpected(SasReplyCode::Failed);
}

SasResult sas_request(const SasClientOptions& options) {
  int fd = -1;
  for (int attempt = 1;; ++attempt) {
    int err = 0;
    fd = try_connect(options.socket, err);
    if (fd >= 0) break;
    // The pause comes before the count is checked: 3 attempts mean 3 connects and 3 pauses before
    // "pipe busy".
    if (err == EAGAIN) {
      std::this_thread::sleep_for(options.busy_retry);
      if (attempt >= options.attempts) return std::unexpected(SasError::failed("pipe busy"));
      continue;
    }
    // No socket, or nobody listening on a stale one: the service is not running.
    if (err == ENOENT || err == ECONNREFUSED || err == ENOTDIR)
      return std::unexpected(SasError::unavailable());
    return std::unexpected(SasError::failed("open: " + err_text(err)));
  }
  platform::Fd sock(fd);
  auto tv = to_timeval(options.io_timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  std::string_view request = kRequestLine;
  while (!request.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it SIGPIPE could end the
    // process. A short send is continued from where it stopped.
    ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      return std::unexpected(
          SasError::failed("write: " + (e == EAGAIN ? std::string("timed out") : err_text(e))));
    }
    request.remove_prefix(static_cast<std::size_t>(n));
  }

  std::string buf;
  // Reading ends at a final LF or once 64 bytes are in; with chunks of up to 32 bytes, buf can
  // reach 95. End of stream ends it too, with whatever has arrived.
  while (buf.empty() || (buf.back() != '\n' && buf.size() <= 63)) {
    char chunk[32];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      if (e == ECONNRESET || e == EPIPE) break;  // the service closed its end
      return std::unexpected(
          SasError::failed("read: " + (e == EAGAIN ? std::string("timed out") : err_text(e))));
    }
    if (n == 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  auto reply = parse_sas_reply(buf);
  if (!reply) return std::unexpected(SasError::refused(reply.error()));
  return {};
}

runtime::Task<SasResult> ask_for_sas(runtime::asio::thread_pool& pool, SasClientOptions options) {
  // Both sides hold this through a shared_ptr, because after a time-out the job keeps running and
  // still writes here. The result is stored under m before done is notified.
  struct Slot {
    std::mutex m;
    std::optional<SasResult> result;
    runtime::Notify done;
  };
  auto slot = std::make_shared<Slot>();
  runtime::asio::post(pool, [slot, options] {
    SasResult r;
    try {
      r = sas_request(options);
    } catch (const std::exception& e) {
      r = std::unexpected(SasError::failed(std::string("task: ") + e.what()));
    }
    {
      std::lock_guard lock(slot->m);
      slot->result = std::move(r);
    }
    slot->done.notify();
  });
  runtime::Selector select;
  runtime::Wake finished(slot->done);
  auto clock = real_clock();
  runtime::Timer deadline(co_await runtime::asio::this_coro::executor, *clock);
  deadline.set(clock->now() + options.answer_within);
  runtime::Source* ready = co_await select(finished, deadline);
  if (ready == &finished) {
    std::lock_guard lock(slot->m);
    if (slot->result) co_return std::move(*slot->result);
  }
  // Giving up does not cancel the job, so the request may still reach the service after this
  // answer.
  co_return std::unexpected(SasError::failed("timed out"));
}

}  // namespace velmora::sas

#include "runtime/process.hpp"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "platform/spawn.hpp"

namespace velmora::runtime {

namespace {

void reap_now(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) < 0 && errno == EINTR) {
  }
}

}  // namespace

Status start_program(Executor ex, const std::string& program,
                     const std::vector<std::string>& args) {
  platform::SpawnRequest request;
  request.argv = {program};
  request.search_path = true;
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  auto spawned = platform::spawn_process(request);
  if (!spawned) return fail("start {}: {}", program, spawned.error().full());
  const pid_t pid = *spawned;
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    // A kernel without pidfds (before 5.3) leaves no wait on the io context: wait here.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {};
  }
  // The pidfd turns readable when the child has ended.
  auto d = std::make_shared<boost::asio::posix::stream_descriptor>(ex, fd);
  d->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                [d, pid](boost::system::error_code) { reap_now(pid); });
  return {};
}

}  // namespace velmora::runtime

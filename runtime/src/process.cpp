#include "runtime/process.hpp"

#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <boost/asio/posix/stream_descriptor.hpp>

extern char** environ;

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
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words)
    argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return fail("start {}: {}", program, std::strerror(rc));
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

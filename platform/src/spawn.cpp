#include "platform/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include "platform/os.hpp"

extern char** environ;

namespace velmora::platform {
namespace {

// The spawn's attributes and file actions, destroyed with their owner.
struct Attributes {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  Attributes() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~Attributes() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

}  // namespace

Result<pid_t> spawn_process(const SpawnRequest& request) {
  if (request.argv.empty()) return fail("no program to start");
  std::vector<char*> argv, envp;
  for (const auto& a : request.argv)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (request.env) {
    for (const auto& e : *request.env)
      envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  Attributes a;
  sigset_t none, every;
  sigemptyset(&none);
  sigfillset(&every);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (request.group == SpawnRequest::Group::Own) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&a.attr, 0);
  } else if (request.group == SpawnRequest::Group::Session) {
    flags |= POSIX_SPAWN_SETSID;
  }
  posix_spawnattr_setflags(&a.attr, flags);
  posix_spawnattr_setsigmask(&a.attr, &none);
  posix_spawnattr_setsigdefault(&a.attr, &every);
  if (request.null_stdio)
    for (int fd : {0, 1, 2})
      posix_spawn_file_actions_addopen(&a.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                       0);
  posix_spawn_file_actions_addclosefrom_np(&a.actions, 3);
  if (request.dir) posix_spawn_file_actions_addchdir_np(&a.actions, request.dir->c_str());

  const char* program = request.program.empty() ? argv[0] : request.program.c_str();
  pid_t pid = 0;
  char** env = request.env ? envp.data() : environ;
  int rc = request.search_path
               ? ::posix_spawnp(&pid, program, &a.actions, &a.attr, argv.data(), env)
               : ::posix_spawn(&pid, program, &a.actions, &a.attr, argv.data(), env);
  if (rc != 0) return std::unexpected(os_error(rc));
  return pid;
}

}  // namespace velmora::platform

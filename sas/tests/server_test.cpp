#include "sas/server.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/clock.hpp"
#include "platform/os.hpp"
#include "platform/testing/fork.hpp"
#include "sas/tests/fixture.hpp"

namespace velmora::sas {
namespace {

using namespace std::chrono_literals;
using testing::LogRecorder;
using testing::TempDir;

int connect_to(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Everything the server sends until it closes.
std::string read_all(int fd) {
  std::string out;
  char buf[128];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Sends the pieces with `gap` between them, optionally ends the stream, and reads the reply.
std::string exchange(const std::filesystem::path& path, std::vector<std::string> pieces,
                     std::chrono::milliseconds gap = 0ms, bool end_stream = false) {
  platform::Fd fd(connect_to(path));
  if (fd.get() < 0) return "<no connection>";
  for (const auto& p : pieces) {
    std::this_thread::sleep_for(gap);
    // A server that closed at once must not end the test with SIGPIPE.
    for (std::string_view rest = p; !rest.empty();) {
      ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  if (end_stream) ::shutdown(fd.get(), SHUT_WR);
  return read_all(fd.get());
}

// A value the test sets while the server's threads read it.
template <class T>
class Locked {
 public:
  explicit Locked(T v) : v_(std::move(v)) {}
  Locked& operator=(T v) {
    std::lock_guard lock(m_);
    v_ = std::move(v);
    return *this;
  }
  T get() const {
    std::lock_guard lock(m_);
    return v_;
  }

 private:
  mutable std::mutex m_;
  T v_;
};

class SasServer : public ::testing::Test {
 protected:
  SasServer() {
    env_.socket_path = dir_.path() / "run" / "sas.sock";
    env_.clock = clock_;
    env_.console = [this] { return console_.get(); };
    env_.client_session = [this](const Peer& p) -> std::optional<std::uint32_t> {
      last_peer_ = p;
      return client_session_.get();
    };
    env_.send = [this]() -> Status {
      ++sends_;
      if (send_fails_) return fail("no console session");
      return {};
    };
    LogRecorder::get().take();
  }
  ~SasServer() override { stop_server(); }

  void start_server() {
    server_ = runtime::asio::co_spawn(rt_.make_strand(), serve_pipe(rt_, stop_.receiver(), env_),
                                      runtime::asio::use_future);
    ASSERT_TRUE(testing::eventually([&] {
      return LogRecorder::get().saw("listening on") ||
             server_.wait_for(0s) == std::future_status::ready;
    }));
  }
  Status stop_server() {
    if (!server_.valid()) return {};
    stop_.raise();
    EXPECT_EQ(server_.wait_for(10s), std::future_status::ready);
    return server_.get();
  }
  std::string request() { return exchange(env_.socket_path, {"velmora-sas/1 send\n"}); }

  TempDir dir_;
  runtime::Runtime rt_;
  StopSignal stop_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  ServerEnv env_;
  Locked<std::optional<platform::ConsoleState>> console_{platform::ConsoleState{1, "root", false}};
  Locked<std::optional<std::uint32_t>> client_session_{1};
  std::optional<Peer> last_peer_;
  std::atomic<int> sends_{0};
  std::atomic<bool> send_fails_{false};
  std::future<Status> server_;
};

TEST_F(SasServer, AnswersTheRequestTable) {
  start_server();
  struct Case {
    std::vector<std::string> pieces;
    bool end_stream;
    std::string reply;
  };
  const Case cases[] = {
      {{"velmora-sas/1 send\n"}, false, "ok\n"},
      {{"velmora-sas/1 send\r\n"}, false, "err bad_request\n"},
      {{std::string(100, 'v')}, false, "err bad_request\n"},
      {{}, true, "err bad_request\n"},
      {{"velmora-sas/1 se", "nd\n"}, false, "ok\n"},
      {{"velmora-sas/1 send"}, true, "err bad_request\n"},
      {{"velmora-sas/2 send\n"}, false, "err bad_request\n"},
  };
  for (const auto& c : cases) {
    clock_->advance(3s);  // past the rate limit
    EXPECT_EQ(exchange(env_.socket_path, c.pieces, 30ms, c.end_stream), c.reply)
        << (c.pieces.empty() ? "" : c.pieces[0]);
  }
  EXPECT_EQ(sends_, 2);
  ASSERT_TRUE(last_peer_);
  EXPECT_EQ(last_peer_->pid, ::getpid());
  EXPECT_EQ(last_peer_->uid, 0u);
  EXPECT_TRUE(LogRecorder::get().saw("INFO sas::server: sas request: sent"));
  EXPECT_TRUE(LogRecorder::get().saw("INFO sas::server: sas request: bad_request"));
}

TEST_F(SasServer, IncompleteOrOverlongLinesGetNoReplyAfterTheDeadline) {
  start_server();
  std::string silent, trailing;
  std::thread a([&] { silent = exchange(env_.socket_path, {}); });
  std::thread b([&] { trailing = exchange(env_.socket_path, {"velmora-sas/1 send\nmore"}); });
  a.join();
  b.join();
  EXPECT_EQ(silent, "");
  EXPECT_EQ(trailing, "");
  EXPECT_TRUE(LogRecorder::get().saw("WARN sas::server: pipe client sent nothing in time"));
  EXPECT_EQ(sends_, 0);
}

TEST_F(SasServer, RateLimitOnTheClock) {
  start_server();
  EXPECT_EQ(request(), "ok\n");
  clock_->advance(1s);
  EXPECT_EQ(request(), "err rate_limited\n");
  clock_->advance(999ms);
  EXPECT_EQ(request(), "err rate_limited\n");
  clock_->advance(1ms);  // 2 s after the last acceptance; the refusals did not move it
  EXPECT_EQ(request(), "ok\n");
  // A failed send still counts as accepted.
  send_fails_ = true;
  clock_->advance(5s);
  EXPECT_EQ(request(), "err failed\n");
  EXPECT_EQ(request(), "err rate_limited\n");
  EXPECT_TRUE(LogRecorder::get().saw("ERROR sas::server: SendSAS: no console session"));
  EXPECT_TRUE(LogRecorder::get().saw(
      "INFO sas::server: refused: rate_limited (client session 1, console 1)"));
}

TEST_F(SasServer, OnlyTheConsoleSession) {
  start_server();
  client_session_ = 2;
  EXPECT_EQ(request(), "err not_console_session\n");
  EXPECT_TRUE(LogRecorder::get().saw("refused: not_console_session (client session 2, console 1)"));
  client_session_ = std::nullopt;
  EXPECT_EQ(request(), "err not_console_session\n");
  EXPECT_TRUE(
      LogRecorder::get().saw("refused: not_console_session (client session none, console 1)"));
  client_session_ = 1;
  console_ = std::nullopt;
  EXPECT_EQ(request(), "err not_console_session\n");
  EXPECT_TRUE(LogRecorder::get().saw("(client session 1, console 4294967295)"));
  EXPECT_EQ(sends_, 0);
}

// A forked child that takes `uid`, sends the request and exits with what it heard.
int request_as(const std::filesystem::path& path, uid_t uid) {
  return velmora::testing::exit_code_as(uid, [&] {
    int fd = connect_to(path);
    if (fd < 0) return 91;
    std::string_view req = "velmora-sas/1 send\n";
    if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return 92;
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    std::string_view reply(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    return reply == "ok\n" ? 0 : reply == "err not_console_session\n" ? 1 : 93;
  });
}

TEST_F(SasServer, PeerMustBeTheConsoleUserOrRootRunningThisProgram) {
  start_server();
  // "nobody" signed in at the console: a process of theirs is served, one of another user not.
  console_ = platform::ConsoleState{1, "nobody", false};
  EXPECT_EQ(request_as(env_.socket_path, 65534), 0);
  clock_->advance(3s);
  console_ = platform::ConsoleState{1, "root", false};
  EXPECT_EQ(request_as(env_.socket_path, 65534), 1);
  EXPECT_TRUE(LogRecorder::get().saw("uid=65534"));
  // Root, but another program.
  clock_->advance(3s);
  testing::Process other(
      {"/usr/bin/python3", "-c",
       "import socket,sys\ns=socket.socket(socket.AF_UNIX)\ns.connect(sys.argv[1])\n"
       "s.sendall(b'velmora-sas/1 send\\n')\nsys.exit(0 if s.recv(64)==b'err "
       "not_console_session\\n' else 1)",
       env_.socket_path.string()});
  EXPECT_EQ(other.wait(), 0);
  EXPECT_EQ(sends_, 1);
  clock_->advance(3s);
  EXPECT_EQ(request(), "ok\n");  // root running this program
}

// A forked child that takes `uid` and holds `count` idle connections until the end of the
// object; its answer tells how many it made.
velmora::testing::HeldChild idle_connections(const std::filesystem::path& path, uid_t uid,
                                             int count) {
  return velmora::testing::HeldChild([&]() -> unsigned char {
    if (!velmora::testing::take_user(uid)) ::_exit(90);
    unsigned char made = 0;
    for (int i = 0; i < count; ++i)
      if (connect_to(path) >= 0) ++made;
    return made;
  });
}

TEST_F(SasServer, AnotherUsersIdleConnectionsTakeNoSlot) {
  start_server();
  // Root is the console's user; "nobody" runs this program too, but may not ask.
  auto idle = idle_connections(env_.socket_path, 65534, 40);
  ASSERT_EQ(idle.answer(), 40);
  EXPECT_EQ(request(), "ok\n");
  // Beyond the few slots of its own, its connections are closed at once.
  EXPECT_TRUE(LogRecorder::get().saw("too many pipe clients; closing a connection uid=65534"));
  EXPECT_FALSE(LogRecorder::get().saw("too many pipe clients; closing a connection uid=0"));
}

TEST_F(SasServer, ClientsAreCappedPerUid) {
  env_.max_clients_per_uid = 3;
  start_server();
  console_ = platform::ConsoleState{1, "nobody", false};
  std::vector<platform::Fd> mine;
  for (int i = 0; i < 3; ++i)
    mine.emplace_back(connect_to(env_.socket_path));
  std::this_thread::sleep_for(200ms);  // the server takes them
  EXPECT_EQ(request(), "");            // root's fourth
  EXPECT_TRUE(LogRecorder::get().saw("WARN sas::server: too many pipe clients"));
  // The console's user still gets through.
  EXPECT_EQ(request_as(env_.socket_path, 65534), 0);
}

// The service's binary as a package installs it: python3 stands in for it, as a root-owned copy
// at the service's path.
TEST_F(SasServer, PeerRunsTheInstalledBinaryOrItsSuccessor) {
  namespace fs = std::filesystem;
  const fs::path bin = dir_.path() / "usr" / "bin";
  fs::create_directories(bin);
  const fs::path installed = bin / "velmora";
  fs::copy_file("/usr/bin/python3", installed);
  fs::permissions(installed, fs::perms(0755));
  env_.program = installed;
  start_server();
  auto ask = [&](const fs::path& program) {
    clock_->advance(3s);
    testing::Process peer(
        {program.string(), "-c",
         "import socket,sys\ns=socket.socket(socket.AF_UNIX)\ns.connect(sys.argv[1])\n"
         "s.sendall(b'velmora-sas/1 send\\n')\nr=s.recv(64)\n"
         "sys.exit(0 if r==b'ok\\n' else 1 if r==b'err not_console_session\\n' else 2)",
         env_.socket_path.string()});
    return peer.wait();
  };
  EXPECT_EQ(ask(installed), 0);
  // An upgrade puts a new file at the path; the service still runs the old one, which processes
  // started before it now run from a path the kernel marks "(deleted)".
  fs::create_hard_link(installed, bin / "old-inode");
  fs::copy_file("/usr/bin/python3", bin / "velmora.new");
  fs::rename(bin / "velmora.new", installed);
  EXPECT_EQ(ask(installed), 0);
  EXPECT_EQ(ask(bin / "old-inode"), 0);
  // A copy elsewhere is another program.
  fs::copy_file("/usr/bin/python3", dir_.path() / "copy");
  EXPECT_EQ(ask(dir_.path() / "copy"), 1);
  // The installed file open to others, or owned by another user, is not the package's.
  fs::permissions(installed, fs::perms(0757));
  EXPECT_EQ(ask(installed), 1);
  fs::permissions(installed, fs::perms(0755));
  ASSERT_EQ(::chown(installed.c_str(), 65534, 65534), 0);
  EXPECT_EQ(ask(installed), 1);
  EXPECT_EQ(sends_, 3);
}

// The login-screen agent keeps only its session user's rights; the service still takes its
// session from the environment it was started with, but only for a process it started itself.
TEST(PeerSession, FromTheEnvironmentOfRootOrAChildOfTheService) {
  const std::vector<std::string> env = {"XDG_SESSION_ID=7",
                                        "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent"};
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  testing::Process child(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sleep", "30"},
      env);
  testing::Process grandchild({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                               "--clear-groups", "/bin/sh", "-c", "/bin/sleep 30 & wait"},
                              env);
  // Its environment is read once the process runs sleep: in the middle of an exec it reads empty.
  auto runs_sleep = [](pid_t pid) {
    return testing::read_file("/proc/" + std::to_string(pid) + "/cmdline")
        .starts_with("/bin/sleep");
  };
  ASSERT_TRUE(testing::eventually([&] {
    auto status = testing::read_file("/proc/" + std::to_string(child.pid()) + "/status");
    return status.find("Uid:\t65534") != std::string::npos && runs_sleep(child.pid());
  }));
  EXPECT_EQ(peer_session({child.pid(), 65534}), 7u);
  pid_t inner = 0;
  ASSERT_TRUE(testing::eventually([&] {
    auto kids = testing::read_file("/proc/" + std::to_string(grandchild.pid()) + "/task/" +
                                   std::to_string(grandchild.pid()) + "/children");
    inner = std::atoi(kids.c_str());
    return inner > 0 && runs_sleep(inner);
  }));
  EXPECT_EQ(peer_session({inner, 65534}), std::nullopt);
  EXPECT_EQ(peer_session({inner, 0}), 7u);
  ::kill(inner, SIGKILL);
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST_F(SasServer, FirstInstanceOnly) {
  start_server();
  auto second_env = env_;
  StopSignal second_stop;
  auto second = testing::run_task(rt_, serve_pipe(rt_, second_stop.receiver(), second_env));
  ASSERT_FALSE(second);
  EXPECT_EQ(fmt::format("{:#}", second.error()),
            "create pipe " + env_.socket_path.string() + ": another server is listening");
  EXPECT_EQ(request(), "ok\n");  // the first one still serves
  EXPECT_TRUE(stop_server());
  EXPECT_TRUE(LogRecorder::get().saw("INFO sas::server: stopping"));
  // A socket file nobody listens on is taken over.
  {
    platform::Fd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, env_.socket_path.c_str());
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  StopSignal third_stop;
  auto third = runtime::asio::co_spawn(
      rt_.make_strand(), serve_pipe(rt_, third_stop.receiver(), env_), runtime::asio::use_future);
  clock_->advance(3s);
  EXPECT_TRUE(testing::eventually([&] { return request() == "ok\n"; }));
  third_stop.raise();
  ASSERT_EQ(third.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(third.get());
}

TEST_F(SasServer, RuntimeFolderMustBeOnlyRootsToChange) {
  std::filesystem::create_directories(env_.socket_path.parent_path());
  std::filesystem::permissions(env_.socket_path.parent_path(),
                               std::filesystem::perms::all);  // 0777
  StopSignal s;
  auto r = testing::run_task(rt_, serve_pipe(rt_, s.receiver(), env_));
  ASSERT_FALSE(r);
  EXPECT_TRUE(fmt::format("{:#}", r.error()).starts_with("create pipe "));
}

TEST_F(SasServer, ClientsBeyondTheCapAreClosedAtOnce) {
  env_.max_clients = 2;
  start_server();
  platform::Fd a(connect_to(env_.socket_path)), b(connect_to(env_.socket_path));
  std::this_thread::sleep_for(200ms);  // the server takes both
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(request(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(LogRecorder::get().saw("too many pipe clients"));
  a.close();
  b.close();
  // Their tasks end at the deadline; then requests are served again.
  EXPECT_TRUE(testing::eventually([&] { return request() == "ok\n"; }));
}

TEST_F(SasServer, PersistentAcceptErrorsPause) {
#ifdef __SANITIZE_ADDRESS__
  // The test takes every descriptor from the whole process, the sanitizers' runtime included.
  GTEST_SKIP() << "needs a process without a sanitizer runtime";
#endif
  env_.clock = real_clock();
  start_server();
  // A child queues connections that the server cannot accept once it is out of descriptors.
  pid_t child = ::fork();
  if (child == 0) {
    ::usleep(200000);
    for (int i = 0; i < 3; ++i)
      (void)connect_to(env_.socket_path);
    ::sleep(5);
    ::_exit(0);
  }
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  // No descriptor can be made once the limit is the lowest free one.
  int lowest_free = ::dup(0);
  ::close(lowest_free);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ::setrlimit(RLIMIT_NOFILE, &tight);
  std::this_thread::sleep_for(1700ms);
  ::setrlimit(RLIMIT_NOFILE, &old);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  int errors = 0;
  for (const auto& line : LogRecorder::get().take())
    if (line.find("WARN sas::server: pipe connect: Too many open files") != std::string::npos)
      ++errors;
  EXPECT_GE(errors, 1);
  EXPECT_LE(errors, 3);
}

}  // namespace
}  // namespace velmora::sas

#include "sas/server.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "platform/log.hpp"
#include "platform/logind.hpp"
#include "platform/os.hpp"
#include "runtime/select.hpp"
#include "sas/protocol.hpp"

namespace velmora::sas {

using runtime::Executor;

namespace {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;
constexpr std::string_view kTarget = "sas::server";

// A request's outcome: sent, or the refusal's code.
using Outcome = std::optional<SasReplyCode>;
constexpr Outcome kSent = std::nullopt;

std::string_view outcome_word(Outcome o) {
  return o ? reply_code_word(*o) : std::string_view("sent");
}

// The moment of the last accepted request, shared by the server and its client tasks.
struct RateLimiter {
  std::mutex m;
  std::optional<Clock::time_point> last;
};

// A file's identity: the device and inode it lives on.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

struct Shared {
  ServerEnv env;
  // Where the service's binary is installed (the path it was started from), and the file it
  // runs, which a package upgrade may since have replaced at that path.
  std::filesystem::path program;
  std::optional<FileId> own_binary;
  RateLimiter limiter;
  // Connections of admitted peers: in all, and by uid. Guarded by `slots_m`.
  std::mutex slots_m;
  std::size_t clients = 0;
  std::map<uid_t, std::size_t> clients_of;
  asio::thread_pool* pool = nullptr;
};

// A regular file owned by root that nobody else may change.
std::optional<FileId> installed_binary(const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022)) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

std::optional<FileId> installed_binary(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return installed_binary(st);
}

// "/usr/bin/velmora (deleted)", as the kernel names a replaced executable, is "/usr/bin/velmora".
std::filesystem::path without_deleted_mark(std::filesystem::path exe) {
  constexpr std::string_view kMark = " (deleted)";
  std::string text = exe.string();
  if (text.ends_with(kMark)) text.resize(text.size() - kMark.size());
  return text;
}

// Root-owned, not writable by others; made when missing.
Status prepare_runtime_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(Error(ec.message()));
    ::chmod(dir.c_str(), 0755);
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(platform::os_error(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022))
    return fail("{} is not a folder only its owner may change", dir.string());
  return {};
}

// Binds the listening socket unless another server answers on the path.
Result<Local::acceptor> listen_first(Executor ex, const std::filesystem::path& path) {
  if (auto s = prepare_runtime_dir(path.parent_path()); !s) return std::unexpected(s.error());
  {
    Local::socket probe(ex);
    boost::system::error_code ec;
    probe.connect(Local::endpoint(path.string()), ec);
    if (!ec) return fail("another server is listening");
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail("{} exists and is not a socket", path.string());
    if (::unlink(path.c_str()) != 0) return std::unexpected(platform::os_error(errno));
  }
  Local::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(Local(), ec);
  // Asio opens sockets without close-on-exec; no child may hold the service's.
  if (!ec) platform::close_on_exec(acceptor.native_handle());
  if (!ec) acceptor.bind(Local::endpoint(path.string()), ec);
  if (!ec) ::chmod(path.c_str(), 0666);  // every local user may ask; the server checks who
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("{}", ec.message());
  return acceptor;
}

// The peer runs the service's binary: the very file the service runs, or the one installed at
// its path now (an upgrade's successor), either owned by root and closed to everybody else.
bool runs_service_binary(const Shared& sh, pid_t pid) {
  auto peer = installed_binary("/proc/" + std::to_string(pid) + "/exe");
  if (!peer) return false;
  if (sh.own_binary && *peer == *sh.own_binary) return true;
  auto successor = installed_binary(sh.program);
  return successor && *peer == *successor;
}

bool peer_allowed(const Shared& sh, const Peer& peer,
                  const std::function<std::optional<platform::ConsoleState>()>& read_console) {
  if (!runs_service_binary(sh, peer.pid)) return false;
  if (peer.uid == 0) return true;
  auto console = read_console();
  if (!console || !console->user) return false;
  auto uid = platform::user_uid(*console->user);
  return uid && *uid == peer.uid;
}

// Reads until a final LF, 64 bytes or the end of the stream.
runtime::Task<boost::system::error_code> read_request_line(Local::socket& sock, std::string& buf) {
  std::array<char, kMaxRequestBytes> chunk{};
  for (;;) {
    if ((!buf.empty() && buf.back() == '\n') || buf.size() >= kMaxRequestBytes)
      co_return boost::system::error_code();
    auto [ec, n] =
        co_await sock.async_read_some(asio::buffer(chunk.data(), kMaxRequestBytes - buf.size()),
                                      asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return boost::system::error_code();
    if (ec) co_return ec;
    buf.append(chunk.data(), n);
  }
}

// A connection's slot: every caller within the cap of its uid, and an admitted one also within
// the cap of all admitted callers; none when full.
class Slot {
 public:
  static std::optional<Slot> take(std::shared_ptr<Shared> sh, uid_t uid, bool admitted) {
    std::lock_guard lock(sh->slots_m);
    auto& mine = sh->clients_of[uid];
    if ((admitted && sh->clients >= sh->env.max_clients) || mine >= sh->env.max_clients_per_uid) {
      if (mine == 0) sh->clients_of.erase(uid);
      return std::nullopt;
    }
    if (admitted) ++sh->clients;
    ++mine;
    return Slot(std::move(sh), uid, admitted);
  }
  Slot(Slot&& o) noexcept : sh_(std::move(o.sh_)), uid_(o.uid_), admitted_(o.admitted_) {}
  Slot& operator=(Slot&&) = delete;
  ~Slot() {
    if (!sh_) return;
    std::lock_guard lock(sh_->slots_m);
    if (admitted_) --sh_->clients;
    if (--sh_->clients_of[uid_] == 0) sh_->clients_of.erase(uid_);
  }

 private:
  Slot(std::shared_ptr<Shared> sh, uid_t uid, bool admitted)
      : sh_(std::move(sh)), uid_(uid), admitted_(admitted) {}
  std::shared_ptr<Shared> sh_;
  uid_t uid_;
  bool admitted_;
};

runtime::Task<void> handle_pipe_client(std::shared_ptr<Shared> sh, Local::socket sock) {
  // Who is calling, told before anything is read: every uid has a few slots of its own, and
  // only a process that may ask takes one of the shared ones, so other users cannot hold the
  // console's viewers out.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(sock.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) co_return;
  const Peer peer{cred.pid, cred.uid};
  const bool admitted = peer_allowed(*sh, peer, sh->env.console);
  auto slot = Slot::take(sh, peer.uid, admitted);
  if (!slot) {
    log::event(log::Level::Warn, kTarget, {{"uid", static_cast<std::uint64_t>(peer.uid)}},
               "too many pipe clients; closing a connection");
    co_return;
  }

  std::string buf;
  bool timed_out = false;
  asio::steady_timer deadline(sock.get_executor(), sh->env.read_deadline);
  deadline.async_wait([&](boost::system::error_code ec) {
    if (ec) return;
    timed_out = true;
    boost::system::error_code ignored;
    sock.cancel(ignored);
  });
  auto read_ec = co_await read_request_line(sock, buf);
  deadline.cancel();
  // A read that completed as the deadline passed still counts.
  if (read_ec) {
    if (timed_out)
      log::warn(kTarget, "pipe client sent nothing in time");
    else
      log::warn(kTarget, "pipe read: {}", read_ec.message());
    co_return;
  }

  Outcome outcome = SasReplyCode::BadRequest;
  if (buf == kRequestLine) {
    auto console = sh->env.console();
    std::optional<std::uint32_t> client;
    if (admitted) client = sh->env.client_session(peer);
    const std::uint32_t console_id = console ? console->session_id : 0xFFFFFFFFu;
    bool accepted = false;
    {
      std::lock_guard lock(sh->limiter.m);
      auto now = sh->env.clock->now();
      if (!client || !console || *client != console_id) {
        outcome = SasReplyCode::NotConsoleSession;
      } else if (sh->limiter.last && std::chrono::floor<std::chrono::seconds>(
                                         std::max(now - *sh->limiter.last, Clock::duration::zero()))
                                             .count() <= 1) {
        outcome = SasReplyCode::RateLimited;
      } else {
        sh->limiter.last = now;
        accepted = true;
      }
      if (!accepted) {
        log::event(log::Level::Info, kTarget,
                   {{"pid", static_cast<std::int64_t>(peer.pid)},
                    {"uid", static_cast<std::uint64_t>(peer.uid)}},
                   "refused: {} (client session {}, console {})", outcome_word(outcome),
                   client ? std::to_string(*client) : std::string("none"), console_id);
      }
    }
    if (accepted) {
      auto send_op = runtime::run_blocking(*sh->pool, sh->env.send, "SendSAS job");
      auto sent = co_await std::move(send_op);
      if (!sent) {
        log::error(kTarget, "SendSAS task: {:#}", sent.error());
        outcome = SasReplyCode::Failed;
      } else if (!*sent) {
        log::error(kTarget, "SendSAS: {:#}", sent->error());
        outcome = SasReplyCode::Failed;
      } else {
        outcome = kSent;
      }
    }
  }
  log::info(kTarget, "sas request: {}", outcome_word(outcome));
  std::string reply =
      outcome == kSent ? std::string("ok\n") : fmt::format("err {}\n", outcome_word(outcome));
  co_await asio::async_write(sock, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
}

}  // namespace

namespace {

bool started_by_this_process(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // "pid (comm) state ppid ...": the name may hold anything, so read after its last ')'.
  auto close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  pid_t parent = 0;
  return rest >> state >> parent && parent == ::getpid();
}

}  // namespace

std::optional<std::uint32_t> peer_session(const Peer& peer) {
  if (auto name = platform::Logind().session_of_pid(peer.pid))
    return platform::session_id_from_name(*name);
  // A login-screen agent the service started (root, or with its session user's rights since)
  // carries its session in its environment.
  if (peer.uid != 0 && !started_by_this_process(peer.pid)) return std::nullopt;
  auto env =
      platform::process_environment_value("/proc/" + std::to_string(peer.pid), "XDG_SESSION_ID");
  if (!env) return std::nullopt;
  return platform::session_id_from_name(*env);
}

namespace {

runtime::Task<Status> serve_on_strand(runtime::Runtime& rt, Executor strand, StopReceiver stop,
                                      ServerEnv env) {
  auto sh = std::make_shared<Shared>();
  sh->pool = &rt.blocking_pool();
  if (env.program.empty()) {
    std::error_code ec;
    sh->program = without_deleted_mark(std::filesystem::read_symlink("/proc/self/exe", ec));
    sh->own_binary = installed_binary("/proc/self/exe");
  } else {
    sh->program = env.program;
    sh->own_binary = installed_binary(env.program);
  }
  if (!env.client_session) env.client_session = peer_session;
  sh->env = std::move(env);
  const auto path = sh->env.socket_path;

  auto acceptor = listen_first(strand, path);
  if (!acceptor)
    co_return std::unexpected(
        std::move(acceptor.error()).context(fmt::format("create pipe {}", path.string())));
  log::info(kTarget, "listening on {}", path.string());

  // The stop closes the acceptor, which ends a pending accept.
  auto closed = std::make_shared<Local::acceptor>(std::move(*acceptor));
  runtime::spawn_detached(
      strand,
      [stop = stop.clone(), closed]() mutable -> runtime::Task<void> {
        co_await stop.wait();
        boost::system::error_code ignored;
        closed->cancel(ignored);
      },
      "sas-server-stop");

  for (;;) {
    if (stop.stopped()) break;
    auto client_strand = rt.make_strand();
    auto [ec, sock] =
        co_await closed->async_accept(client_strand, asio::as_tuple(asio::use_awaitable));
    if (!ec) platform::close_on_exec(sock.native_handle());
    if (stop.stopped()) break;
    if (ec) {
      log::warn(kTarget, "pipe connect: {}", ec.message());
      // A persistent error (EMFILE) must not spin: pause, or stop.
      runtime::Selector select;
      runtime::Wake stopped(stop.changed());
      runtime::Timer pause(strand, *sh->env.clock);
      pause.set(sh->env.clock->now() + sh->env.accept_pause);
      runtime::Source* ready = co_await select(stopped, pause);
      if (ready == &stopped && stop.stopped()) {
        boost::system::error_code ignored;
        closed->close(ignored);
        std::error_code rm;
        std::filesystem::remove(path, rm);
        co_return Status{};
      }
      continue;
    }
    runtime::spawn_detached(client_strand, handle_pipe_client(sh, std::move(sock)),
                            "sas-pipe-client");
  }
  log::info(kTarget, "stopping");
  boost::system::error_code ignored;
  closed->close(ignored);
  std::error_code rm;
  std::filesystem::remove(path, rm);
  co_return Status{};
}

}  // namespace

runtime::Task<Status> serve_pipe(runtime::Runtime& rt, StopReceiver stop, ServerEnv env) {
  auto strand = rt.make_strand();
  co_return co_await asio::co_spawn(
      strand, serve_on_strand(rt, strand, std::move(stop), std::move(env)), asio::use_awaitable);
}

}  // namespace velmora::sas

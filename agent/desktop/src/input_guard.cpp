#include "agent/desktop/src/input_guard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xinput.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace velmora::desktop {
namespace {

// The agent's words to the guard, three bytes each: a kind and a little-endian device id.
constexpr char kAdd = '+';
constexpr char kDismiss = 'q';

// How long the guard waits for the X server to take its requests and close.
constexpr int kRestoreWaitMs = 2000;

constexpr std::size_t kMaxDevices = 256;  // the server's device ids are below this

struct Ids {
  std::array<std::uint16_t, kMaxDevices> id{};
  std::size_t n = 0;
  void add(std::uint16_t d) noexcept {
    for (std::size_t i = 0; i < n; ++i)
      if (id[i] == d) return;
    if (n < id.size()) id[n++] = d;
  }
};

// Everything below runs in the forked child: async-signal-safe calls only, no allocation.

void drain(int fd, bool& open) noexcept {
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) open = false;
}

bool send_all(int fd, const unsigned char* p, std::size_t len) noexcept {
  while (len > 0) {
    const ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// Sets "Device Enabled" to 1 on every listed device, then half-closes: the server handles the
// requests it has read before it sees the end, and closes the connection after them.
void switch_on(int x, std::uint8_t opcode, std::uint32_t prop, const Ids& ids) noexcept {
  constexpr std::size_t kSize = sizeof(xcb_input_xi_change_property_request_t) + 4;
  static_assert(kSize % 4 == 0);
  unsigned char buf[kSize * kMaxDevices];
  std::size_t len = 0;
  for (std::size_t i = 0; i < ids.n; ++i) {
    xcb_input_xi_change_property_request_t req{};
    req.major_opcode = opcode;
    req.minor_opcode = XCB_INPUT_XI_CHANGE_PROPERTY;
    req.length = kSize / 4;
    req.deviceid = ids.id[i];
    req.mode = XCB_PROP_MODE_REPLACE;
    req.format = 8;
    req.property = prop;
    req.type = XCB_ATOM_INTEGER;
    req.num_items = 1;
    std::memcpy(buf + len, &req, sizeof req);
    const unsigned char on[4] = {1, 0, 0, 0};
    std::memcpy(buf + len + sizeof req, on, sizeof on);
    len += kSize;
  }
  if (!send_all(x, buf, len)) return;
  ::shutdown(x, SHUT_WR);
  pollfd p{x, POLLIN, 0};
  for (bool open = true; open;) {
    const int r = ::poll(&p, 1, kRestoreWaitMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    drain(x, open);
  }
}

[[noreturn]] void guard_main(int x, int ctl, std::uint8_t opcode, std::uint32_t prop) noexcept {
  ::setsid();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s)
    (void)::sigaction(s, &dfl, nullptr);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE})
    (void)::sigaction(s, &ign, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Keep 0..2, the X connection as 3 and the socket as 4; nothing else of the agent.
  const int x_high = ::fcntl(x, F_DUPFD, 10), ctl_high = ::fcntl(ctl, F_DUPFD, 10);
  if (x_high < 0 || ctl_high < 0 || ::dup2(x_high, 3) < 0 || ::dup2(ctl_high, 4) < 0) ::_exit(1);
  x = 3;
  ctl = 4;
  ::close_range(5, ~0U, 0);
  ::fcntl(x, F_SETFL, ::fcntl(x, F_GETFL) & ~O_NONBLOCK);

  Ids ids;
  unsigned char part[3];
  std::size_t have = 0;
  pollfd fds[2] = {{ctl, POLLIN, 0}, {x, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) {
      // Events every client gets (MappingNotify) are read and dropped; the server's end is ours.
      bool open = (fds[1].revents & POLLIN) != 0;
      if (open) drain(x, open);
      if (!open) ::_exit(0);
    }
    if (fds[0].revents == 0) continue;
    unsigned char buf[768];
    const ssize_t n = ::read(ctl, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // the agent is gone
    for (ssize_t i = 0; i < n; ++i) {
      part[have++] = buf[i];
      if (have < 3) continue;
      have = 0;
      if (part[0] == kDismiss) ::_exit(0);
      if (part[0] == kAdd) ids.add(static_cast<std::uint16_t>(part[1] | (part[2] << 8)));
    }
  }
  switch_on(x, opcode, prop, ids);
  ::_exit(0);
}

}  // namespace

Result<InputGuard> InputGuard::start(x11::Connection conn) {
  xcb_connection_t* c = conn.get();
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_input_id);
  if (!ext || !ext->present) return fail("the X server has no XInput extension");
  const xcb_atom_t prop = conn.atom("Device Enabled");
  if (prop == 0 || conn.broken()) return fail("the X server did not answer");
  // What the parent keeps in place of the X connection's descriptor after the fork: closing the
  // connection there must not shut down the socket the guard now holds.
  platform::Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null.get() < 0) return fail("cannot open /dev/null: {}", std::strerror(errno));
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return fail("cannot make the input guard's socket: {}", std::strerror(errno));
  platform::Fd ours(sv[0]), theirs(sv[1]);
  const int x = xcb_get_file_descriptor(c);
  const pid_t pid = ::fork();
  if (pid < 0) return fail("cannot start the input guard: {}", std::strerror(errno));
  if (pid == 0) guard_main(x, theirs.get(), ext->major_opcode, prop);
  InputGuard guard(pid, std::move(ours));
  if (::dup3(null.get(), x, O_CLOEXEC) < 0) {
    ::kill(pid, SIGKILL);  // its connection would be shut down with ours
    return fail("cannot hand the X connection to the input guard: {}", std::strerror(errno));
  }
  return guard;
}

InputGuard::InputGuard(InputGuard&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), ctl_(std::move(o.ctl_)) {}

InputGuard::~InputGuard() {
  if (pid_ <= 0) return;
  const unsigned char bye[3] = {kDismiss, 0, 0};
  (void)::send(ctl_.get(), bye, sizeof bye, MSG_NOSIGNAL);
  switch_on();
}

void InputGuard::switch_on() {
  if (pid_ <= 0) return;
  ctl_.close();  // the end without a dismissal
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

Status InputGuard::add(std::uint16_t device) {
  const unsigned char msg[3] = {kAdd, static_cast<unsigned char>(device & 0xff),
                                static_cast<unsigned char>(device >> 8)};
  const ssize_t n = ::send(ctl_.get(), msg, sizeof msg, MSG_NOSIGNAL);
  if (n != static_cast<ssize_t>(sizeof msg)) return fail("the input guard is gone");
  return {};
}

}  // namespace velmora::desktop

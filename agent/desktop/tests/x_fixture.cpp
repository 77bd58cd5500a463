#include "agent/desktop/tests/x_fixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace velmora::desktop::testing {
namespace {

using namespace std::chrono_literals;

pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            int in_fd, int out_fd, int keep_fd = -1) {
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    setpgid(0, 0);
    if (in_fd >= 0) dup2(in_fd, 0);
    if (out_fd >= 0) dup2(out_fd, 1);
    int devnull = open("/dev/null", O_RDWR);
    if (in_fd < 0) dup2(devnull, 0);
    if (out_fd < 0) dup2(devnull, 1);
    dup2(devnull, 2);
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != keep_fd) close(fd);
    for (const auto& [k, v] : env)
      setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

std::optional<int> reap(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

void terminate(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (!reap(pid, 2s)) {
    kill(pid, SIGKILL);
    reap(pid, 2s);
  }
}

}  // namespace

Child::Child(std::vector<std::string> argv, std::map<std::string, std::string> env,
             const std::string& stdin_text) {
  int in[2] = {-1, -1};
  if (!stdin_text.empty() && pipe(in) != 0) throw std::runtime_error("pipe failed");
  pid_ = spawn(argv, env, in[0], -1);
  if (in[0] >= 0) {
    close(in[0]);
    std::size_t off = 0;
    while (off < stdin_text.size()) {
      ssize_t n = write(in[1], stdin_text.data() + off, stdin_text.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    close(in[1]);
  }
}

Child::~Child() {
  stop();
}

std::optional<int> Child::wait_for(std::chrono::milliseconds limit) {
  if (status_) return status_;
  if (pid_ > 0) status_ = reap(pid_, limit);
  return status_;
}

void Child::stop() {
  if (pid_ > 0 && !status_) terminate(pid_);
  pid_ = -1;
}

RunResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              const std::string& stdin_text, std::chrono::milliseconds limit) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = spawn(argv, env, in[0], out[1]);
  close(in[0]);
  close(out[1]);
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  std::size_t off = 0;
  if (stdin_text.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  RunResult r;
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    int n = poll(fds, in[1] >= 0 ? 2 : 1, 20);
    if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP))) {
      char buf[65536];
      ssize_t got = read(out[0], buf, sizeof buf);
      if (got > 0) r.out.append(buf, static_cast<std::size_t>(got));
      if (got == 0) break;
    }
    if (in[1] >= 0 && n > 0 && (fds[1].revents & (POLLOUT | POLLERR))) {
      ssize_t put = write(in[1], stdin_text.data() + off, stdin_text.size() - off);
      if (put > 0) off += static_cast<std::size_t>(put);
      if (put < 0 || off == stdin_text.size()) {
        close(in[1]);
        in[1] = -1;
      }
    }
    if (std::chrono::steady_clock::now() >= end) break;
  }
  if (in[1] >= 0) close(in[1]);
  close(out[0]);
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  if (auto st = reap(pid, std::max(left, 100ms))) {
    r.status = *st;
  } else {
    terminate(pid);
    r.status = -1;
  }
  return r;
}

XServer::XServer(const std::vector<std::string>& extra) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> argv = {"Xvfb",      "-displayfd", std::to_string(fds[1]),
                                   "-screen",   "0",          "1280x800x24",
                                   "-nolisten", "tcp",        "-noreset"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  pid_ = spawn(argv, {}, -1, -1, fds[1]);
  close(fds[1]);
  std::string number;
  auto end = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[32];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
    if (number.find('\n') != std::string::npos) break;
  }
  close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' '))
    number.pop_back();
  if (number.empty()) {
    terminate(pid_);
    throw std::runtime_error("Xvfb did not start");
  }
  display_ = ":" + number;
}

XServer::~XServer() {
  kill();
}

void XServer::kill() {
  terminate(pid_);
  pid_ = -1;
}

Client::Client(const std::string& display) {
  int screen = 0;
  c_ = xcb_connect(display.c_str(), &screen);
  if (xcb_connection_has_error(c_)) throw std::runtime_error("cannot connect to " + display);
  root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
}

Client::~Client() {
  xcb_disconnect(c_);
}

xcb_atom_t Client::atom(const std::string& name) {
  auto* r = xcb_intern_atom_reply(
      c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
  xcb_atom_t a = r ? r->atom : 0;
  free(r);
  return a;
}

xcb_window_t Client::window(int x, int y, int w, int h, bool override_redirect,
                            std::uint32_t event_mask) {
  const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  xcb_window_t win = xcb_generate_id(c_);
  std::uint32_t values[] = {s->white_pixel, override_redirect ? 1u : 0u, event_mask};
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, win, root_, static_cast<std::int16_t>(x),
                    static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w),
                    static_cast<std::uint16_t>(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  return win;
}

void Client::set_property(xcb_window_t w, const std::string& prop, const std::string& type,
                          const std::string& bytes) {
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom(prop), atom(type), 8,
                      static_cast<std::uint32_t>(bytes.size()), bytes.data());
}

void Client::map(xcb_window_t w) {
  xcb_map_window(c_, w);
}

void Client::sync() {
  free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

WindowManager::WindowManager(const XServer& server, std::chrono::milliseconds limit)
    : wm_({"openbox", "--sm-disable"}, server.env()) {
  Client x(server.display());
  const xcb_atom_t client_list = x.atom("_NET_CLIENT_LIST");
  auto managed = [&](xcb_window_t w) {
    auto* r = xcb_get_property_reply(
        x.c(), xcb_get_property(x.c(), 0, x.root(), client_list, XCB_ATOM_WINDOW, 0, 1024),
        nullptr);
    bool found = false;
    if (r) {
      auto* ws = static_cast<xcb_window_t*>(xcb_get_property_value(r));
      const int n = xcb_get_property_value_length(r) / 4;
      found = std::find(ws, ws + n, w) != ws + n;
    }
    free(r);
    return found;
  };
  ready_ = eventually(
      [&] {
        const xcb_window_t probe = x.window(0, 0, 10, 10);
        x.map(probe);
        x.sync();
        const bool ok = eventually([&] { return managed(probe); }, 300ms);
        xcb_destroy_window(x.c(), probe);
        x.sync();
        return ok;
      },
      limit);
}

}  // namespace velmora::desktop::testing

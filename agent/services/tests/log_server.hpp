// Test support: the Python log server of log_server.py on 127.0.0.1, plain or over TLS with a
// test CA, answering scripted statuses and recording every request.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/testing/test_pki.hpp"
#include "platform/testing/files.hpp"

extern char** environ;

namespace velmora::testing {

class LogServer {
 public:
  struct Options {
    std::string statuses = "200";
    std::string body{};
    bool tls = false;
    double slow = 5;
  };
  explicit LogServer(Options o) {
    record_ = dir_.path() / "requests.jsonl";
    std::vector<std::string> args = {
        "/usr/bin/python3", script(), "--record", record_.string(), "--statuses",
        o.statuses,         "--body", o.body,     "--slow",         std::to_string(o.slow)};
    if (o.tls) {
      auto pki = velmora::runtime::testing::TestPki::make();
      velmora::testing::write_file(dir_.path() / "cert.pem", pki.server_cert_pem);
      velmora::testing::write_file(dir_.path() / "key.pem", pki.server_key_pem);
      velmora::testing::write_file(dir_.path() / "ca.pem", pki.ca_pem);
      args.insert(args.end(), {"--cert", (dir_.path() / "cert.pem").string(), "--key",
                               (dir_.path() / "key.pem").string()});
    }
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) == 1) {
      char buf[64];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
    EXPECT_GT(port_, 0) << "log server did not start";
  }
  ~LogServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  std::string url() const {
    return (ca_file() ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
  }
  std::optional<std::filesystem::path> ca_file() const {
    auto p = dir_.path() / "ca.pem";
    return std::filesystem::exists(p) ? std::optional<std::filesystem::path>(p) : std::nullopt;
  }
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);)
      out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  static std::string script() {
    const char* src = std::getenv("VELMORA_SOURCE_DIR");
    return std::string(src ? src : ".") + "/agent/services/tests/log_server.py";
  }
  TempDir dir_;
  std::filesystem::path record_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace velmora::testing

// A scripted HTTPS company server for tests (Python's http.server inside ssl, with a
// certificate from a test CA made here), logging what it was sent.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/testing/test_pki.hpp"
#include "platform/testing/files.hpp"

namespace velmora::org::testing {

namespace fs = std::filesystem;
using nlohmann::json;

// The Python company server with two listeners ("main" and "other"), killed with its owner.
class CompanyServer {
 public:
  explicit CompanyServer(const fs::path& dir) : dir_(dir) {
    auto pki = runtime::testing::TestPki::make("Company Test CA");
    velmora::testing::write_file(dir / "ca.pem", pki.ca_pem);
    velmora::testing::write_file(dir / "cert.pem", pki.server_cert_pem);
    velmora::testing::write_file(dir / "key.pem", pki.server_key_pem);
    script({});
    const char* src = std::getenv("VELMORA_SOURCE_DIR");
    std::string py = std::string(src ? src : ".") + "/agent/org/tests/company_server.py";
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      // Broken connections of the time-out cases are expected: their traces go to a file.
      FILE* err = std::fopen((dir / "server.err").c_str(), "w");
      if (err) ::dup2(::fileno(err), 2);
      ::execl("/usr/bin/python3", "python3", py.c_str(), (dir / "cert.pem").c_str(),
              (dir / "key.pem").c_str(), (dir / "rules.json").c_str(), (dir / "log.jsonl").c_str(),
              nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    if (f) {
      if (std::fscanf(f, "%d %d", &port_, &other_port_) != 2) port_ = other_port_ = 0;
      std::fclose(f);
    }
  }
  ~CompanyServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  int other_port() const { return other_port_; }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  fs::path ca() const { return dir_ / "ca.pem"; }

  // Replaces the whole script: "METHOD PATH" → rule (see company_server.py).
  void script(const json& rules) {
    velmora::testing::write_file(dir_ / "rules.tmp", rules.dump());
    fs::rename(dir_ / "rules.tmp", dir_ / "rules.json");
  }
  // One rule added to the script.
  void on(const std::string& key, json rule) {
    rules_[key] = std::move(rule);
    script(rules_);
  }
  // The requests received so far (each once), and forgets them.
  std::vector<json> take() {
    std::vector<json> out;
    std::ifstream in(dir_ / "log.jsonl");
    std::string line;
    std::size_t n = 0;
    while (std::getline(in, line)) {
      if (n++ < seen_) continue;
      out.push_back(json::parse(line));
    }
    seen_ = n;
    return out;
  }

 private:
  fs::path dir_;
  json rules_ = json::object();
  pid_t pid_ = -1;
  int port_ = 0, other_port_ = 0;
  std::size_t seen_ = 0;
};

}  // namespace velmora::org::testing

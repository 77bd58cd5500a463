// Test support: the Python log server of log_server.py on 127.0.0.1, plain or over TLS with a
// test CA, answering scripted statuses and recording every request.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/testing/test_pki.hpp"
#include "platform/testing/files.hpp"
#include "platform/testing/script_server.hpp"

namespace velmora::testing {

// Starts the script in its constructor and afterwards talks to it through a temporary folder: the
// certificates go in before the start, and the requests come back as lines of JSON. Whether the
// server speaks TLS is kept nowhere but on disk, so ca.pem in that folder decides both the scheme
// of the URL and the CA path given to clients.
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
        "--record", record_.string(), "--statuses", o.statuses,
        "--body",   o.body,           "--slow",     std::to_string(o.slow)};
    if (o.tls) {
      auto pki = velmora::agent_testing::TestPki::make();
      velmora::testing::write_file(dir_.path() / "cert.pem", pki.server_cert_pem);
      velmora::testing::write_file(dir_.path() / "key.pem", pki.server_key_pem);
      velmora::testing::write_file(dir_.path() / "ca.pem", pki.ca_pem);
      args.insert(args.end(), {"--cert", (dir_.path() / "cert.pem").string(), "--key",
                               (dir_.path() / "key.pem").string()});
    }
    server_.emplace("agent/telemetry/tests/log_server.py", args);
    port_ = server_->port();
    EXPECT_GT(port_, 0) << "log server did not start";
  }
  int port() const { return port_; }
  std::string url() const {
    return (ca_file() ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
  }
  std::optional<std::filesystem::path> ca_file() const {
    auto p = dir_.path() / "ca.pem";
    return std::filesystem::exists(p) ? std::optional<std::filesystem::path>(p) : std::nullopt;
  }
  // Reads the record afresh on each call, so a test sees what has been written up to then; with no
  // file yet the list is empty, and a line that is not whole JSON throws.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);)
      out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  // Declared before server_, so it is destroyed after it and the folder outlives the server
  // object.
  TempDir dir_;
  std::filesystem::path record_;
  std::optional<ScriptServer> server_;
  int port_ = 0;
};

}  // namespace velmora::testing

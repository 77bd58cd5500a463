// A scripted HTTPS company server for tests (Python's http.server inside ssl, with a
// certificate from a test CA made here), logging what it was sent.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/testing/test_pki.hpp"
#include "platform/testing/files.hpp"
#include "platform/testing/script_server.hpp"

namespace velmora::org::testing {

namespace fs = std::filesystem;
using nlohmann::json;

// The Python company server with two listeners ("main" and "other"), killed with its owner.
class CompanyServer {
 public:
  // Broken connections of the time-out cases are expected: their traces go to a file.
  explicit CompanyServer(const fs::path& dir)
      : dir_(prepare(dir)),
        server_("agent/org/tests/company_server.py",
                {(dir / "cert.pem").string(), (dir / "key.pem").string(),
                 (dir / "rules.json").string(), (dir / "log.jsonl").string()},
                {.stderr_file = dir / "server.err"}) {}
  // The two listeners' ports; 0 when the script did not print both.
  int port() const { return listening() ? server_.ports()[0] : 0; }
  int other_port() const { return listening() ? server_.ports()[1] : 0; }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port()); }
  fs::path ca() const { return dir_ / "ca.pem"; }

  // Replaces the whole script: "METHOD PATH" → rule (see company_server.py).
  void script(const json& rules) { write_rules(dir_, rules); }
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
  static void write_rules(const fs::path& dir, const json& rules) {
    velmora::testing::write_file(dir / "rules.tmp", rules.dump());
    fs::rename(dir / "rules.tmp", dir / "rules.json");
  }
  static fs::path prepare(const fs::path& dir) {
    auto pki = agent_testing::TestPki::make("Company Test CA");
    velmora::testing::write_file(dir / "ca.pem", pki.ca_pem);
    velmora::testing::write_file(dir / "cert.pem", pki.server_cert_pem);
    velmora::testing::write_file(dir / "key.pem", pki.server_key_pem);
    write_rules(dir, json::object());
    return dir;
  }

  bool listening() const { return server_.ports().size() == 2; }

  fs::path dir_;
  json rules_ = json::object();
  velmora::testing::ScriptServer server_;
  std::size_t seen_ = 0;
};

}  // namespace velmora::org::testing

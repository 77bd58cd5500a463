// The company-server tests' parts: a scripted HTTPS company server (Python) with a test CA, an
// agent state pointed at it, the company client and the routes' context.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "agent/org/org.hpp"
#include "agent/org/routes.hpp"
#include "agent/state/agent_state.hpp"
#include "agent/state/config.hpp"
#include "agent/testing/test_pki.hpp"
#include "platform/testing/files.hpp"
#include "platform/testing/log_recorder.hpp"

namespace velmora::org {
inline void PrintTo(const Reply& r, std::ostream* os) {
  *os << r.status << " " << r.body;
}
}  // namespace velmora::org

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

// An agent state whose server is the company server, its company client and the routes' context.
class OrgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    velmora::testing::LogRecorder::get().take();
    fs::create_directories(dir_.path() / "pki");
    server_ = std::make_unique<CompanyServer>(dir_.path() / "pki");
    ASSERT_GT(server_->port(), 0);
    make_context();
  }

  fs::path config_path() const { return dir_.path() / "conf" / "agent.json"; }
  std::string server_url() const {
    return "wss://127.0.0.1:" + std::to_string(server_->port()) + "/ws/agent";
  }

  // (Re)builds the state and context as an agent start would; `total` shortens the company
  // client's limit for the time-out tests.
  void make_context(state::StateFlags flags = {},
                    std::optional<std::chrono::milliseconds> total = std::nullopt) {
    auto config = state::new_config();
    ASSERT_TRUE(config);
    config->device_id = "123456789";
    config->device_secret = "device-secret-xyz";
    auto st = state::new_agent_state(std::move(*config), config_path(), server_url(), flags,
                                     std::nullopt, {});
    ASSERT_TRUE(st);
    ctx_.state = std::move(*st);
    if (total) {
      http::ClientOptions o;
      o.ca_file = server_->ca();
      o.total_timeout = *total;
      auto client = http::Client::create(o);
      ASSERT_TRUE(client);
      ctx_.org = std::make_shared<OrgClient>(org_session_path(config_path()), *client,
                                             load_org_session(org_session_path(config_path())));
    } else {
      auto org = org_client(org_session_path(config_path()), server_->ca());
      ASSERT_TRUE(org);
      ctx_.org = *org;
    }
    auto http = api_http_client(server_->ca());
    ASSERT_TRUE(http);
    ctx_.http = *http;
    ctx_.blocking = &rt_.blocking_pool();
    ctx_.port = 40123;
    ctx_.ui_token = "tok/en+1";
  }

  // Runs one route to its end (bounded).
  Reply run(Task<Reply> task) {
    auto fut = boost::asio::co_spawn(rt_.executor(), std::move(task), boost::asio::use_future);
    if (fut.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "route did not finish";
      return {};
    }
    return fut.get();
  }

  // A login for the current server, held and saved.
  void sign_in(std::string token = "tok-1") {
    OrgSession s{server_->origin(), std::move(token), "kim", true, false, "ACME"};
    ASSERT_TRUE(save_org_session(ctx_.org->session_path(), s));
    ctx_.org->replace(s);
  }

  static json body_of(const Reply& r) { return json::parse(r.body); }

  velmora::testing::TempDir dir_{"velmora-org"};
  runtime::Runtime rt_{2, 4};
  std::unique_ptr<CompanyServer> server_;
  OrgContext ctx_;
};

}  // namespace velmora::org::testing

// The company-server tests' parts: an agent state pointed at the scripted company server, the
// company client and the routes' context.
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
#include "agent/org/tests/company_server.hpp"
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

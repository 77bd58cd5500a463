// The company-account, viewer, link and diagnostics routes against the real company server.
#include <algorithm>
#include <chrono>
#include <thread>

#include "agent/org/links.hpp"
#include "agent/org/tests/harness.hpp"

namespace velmora::org::testing {
namespace {

using velmora::testing::LogRecorder;

TEST_F(OrgTest, PairingByCode) {
  EXPECT_EQ(run(post_org_pair(ctx_, {"123 456 789", "x"})),
            (Reply{400, R"({"error":"bad_code"})"}));
  EXPECT_EQ(run(post_org_pair(ctx_, {"123-456-7890", "x"})),
            (Reply{401, R"({"error":"login_required"})"}));
  EXPECT_TRUE(server_->take().empty());
  sign_in("tok-p");
  server_->on("POST /api/devices/pair", {{"status", 200}, {"body", {{"device_id", "987654321"}}}});
  std::string label = std::string(41, 'a');
  EXPECT_EQ(run(post_org_pair(ctx_, {"123 456\xC2\xA0"
                                     "7890",
                                     "  " + label})),
            (Reply{200, R"({"device_id":"987654321"})"}));
  EXPECT_EQ(run(post_org_pair(ctx_, {"1234567890", " \t "})).status, 200);
  auto seen = server_->take();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["authorization"], "Bearer tok-p");
  EXPECT_EQ(seen[0]["body"], R"({"code":"1234567890","name":")" + std::string(40, 'a') +
                                 R"(","viewer_name":")" + computer_name() + "\"}");
  EXPECT_EQ(json::parse(seen[1]["body"].get<std::string>())["name"], "");
  EXPECT_TRUE(LogRecorder::get().saw(
      "INFO agent::api: registered a company device by its code device=\"987654321\""));
  for (const std::string& line : LogRecorder::get().take())
    EXPECT_EQ(line.find("1234567890"), std::string::npos) << line;
}

TEST_F(OrgTest, PairingsListAndRevoke) {
  server_->on("POST /api/device-pairings",
              {{"status", 200}, {"body", {{"pairings", json::array()}}}});
  EXPECT_EQ(run(get_pairings(ctx_)), (Reply{200, R"({"pairings":[]})"}));
  auto seen = server_->take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["authorization"], nullptr);
  EXPECT_EQ(seen[0]["body"], R"({"device_id":"123456789","device_secret":"device-secret-xyz"})");

  for (RevokeBody bad : {RevokeBody{7, true}, RevokeBody{std::nullopt, false}})
    EXPECT_EQ(run(post_pairings_revoke(ctx_, bad)), (Reply{400, R"({"error":"bad_request"})"}));
  EXPECT_TRUE(server_->take().empty());
  server_->on("POST /api/device-pairings/revoke", {{"status", 200}, {"body", {{"removed", 1}}}});
  EXPECT_EQ(run(post_pairings_revoke(ctx_, {7, false})), (Reply{200, R"({"removed":1})"}));
  EXPECT_EQ(run(post_pairings_revoke(ctx_, {std::nullopt, true})).status, 200);
  seen = server_->take();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(
      json::parse(seen[0]["body"].get<std::string>()),
      (json{{"device_id", "123456789"}, {"device_secret", "device-secret-xyz"}, {"user_id", 7}}));
  EXPECT_EQ(json::parse(seen[1]["body"].get<std::string>())["all"], true);
  EXPECT_TRUE(LogRecorder::get().saw(
      "INFO agent::api: removed accounts that connected without the code all=false"));
  server_->on("POST /api/device-pairings/revoke",
              {{"status", 403}, {"body", {{"error", "denied"}}}});
  EXPECT_EQ(run(post_pairings_revoke(ctx_, {1, false})), (Reply{403, R"({"error":"denied"})"}));
}

TEST_F(OrgTest, OpenCompanyDevice) {
  for (std::string id : {"12345678", "1234567890", " 12345678", "12345678a"})
    EXPECT_EQ(run(post_org_connect(ctx_, {id, ""})), (Reply{400, R"({"error":"bad_request"})"}));
  EXPECT_EQ(run(post_org_connect(ctx_, {"555555555", ""})),
            (Reply{401, R"({"error":"login_required"})"}));
  EXPECT_TRUE(server_->take().empty());
  sign_in();
  server_->on("POST /api/connect-ticket", {{"status", 200}, {"body", json::object()}});
  EXPECT_EQ(run(post_org_connect(ctx_, {"555555555", ""})),
            (Reply{502, R"({"error":"server_error"})"}));

  std::vector<std::pair<std::string, std::string>> opened;
  auto hook = std::make_shared<
      std::function<std::expected<void, std::string>(std::string_view, std::string_view)>>(
      [&](std::string_view url, std::string_view name) -> std::expected<void, std::string> {
        opened.emplace_back(url, name);
        return {};
      });
  ctx_.open_viewer = hook;
  server_->on("POST /api/connect-ticket", {{"status", 200}, {"body", {{"ticket", "tk=1&x"}}}});
  std::string korean;
  for (int i = 0; i < 50; ++i)
    korean += "\xEA\xB0\x80";
  LogRecorder::get().take();
  Reply r = run(post_org_connect(ctx_, {"555555555", korean}));
  std::string encoded;
  for (int i = 0; i < 40; ++i)
    encoded += "%EA%B0%80";
  std::string url =
      "http://127.0.0.1:40123/index.html#device=555555555&ticket=tk%3D1%26x"
      "&server=wss%3A%2F%2F127.0.0.1%3A" +
      std::to_string(server_->port()) + "%2Fws%2Fviewer&name=" + encoded +
      "&from=" + percent_encode(computer_name()) + "&t=tok%2Fen%2B1";
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body_of(r), (json{{"opened", true}, {"url", url}}));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], std::make_pair(url, korean.substr(0, 120)));
  EXPECT_EQ(json::parse(server_->take().back()["body"].get<std::string>()),
            (json{{"device_id", "555555555"}}));
  // The token and the ticket never reach a log line.
  auto lines = LogRecorder::get().take();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      " INFO agent::api: opening a company device device=555555555"),
            lines.end());
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("tok%2Fen"), std::string::npos) << line;
    EXPECT_EQ(line.find("tk%3D1"), std::string::npos) << line;
  }

  // A blank name: the device id is the window's title and the address carries an empty name.
  r = run(post_org_connect(ctx_, {"555555555", "   "}));
  EXPECT_NE(body_of(r)["url"].get<std::string>().find("&name=&from="), std::string::npos);
  EXPECT_EQ(opened.back().second, "555555555");

  // A hook error: 500 with its text, no url, and nothing logged as opened.
  *hook = [](std::string_view, std::string_view) -> std::expected<void, std::string> {
    return std::unexpected("no display");
  };
  LogRecorder::get().take();
  EXPECT_EQ(run(post_org_connect(ctx_, {"555555555", ""})),
            (Reply{500, R"({"error":"no display"})"}));
  EXPECT_FALSE(LogRecorder::get().saw("opening a company device"));
  // Without a hook nothing opens; the address comes back.
  ctx_.open_viewer = nullptr;
  r = run(post_org_connect(ctx_, {"555555555", ""}));
  EXPECT_EQ(body_of(r)["opened"], false);
  EXPECT_TRUE(
      body_of(r)["url"].get<std::string>().starts_with("http://127.0.0.1:40123/index.html#"));
}

TEST_F(OrgTest, OpenViewerByCode) {
  EXPECT_EQ(post_connect(ctx_, {"12345", ""}), (Reply{400, R"({"error":"bad_code"})"}));
  EXPECT_EQ(post_connect(ctx_, {"123 456 78901", ""}), (Reply{400, R"({"error":"bad_code"})"}));
  std::string title;
  ctx_.open_viewer = std::make_shared<
      std::function<std::expected<void, std::string>(std::string_view, std::string_view)>>(
      [&](std::string_view, std::string_view name) -> std::expected<void, std::string> {
        title = name;
        return {};
      });
  Reply r = post_connect(ctx_, {"123-456-7890", " my pc "});
  EXPECT_EQ(body_of(r),
            (json{{"opened", true},
                  {"url",
                   "http://127.0.0.1:40123/index.html#code=1234567890&server=wss%3A%2F%2F"
                   "127.0.0.1%3A" +
                       std::to_string(server_->port()) +
                       "%2Fws%2Fviewer&name=my%20pc&from=" + percent_encode(computer_name())}}));
  EXPECT_EQ(title, "my pc");
  r = post_connect(ctx_, {"1234567890", ""});
  EXPECT_NE(body_of(r)["url"].get<std::string>().find("&name=&from="), std::string::npos);
  EXPECT_EQ(title, "123 456 7890");
}

TEST_F(OrgTest, SignOutAndServerInfo) {
  // With the company server down the login is forgotten all the same.
  sign_in("tok-out");
  server_->on("POST /api/auth/logout", {{"status", 200}, {"delay", 20}});
  make_context({}, std::chrono::milliseconds(800));
  auto& log = LogRecorder::get();
  log.take();
  EXPECT_EQ(body_of(run(post_org_logout(ctx_)))["logged_in"], false);
  EXPECT_FALSE(fs::exists(ctx_.org->session_path()));
  EXPECT_TRUE(log.saw("WARN agent::org: company server request failed: "));
  EXPECT_TRUE(log.saw("INFO agent::org: logged out of the company account"));
  auto seen = server_->take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["authorization"], "Bearer tok-out");
  EXPECT_EQ(seen[0]["body"], "{}");
  // A login of another server is not shown, and signing out deletes it without a request.
  make_context();
  ctx_.org->replace({"https://elsewhere", "t", "u", false, false, std::nullopt});
  ASSERT_TRUE(save_org_session(ctx_.org->session_path(), *ctx_.org->current()));
  EXPECT_EQ(body_of(get_org(ctx_))["logged_in"], false);
  EXPECT_EQ(run(post_org_logout(ctx_)).status, 200);
  EXPECT_FALSE(fs::exists(ctx_.org->session_path()));
  EXPECT_TRUE(server_->take().empty());

  const std::pair<json, std::string> infos[] = {
      {{{"status", 200}, {"body", {{"signup", true}, {"name", "n"}}}},
       R"({"name":"n","signup":true})"},
      {{{"status", 200}, {"body", json::array()}}, R"({"signup":false})"},
      {{{"status", 200}, {"body", "text"}}, R"({"signup":false})"},
      {{{"status", 204}, {"body", ""}, {"mode", "close"}}, R"({"signup":false})"},
      {{{"status", 201}, {"body", {{"signup", true}}}}, R"({"signup":false})"},
      {{{"status", 500}, {"body", {{"signup", true}}}}, R"({"signup":false})"},
  };
  for (const auto& [rule, expected] : infos) {
    server_->on("GET /api/server-info", rule);
    EXPECT_EQ(run(get_org_server_info(ctx_)), (Reply{200, expected})) << rule.dump();
  }
  ctx_.state->apply_connection({"wss://127.0.0.1:1/ws/agent", "", false});
  EXPECT_EQ(run(get_org_server_info(ctx_)), (Reply{200, R"({"signup":false})"}));
}

// The desktop's opener is a script here that writes down its arguments once the test opens its
// gate; the route answers without waiting for it.
TEST_F(OrgTest, OpenLinks) {
  fs::path opener = dir_.path() / "opener";
  fs::path record = dir_.path() / "opened.txt";
  fs::path gate = dir_.path() / "gate";
  velmora::testing::write_file(opener, "#!/bin/sh\nn=0\nwhile [ ! -e " + gate.string() +
                                           " ] && [ $n -lt 2000 ]; do sleep 0.01; n=$((n+1)); "
                                           "done\nprintf '%s|%s\\n' \"$#\" \"$1\" >> " +
                                           record.string() + "\nexit 3\n");
  fs::permissions(opener, fs::perms::owner_all);
  ctx_.link_opener = opener.string();
  // What the openers wrote once `lines` lines are there.
  auto opened = [&](std::size_t lines = 1) {
    std::string text;
    for (int i = 0; i < 10000; ++i) {
      text = fs::exists(record) ? velmora::testing::read_file(record) : "";
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    fs::remove(record);
    return text;
  };
  EXPECT_EQ(run(post_open_link(ctx_, {"signup", std::nullopt})), (Reply{200, R"({"ok":true})"}));
  EXPECT_FALSE(fs::exists(record));  // the opener still waits at its gate
  velmora::testing::write_file(gate, "");
  EXPECT_EQ(opened(), "1|" + server_->origin() + "/home.html?signup=1\n");
  EXPECT_EQ(run(post_open_link(ctx_, {"privacy", std::nullopt})).status, 200);
  EXPECT_EQ(opened(), "1|" + std::string(kSiteUrl) + "/ko/privacy\n");
  for (std::string page : {"Signup", "storage", "x"})
    EXPECT_EQ(run(post_open_link(ctx_, {page, std::nullopt})),
              (Reply{400, R"({"error":"unknown page"})"}));
  EXPECT_EQ(run(post_open_link(ctx_, {"storage", 5})),
            (Reply{401, R"({"error":"login_required"})"}));

  sign_in();
  const std::pair<json, Reply> storage[] = {
      {{{"links", {{{"url", "https://cdn.example/f?a=1"}}}}}, {200, R"({"ok":true})"}},
      {{{"links", {{{"url", "http://a"}}}}}, {200, R"({"ok":true})"}},
      {{{"links", json::array()}}, {400, R"({"error":"bad_url"})"}},
      {{{"links", {{{"url", 5}}}}}, {400, R"({"error":"bad_url"})"}},
      {{{"links", {{{"url", "ftp://h/f"}}}}}, {400, R"({"error":"bad_url"})"}},
      {{{"links", {{{"url", "http://"}}}}}, {400, R"({"error":"bad_url"})"}},
      {{{"links", {{{"url", "https://h/a b"}}}}}, {400, R"({"error":"bad_url"})"}},
      {{{"links", {{{"url", "https://h/$(reboot)\"; x"}}}}}, {400, R"({"error":"bad_url"})"}},
  };
  for (const auto& [reply, expected] : storage) {
    server_->on("POST /api/storage/download", {{"status", 200}, {"body", reply}});
    EXPECT_EQ(run(post_open_link(ctx_, {"storage", 18446744073709551615ull})), expected)
        << reply.dump();
  }
  auto both = opened(2);  // two openers run at once: either may write first
  EXPECT_TRUE(both == "1|https://cdn.example/f?a=1\n1|http://a\n" ||
              both == "1|http://a\n1|https://cdn.example/f?a=1\n")
      << both;
  EXPECT_EQ(json::parse(server_->take().back()["body"].get<std::string>()),
            (json{{"item_ids", {18446744073709551615ull}}}));

  ctx_.link_opener = (dir_.path() / "missing-opener").string();
  EXPECT_EQ(run(post_open_link(ctx_, {"terms", std::nullopt})),
            (Reply{500, R"({"error":"cannot open the browser"})"}));
  make_context({false, false, true});
  EXPECT_EQ(run(post_open_link(ctx_, {"nothing", std::nullopt})),
            (Reply{409, R"({"error":"dry_run"})"}));
}

TEST_F(OrgTest, DiagnosticsSend) {
  auto& log = LogRecorder::get();
  EXPECT_EQ(run(post_diagnostics_send(ctx_, {"abc", ""})), (Reply{409, R"({"error":"expired"})"}));
  std::vector<std::string> memos;
  auto preview = [&](std::string id) {
    ctx_.pending_diag->put({id, [&memos, id](std::string_view memo) -> Result<std::string> {
                              memos.emplace_back(memo);
                              return R"({"bundle":")" + id + R"(","memo":")" + std::string(memo) +
                                     "\"}";
                            }});
  };
  preview("id-0000000000001");
  preview("id-0000000000002");
  for (std::string id : {"id-0000000000001", "id-000000000000", "id-00000000000022"})
    EXPECT_EQ(run(post_diagnostics_send(ctx_, {id, ""})), (Reply{409, R"({"error":"expired"})"}));
  EXPECT_TRUE(server_->take().empty());

  const std::tuple<json, std::string, std::string> failures[] = {
      {{{"status", 401}, {"body", "{}"}}, "not_registered", "not_registered"},
      {{{"status", 429}, {"body", "{}"}}, "rate_limited", "rate_limited"},
      {{{"status", 413}, {"body", "{}"}}, "too_large", "too_large"},
      {{{"status", 404}, {"body", "{}"}}, "unsupported", "unsupported"},
      {{{"status", 503}, {"body", "{}"}}, "unsupported", "unsupported"},
      {{{"status", 500}, {"body", "{}"}}, "unreachable", "HTTP 500"},
      {{{"status", 307}, {"headers", {{"Location", "{other}/api/agent/reports"}}}, {"body", ""}},
       "unreachable",
       "HTTP 307"},
      {{{"status", 200}, {"body", {{"no", 5}, {"expires_at", 1}}}}, "unreachable", "bad reply"},
      {{{"status", 200}, {"body", {{"no", "5"}, {"expires_at", -1}}}}, "unreachable", "bad reply"},
      {{{"status", 200}, {"body", {{"no", "5"}, {"expires_at", 1.5}}}}, "unreachable", "bad reply"},
      {{{"status", 200}, {"body", "no"}}, "unreachable", "bad reply"},
  };
  for (const auto& [rule, code, logged] : failures) {
    server_->on("POST /api/agent/reports", rule);
    log.take();
    EXPECT_EQ(run(post_diagnostics_send(ctx_, {"id-0000000000002", "m"})),
              (Reply{502, R"({"error":")" + code + "\"}"}))
        << rule.dump();
    EXPECT_TRUE(log.saw("WARN agent::api: diagnostics report not sent: " + logged)) << logged;
    EXPECT_TRUE(ctx_.pending_diag->copy()) << rule.dump();
  }
  auto seen = server_->take();
  EXPECT_EQ(seen.size(), std::size(failures));
  for (const json& s : seen) {
    EXPECT_EQ(s["listener"], "main");
    EXPECT_EQ(s["authorization"], "Bearer device-secret-xyz");
    EXPECT_EQ(s["device"], "123456789");
    EXPECT_EQ(s["body"], R"({"bundle":"id-0000000000002","memo":"m"})");
  }

  server_->on("POST /api/agent/reports",
              {{"status", 201}, {"body", {{"no", "R-7"}, {"expires_at", 1800000000}}}});
  log.take();
  EXPECT_EQ(run(post_diagnostics_send(ctx_, {"id-0000000000002", "hello"})),
            (Reply{200, R"({"no":"R-7","expires_at":1800000000})"}));
  EXPECT_TRUE(log.saw("INFO agent::api: diagnostics report sent: R-7"));
  for (const std::string& line : log.take())
    EXPECT_EQ(line.find("device-secret"), std::string::npos) << line;
  EXPECT_EQ(run(post_diagnostics_send(ctx_, {"id-0000000000002", ""})),
            (Reply{409, R"({"error":"expired"})"}));
  EXPECT_EQ(memos.back(), "hello");

  // A ws server address sends to plain http on the same host; none listening is unreachable.
  preview("id-0000000000003");
  ctx_.state->apply_connection({"ws://127.0.0.1:1/ws/agent", "", false});
  EXPECT_EQ(run(post_diagnostics_send(ctx_, {"id-0000000000003", ""})),
            (Reply{502, R"({"error":"unreachable"})"}));
  ctx_.http = nullptr;
  EXPECT_EQ(run(post_diagnostics_send(ctx_, {"id-0000000000003", ""})),
            (Reply{500, R"({"error":"internal"})"}));
  EXPECT_TRUE(ctx_.pending_diag->copy());
}

}  // namespace
}  // namespace velmora::org::testing

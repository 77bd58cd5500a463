// Company requests against a real HTTPS company server: what is sent, the answers' statuses and
// bodies, time-outs, broken bodies and redirects that must not be followed.
#include "agent/org/tests/harness.hpp"

namespace velmora::org::testing {
namespace {

using velmora::testing::LogRecorder;

// Not a coroutine itself: the strings and body move into the by-value parameter of post_org_call,
// so they live as long as the returned task. Only ctx is held by reference, and the fixture owns
// it.
Task<Reply> call(const OrgContext& ctx, std::string method, std::string path,
                 std::optional<json> body = std::nullopt) {
  return post_org_call(ctx, OrgCallBody{std::move(method), std::move(path), std::move(body)});
}

TEST_F(OrgTest, CallsAreCheckedBeforeAnythingIsSent) {
  // Refused pair first, even without a login.
  EXPECT_EQ(run(call(ctx_, "DELETE", "/api/devices")), (Reply{403, R"({"error":"not_allowed"})"}));
  // An allowed pair gets past the 403 check and stops at the missing login.
  EXPECT_EQ(run(call(ctx_, "GET", "/api/devices")), (Reply{401, R"({"error":"login_required"})"}));
  // A login of another server counts as none and stays.
  ctx_.org->replace({"https://elsewhere", "t", "u", false, false, std::nullopt});
  EXPECT_EQ(run(call(ctx_, "GET", "/api/devices")).status, 401);
  EXPECT_TRUE(ctx_.org->current());
  // The empty request log shows that all three refusals were made on this side.
  EXPECT_TRUE(server_->take().empty());
}

TEST_F(OrgTest, CallSendsTheLoginAndPassesTheAnswer) {
  sign_in("tok-abc");
  server_->on("GET /api/devices", {{"status", 200}, {"body", {{"devices", json::array({1})}}}});
  // The 201 here and the 200 expected below show that success statuses are flattened to 200.
  server_->on("POST /api/auth/totp/setup", {{"status", 201}, {"body", {{"secret", "s"}}}});
  server_->on("POST /admin/api/devices/123456789", {{"status", 200}, {"body", "{}"}});
  // A body given with a GET is dropped, which is why the server logs null for it below.
  EXPECT_EQ(run(call(ctx_, "GET", "/api/devices", json{{"ignored", 1}})),
            (Reply{200, R"({"devices":[1]})"}));
  EXPECT_EQ(run(call(ctx_, "POST", "/api/auth/totp/setup")), (Reply{200, R"({"secret":"s"})"}));
  // The owner field is not among those passed on for this path: the server must see group_id and
  // name alone.
  EXPECT_EQ(run(call(ctx_, "POST", "/admin/api/devices/123456789",
                     json{{"name", "n"}, {"group_id", 2}, {"owner", "x"}}))
                .status,
            200);
  auto seen = server_->take();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]["method"], "GET");
  EXPECT_EQ(seen[0]["body"], nullptr);
  EXPECT_EQ(seen[0]["authorization"], "Bearer tok-abc");
  // A POST without a body still sends an empty JSON object with its content type.
  EXPECT_EQ(seen[1]["body"], "{}");
  EXPECT_EQ(seen[1]["content_type"], "application/json");
  // Comparing the raw text works because nlohmann::json keeps object keys sorted, so group_id
  // comes before name whatever order the caller used.
  EXPECT_EQ(seen[2]["body"], R"({"group_id":2,"name":"n"})");
}

// Every answer the company server can give, through the pass-through call.
TEST_F(OrgTest, AnswersOfEveryKind) {
  sign_in();
  // The second listener stands for a foreign host. A redirect followed to it would be logged with
  // a listener other than "main".
  std::string other = "https://127.0.0.1:" + std::to_string(server_->other_port());
  struct Case {
    std::string name;
    json rule;
    Reply expected;
  };
  // The pattern behind the table: a 2xx becomes 200, with null when the body is empty, cut off or
  // no JSON. A 404 or 500 keeps its status, while redirects and 999 become 502. The server's error
  // word is passed on if there is one, otherwise it is server_error.
  const Case cases[] = {
      {"201 object", {{"status", 201}, {"body", {{"a", 1}}}}, {200, R"({"a":1})"}},
      {"204 empty", {{"status", 204}, {"body", ""}, {"mode", "close"}}, {200, "null"}},
      {"200 not JSON", {{"status", 200}, {"body", "<html>"}}, {200, "null"}},
      {"chunked",
       {{"status", 200}, {"body", R"({"chunked":"yes"})"}, {"mode", "chunked"}},
       {200, R"({"chunked":"yes"})"}},
      {"length mismatch",
       {{"status", 200}, {"body", R"({"a":1})"}, {"mode", "short"}},
       {200, "null"}},
      {"404 without error",
       {{"status", 404}, {"body", {{"x", 1}}}},
       {404, R"({"error":"server_error"})"}},
      {"404 with error",
       {{"status", 404}, {"body", {{"error", "not_found"}}}},
       {404, R"({"error":"not_found"})"}},
      {"500 not JSON", {{"status", 500}, {"body", "oops"}}, {500, R"({"error":"server_error"})"}},
      {"999", {{"status", 999}, {"body", {{"error", "odd"}}}}, {502, R"({"error":"odd"})"}},
      {"307 to another host",
       {{"status", 307}, {"headers", {{"Location", "{other}/api/devices"}}}, {"body", ""}},
       {502, R"({"error":"server_error"})"}},
      {"308 to another host",
       {{"status", 308},
        {"headers", {{"Location", other + "/api/devices"}}},
        {"body", {{"error", "moved"}}}},
       {502, R"({"error":"moved"})"}},
      {"301",
       {{"status", 301}, {"headers", {{"Location", "/api/auth/me"}}}, {"body", ""}},
       {502, R"({"error":"server_error"})"}},
  };
  for (const Case& c : cases) {
    // Each round overwrites the rule under the same key, and the finished rules file is renamed
    // into place before the request goes out.
    server_->on("POST /api/devices/pair", c.rule);
    EXPECT_EQ(run(call(ctx_, "POST", "/api/devices/pair", json{{"p", 1}})), c.expected) << c.name;
  }
  // Nothing was re-sent anywhere: one request per case, all on the company listener, and the
  // login is still held.
  auto seen = server_->take();
  // The count also catches the 301, whose target is on the same host: following it would add an
  // entry that still says "main".
  EXPECT_EQ(seen.size(), std::size(cases));
  for (const json& s : seen)
    EXPECT_EQ(s["listener"], "main") << s.dump();
  EXPECT_TRUE(ctx_.org->current());
}

TEST_F(OrgTest, InformationalAnswerIsNoSuccess) {
  // An upgrade nobody asked for ends the exchange: an error reply, not a time-out.
  sign_in();
  // The body is valid JSON on purpose: it must not surface as an answer, so the reply is a 502 and
  // not {"a":1}.
  server_->on("POST /api/devices/pair", {{"status", 101}, {"body", {{"a", 1}}}});
  EXPECT_EQ(run(call(ctx_, "POST", "/api/devices/pair")),
            (Reply{502, R"({"error":"server_error"})"}));
  EXPECT_TRUE(ctx_.org->current());
}

TEST_F(OrgTest, TimeOutsAndUnreachableServer) {
  // Puts a new OrgClient with a 1.5 second limit into the context, so sign_in comes afterwards and
  // fills the client that is really used.
  make_context({}, std::chrono::milliseconds(1500));
  sign_in();
  auto& log = LogRecorder::get();
  // Clears earlier lines, so the count below covers this one request.
  log.take();
  // No head within the limit: unreachable, with one warning.
  server_->on("POST /api/devices/123456789/unpair",
              {{"status", 200}, {"delay", 3}, {"body", "{}"}});
  EXPECT_EQ(run(call(ctx_, "POST", "/api/devices/123456789/unpair")),
            (Reply{502, R"({"error":"server_unreachable"})"}));
  auto lines = log.take();
  // Matches by prefix because the rest of the line depends on how the request failed.
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& l) {
                      return l.starts_with(" WARN agent::org: company server request failed: ");
                    }),
      1);
  // A device action has the longer limit and gets its answer.
  server_->on("POST /api/devices/123456789/wake",
              {{"status", 200}, {"delay", 3}, {"body", R"({"w":1})"}});
  // The same delay that failed above succeeds here, so the limit depends on the path called and
  // not just on the client's setting.
  EXPECT_EQ(run(call(ctx_, "POST", "/api/devices/123456789/wake")), (Reply{200, R"({"w":1})"}));
  // The head in time, the body trickling past the limit: the body counts as null.
  server_->on(
      "GET /api/devices",
      {{"status", 200}, {"body", R"({"slow":true})"}, {"mode", "trickle"}, {"interval", 0.4}});
  // The 200 had already arrived, so the call still succeeds and loses only its body, in contrast
  // to the missing head above.
  EXPECT_EQ(run(call(ctx_, "GET", "/api/devices")), (Reply{200, "null"}));
  // Nobody listening.
  ctx_.state->apply_connection({"wss://127.0.0.1:1/ws/agent", "", false});
  // The login must move to the new address together with the connection. Otherwise it would belong
  // to another server and the call would end in a 401 before trying to connect.
  ctx_.org->replace({"https://127.0.0.1:1", "t", "u", false, false, std::nullopt});
  EXPECT_EQ(run(call(ctx_, "GET", "/api/devices")).body, R"({"error":"server_unreachable"})");
}

TEST_F(OrgTest, UntrustedCertificateIsUnreachable) {
  // Built without the test CA file, so the certificate signed by that CA cannot be verified and
  // the TLS handshake fails.
  auto client = org_client(org_session_path(config_path()), std::nullopt);
  ASSERT_TRUE(client);
  // Swapped in before sign_in, so the login lands in this client and the call gets as far as
  // connecting.
  ctx_.org = *client;
  sign_in();
  server_->on("GET /api/devices", {{"status", 200}, {"body", "{}"}});
  EXPECT_EQ(run(call(ctx_, "GET", "/api/devices")).body, R"({"error":"server_unreachable"})");
}

TEST_F(OrgTest, RejectedLoginIsForgottenUnlessTheWordIsASignInWord) {
  // These words say that something typed was wrong, not that the token has ended, so the login
  // must survive both in memory and on disk.
  for (std::string word : {"invalid_totp", "wrong_password", "invalid_credentials"}) {
    sign_in();
    server_->on("GET /api/auth/me", {{"status", 401}, {"body", {{"error", word}}}});
    EXPECT_EQ(run(call(ctx_, "GET", "/api/auth/me")), (Reply{401, R"({"error":")" + word + "\"}"}));
    EXPECT_TRUE(ctx_.org->current()) << word;
    EXPECT_TRUE(fs::exists(ctx_.org->session_path()));
  }
  // One body has an unlisted error word and the other is no object at all. Both mean the token is
  // no longer accepted, and the server's own word is replaced by login_required.
  for (json body : {json{{"error", "expired"}}, json("")}) {
    sign_in();
    server_->on("GET /api/auth/me", {{"status", 401}, {"body", body}});
    EXPECT_EQ(run(call(ctx_, "GET", "/api/auth/me")),
              (Reply{401, R"({"error":"login_required"})"}));
    EXPECT_FALSE(ctx_.org->current());
    // The file has to go as well, or the next start would load the rejected login again.
    EXPECT_FALSE(fs::exists(ctx_.org->session_path()));
  }
}

TEST_F(OrgTest, SignInWithTotp) {
  server_->on("POST /api/auth/app-login", {{"status", 200},
                                           {"body",
                                            {{"token", "T1"},
                                             {"username", "Kim"},
                                             {"is_admin", true},
                                             {"is_client", 1},
                                             {"company", {{"name", "ACME"}}}}}});
  // Blanks surround all three values to show the different treatment: the name and the code are
  // trimmed, the password is not.
  Reply r = run(post_org_login(ctx_, {"  kim ", " pw ", " 123 456 "}));
  // The server sent is_client as the number 1, which is not the boolean true and so reads as
  // false. The name shown is the server's "Kim", not the typed "kim".
  EXPECT_EQ(r, (Reply{200, R"({"logged_in":true,"username":"Kim","is_admin":true,)"
                           R"("is_client":false,"company":"ACME"})"}));
  auto seen = server_->take();
  ASSERT_EQ(seen.size(), 1u);
  // Signing in happens without a token, so no Authorization header may be sent.
  EXPECT_EQ(seen[0]["authorization"], nullptr);
  // Parsed before comparing, so the test does not depend on how the body text is laid out.
  EXPECT_EQ(json::parse(seen[0]["body"].get<std::string>()),
            (json{{"username", "kim"}, {"password", " pw "}, {"totp", "123 456"}}));
  EXPECT_EQ(ctx_.org->current(), (OrgSession{server_->origin(), "T1", "Kim", true, false, "ACME"}));
  EXPECT_TRUE(LogRecorder::get().saw("INFO agent::org: logged in to the company account user=Kim"));
  // The typed password must not turn up in any recorded line.
  for (const std::string& line : LogRecorder::get().take())
    EXPECT_EQ(line.find("pw"), std::string::npos) << line;

  // A restart loads the sealed login back.
  make_context();
  // The context now has a new OrgClient, so an equal session can only have come from the saved
  // file.
  EXPECT_EQ(ctx_.org->current(), (OrgSession{server_->origin(), "T1", "Kim", true, false, "ACME"}));
  // The loaded login also has to match the current server base to count as logged in.
  EXPECT_EQ(body_of(get_org(ctx_))["logged_in"], true);
}

TEST_F(OrgTest, SignInAnswersAndErrors) {
  // Only a token: the typed name, no flags, no company; a white-space TOTP is not sent.
  server_->on("POST /api/auth/app-login",
              {{"status", 200}, {"body", {{"token", "T"}, {"company", {{"name", ""}}}}}});
  // The typed " lee " is trimmed and stands in for the missing username, and the empty company
  // name comes out as null.
  EXPECT_EQ(
      run(post_org_login(ctx_, {" lee ", "p", "   "})).body,
      R"({"logged_in":true,"username":"lee","is_admin":false,"is_client":false,"company":null})");
  // Taking the log here also means that the loop at the end sees the requests of the cases alone.
  EXPECT_FALSE(json::parse(server_->take()[0]["body"].get<std::string>()).contains("totp"));
  // A copy, kept to show that none of the failed attempts below disturbs the login already held.
  OrgSession held = *ctx_.org->current();

  struct Case {
    std::string name;
    json rule;
    Reply expected;
  };
  // Each answer fails for its own reason: an error status, a success status other than 200, or a
  // 200 whose token is missing, not text or lost with a cut-off body. The 429 has no JSON error
  // word, so its status stays and the word becomes server_error.
  const Case cases[] = {
      {"wrong code",
       {{"status", 401}, {"body", {{"error", "invalid_totp"}}}},
       {401, R"({"error":"invalid_totp"})"}},
      {"201 with token",
       {{"status", 201}, {"body", {{"token", "X"}}}},
       {502, R"({"error":"server_error"})"}},
      {"200 without token",
       {{"status", 200}, {"body", {{"tok", "X"}}}},
       {502, R"({"error":"server_error"})"}},
      {"200 token not text",
       {{"status", 200}, {"body", {{"token", 5}}}},
       {502, R"({"error":"server_error"})"}},
      {"200 body cut off",
       {{"status", 200}, {"body", R"({"token":"X"})"}, {"mode", "short"}},
       {502, R"({"error":"server_error"})"}},
      {"429", {{"status", 429}, {"body", "slow down"}}, {429, R"({"error":"server_error"})"}},
      {"redirect",
       {{"status", 307}, {"headers", {{"Location", "{other}/api/auth/app-login"}}}, {"body", ""}},
       {502, R"({"error":"server_error"})"}},
  };
  for (const Case& c : cases) {
    server_->on("POST /api/auth/app-login", c.rule);
    EXPECT_EQ(run(post_org_login(ctx_, {"kim", "pw", "000000"})), c.expected) << c.name;
    // The held login is replaced only at the very end of a successful sign-in, so an earlier
    // return leaves it as it was.
    EXPECT_EQ(ctx_.org->current(), held) << c.name;
  }
  // A followed 307 would repeat the POST, password included, at the other listener.
  for (const json& s : server_->take())
    EXPECT_EQ(s["listener"], "main");
}

TEST_F(OrgTest, FailedSaveStillSignsInForThisRun) {
  server_->on("POST /api/auth/app-login", {{"status", 200}, {"body", {{"token", "T"}}}});
  // A folder at the session path makes the file write fail while the sign-in request itself still
  // works.
  fs::create_directories(ctx_.org->session_path());  // a folder where the file should be
  Reply r = run(post_org_login(ctx_, {"kim", "pw", std::nullopt}));
  EXPECT_EQ(body_of(r)["logged_in"], true);
  // The colon and the text after it belong to the branch where the save ran and returned an error,
  // not the one where the job itself failed.
  EXPECT_TRUE(LogRecorder::get().saw("ERROR agent::org: cannot save the company login: "));
}

TEST_F(OrgTest, SelfRegistration) {
  // Without a login the route answers by itself, so the server must have received nothing.
  EXPECT_EQ(run(post_org_register_self(ctx_, {})), (Reply{401, R"({"error":"login_required"})"}));
  EXPECT_TRUE(server_->take().empty());
  sign_in("tok-r");
  server_->on("POST /api/devices/register-self", {{"status", 201}, {"body", {{"device", "ok"}}}});
  // After the first trim the name is 39 letters followed by " tail". Cutting at 40 characters
  // keeps the letters and one blank, and the second trim leaves the 39 letters expected below.
  std::string name = "  " + std::string(39, 'n') + " tail";
  EXPECT_EQ(run(post_org_register_self(ctx_, {name, std::nullopt, true})),
            (Reply{200, R"({"device":"ok"})"}));
  auto seen = server_->take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["authorization"], "Bearer tok-r");
  // The id and secret are those the fixture put in the config. The absent group is sent as an
  // explicit null, not left out.
  EXPECT_EQ(json::parse(seen[0]["body"].get<std::string>()),
            (json{{"device_id", "123456789"},
                  {"device_secret", "device-secret-xyz"},
                  {"name", std::string(39, 'n')},
                  {"group_id", nullptr},
                  {"reregister", true}}));
  EXPECT_TRUE(LogRecorder::get().saw(
      "INFO agent::org: registered this computer as a company device device=123456789"));

  server_->on("POST /api/devices/register-self", {{"status", 409}, {"body", {{"error", "taken"}}}});
  // An error other than 401 keeps its status and word, and the login stays for the next request.
  EXPECT_EQ(run(post_org_register_self(ctx_, {"x", 7, false})),
            (Reply{409, R"({"error":"taken"})"}));
  EXPECT_EQ(json::parse(server_->take()[0]["body"].get<std::string>())["group_id"], 7);
  // Any 401 ends the login, whatever its word.
  server_->on("POST /api/devices/register-self",
              {{"status", 401}, {"body", {{"error", "wrong_password"}}}});
  // The pass-through call would keep the login for this same word; self-registration does not make
  // that exception.
  EXPECT_EQ(run(post_org_register_self(ctx_, {})), (Reply{401, R"({"error":"login_required"})"}));
  EXPECT_FALSE(ctx_.org->current());
  // The login must be gone from disk too, not just from memory.
  EXPECT_FALSE(fs::exists(ctx_.org->session_path()));
}

}  // namespace
}  // namespace velmora::org::testing

// The company client's pure rules: base address, allow list, body filter, error mapping, the
// viewer addresses and the saved-login file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/http/client.hpp"
#include "agent/org/links.hpp"
#include "agent/org/login.hpp"
#include "agent/org/org.hpp"
#include "platform/testing/files.hpp"
#include "platform/testing/log_recorder.hpp"

namespace velmora::org {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

TEST(OrgRules, BaseAddressDropsPathQueryAndUserInformation) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"wss://h:8443/ws/agent?x=1", "https://h:8443"},
      {"ws://h", "http://h"},
      {"https://h/", "https://h"},
      // User information would go out as Basic credentials: it is left out.
      {"http://user:pass@h:80/p#frag", "http://h:80"},
      {"wss://user@h/ws/agent", "https://h"},
      {"https://a@b@h:1/x", "https://h:1"},
      {"h:9000/x", "http://h:9000"},
      {"WSS://h/x", "http://WSS:"},
      {"", "http://"},
  };
  for (auto [in, out] : cases)
    EXPECT_EQ(http::http_base_url(in), out) << in;
}

TEST(OrgRules, AllowList) {
  const std::tuple<std::string_view, std::string, bool> cases[] = {
      {"GET", "/api/auth/me", true},
      {"GET", "/api/devices", true},
      {"GET", "/api/devices/", false},
      {"get", "/api/devices", false},
      {"PUT", "/api/devices", false},
      {"GET", "/api/auth/totp/setup", false},
      {"POST", "/api/auth/totp/setup", true},
      {"POST", "/api/auth/me", false},
      {"GET", "/admin/api/groups", true},
      {"POST", "/admin/api/groups", true},
      {"POST", "/admin/api/groups/123/delete", true},
      {"POST", "/admin/api/groups/123", true},
      {"POST", "/admin/api/groups/" + std::string(18, '1'), true},
      {"POST", "/admin/api/groups/" + std::string(19, '1'), false},
      {"POST", "/admin/api/groups/", false},
      {"POST", "/admin/api/storage/items//delete", false},
      {"POST", "/admin/api/storage/items/7/delete", true},
      {"POST", "/admin/api/storage/presets/7", true},
      {"POST", "/admin/api/storage/folders/7/x", false},
      {"POST", "/admin/api/devices/12345678", false},
      {"POST", "/admin/api/devices/123456789", true},
      {"POST", "/admin/api/devices/1234567890", false},
      {"POST", "/api/devices/123456789/wake", true},
      {"POST", "/api/devices/123456789/wake/", false},
      {"POST", "/api/devices/123456789/favorite/x", false},
      {"POST", "/api/devices/12345678a/wake", false},
      {"POST", "/api/devices/123456789/reboot", false},
      {"POST", "/api/connect-ticket", true},
      {"POST", "/api/storage/download?x=1", false},
      {"POST", "/api/devices/pair", true},
  };
  for (const auto& [method, path, allowed] : cases)
    EXPECT_EQ(org_call_allowed(method, path), allowed) << method << " " << path;
  EXPECT_EQ(device_action_path("/api/devices/123456789/wake", "wake"), "123456789");
  EXPECT_EQ(device_action_path("/api/devices/123456789/wake", "program"), std::nullopt);
  EXPECT_EQ(device_action_path("x/api/devices/123456789/wake", "wake"), std::nullopt);
}

TEST(OrgRules, DeviceUpdateBodyKeepsNameAndGroupOnly) {
  json full = {{"name", "a"}, {"group_id", 5}, {"role", "admin"}};
  EXPECT_EQ(org_call_body("/admin/api/devices/123456789", full),
            (json{{"name", "a"}, {"group_id", 5}}));
  EXPECT_EQ(org_call_body("/admin/api/devices/123456789", json::array({1})), json::object());
  EXPECT_EQ(org_call_body("/admin/api/devices/123456789", nullptr), json::object());
  EXPECT_EQ(org_call_body("/admin/api/groups/5", full), full);
}

TEST(OrgRules, ErrorMapping) {
  EXPECT_EQ(api_error_from_json(400, {{"error", ""}}), (ApiError{"", 400}));
  EXPECT_EQ(api_error_from_json(400, {{"error", "bad"}}), (ApiError{"bad", 400}));
  EXPECT_EQ(api_error_from_json(400, {{"error", 7}}), (ApiError{"server_error", 400}));
  EXPECT_EQ(api_error_from_json(400, "error"), (ApiError{"server_error", 400}));
  EXPECT_EQ(api_error_from_json(400, nullptr), (ApiError{"server_error", 400}));
  // Only 400..599 pass; a 1xx, 2xx, 3xx or 600+ status would break the pages' fetch.
  const std::pair<std::uint16_t, std::uint16_t> statuses[] = {
      {400, 400}, {401, 401}, {599, 599}, {101, 502}, {201, 502}, {204, 502},
      {304, 502}, {307, 502}, {399, 502}, {600, 502}, {999, 502}, {0, 502}};
  for (auto [in, out] : statuses) {
    Reply r = upstream_error_reply({"x", in});
    EXPECT_EQ(r.status, out) << in;
    EXPECT_EQ(r.body, R"({"error":"x"})");
  }
}

TEST(OrgRules, PercentEncodingAndViewerAddresses) {
  EXPECT_EQ(percent_encode("aZ09-._~ /:+%"), "aZ09-._~%20%2F%3A%2B%25");
  EXPECT_EQ(percent_encode("\xEA\xB0\x80"), "%EA%B0%80");
  EXPECT_EQ(viewer_code_url(8080, "wss://h/ws/viewer", "1234567890", "", "pc"),
            "http://127.0.0.1:8080/index.html#code=1234567890&server=wss%3A%2F%2Fh%2Fws%2Fviewer"
            "&name=&from=pc");
  EXPECT_EQ(viewer_device_url(1, "s", "123456789", "t k", "a b", "my-pc", "x/y"),
            "http://127.0.0.1:1/index.html#device=123456789&ticket=t%20k&server=s&name=a%20b"
            "&from=my-pc&t=x%2Fy");
  std::string korean;
  for (int i = 0; i < 50; ++i)
    korean += "\xEA\xB0\x80";
  EXPECT_EQ(label_of("  " + korean + " "), korean.substr(0, 120));
  EXPECT_EQ(label_of(" \t "), "");
}

TEST(OrgRules, CheckedHttpAddress) {
  const std::pair<std::string, bool> cases[] = {
      {"https://h/x", true},
      {"http://", false},
      {"http://a", true},
      {"ftp://h/x", false},
      {"HTTPS://h/x", false},
      {"https://h/a b", false},
      {"https://h/a\"b", false},
      {"https://h/a'b", false},
      {"https://h/a`b", false},
      {"https://h/a\x01", false},
      {"https://h/a\xC2\x85", false},      // U+0085
      {"https://h/a\xE3\x80\x80", false},  // ideographic space
      {"https://h/" + std::string(1990, 'a'), true},
      {"https://h/" + std::string(1991, 'a'), false},
  };
  for (const auto& [url, ok] : cases)
    EXPECT_EQ(checked_http_url(url).has_value(), ok) << url.substr(0, 40);
  EXPECT_EQ(signup_link("https://h:1"), "https://h:1/home.html?signup=1");
  EXPECT_EQ(legal_link("terms"), std::string(kSiteUrl) + "/ko/terms");
  EXPECT_EQ(legal_link("Terms"), std::nullopt);
}

TEST(OrgSessionFile, ReadingRules) {
  auto minimal = parse_org_session(R"({"server":"s","token":"t","username":"u","is_admin":true})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(*minimal, (OrgSession{"s", "t", "u", true, false, std::nullopt}));
  EXPECT_TRUE(
      parse_org_session(R"({"server":"s","token":"t","username":"u","is_admin":false,"extra":[1]} )"
                        "\r\n"));
  EXPECT_TRUE(parse_org_session(
      R"({"server":"s","token":"t","username":"u","is_admin":false,"company":null})"));
  for (std::string_view bad : {
           R"({"server":"s","token":"t","username":"u"})",
           R"({"server":"s","token":"t","username":"u","is_admin":false} x)",
           R"({"server":"s","server":"s","token":"t","username":"u","is_admin":false})",
           R"({"server":"s","token":1,"username":"u","is_admin":false})",
           R"({"server":"s","token":"t","username":"u","is_admin":"true"})",
       })
    EXPECT_FALSE(parse_org_session(bad)) << bad;
}

TEST(OrgSessionFile, SealedRoundTripAndForeignKey) {
  velmora::testing::TempDir a("velmora-org-a"), b("velmora-org-b");
  OrgSession s{"https://h", "tok", "kim", false, true, std::nullopt};
  ASSERT_TRUE(save_org_session(a.path() / "org-session", s));
  std::string sealed = velmora::testing::read_file(a.path() / "org-session");
  EXPECT_EQ(sealed.find("tok"), std::string::npos);
  EXPECT_EQ(load_org_session(a.path() / "org-session"), s);
  // The same bytes under another user's key (another folder's key file) do not open.
  ASSERT_TRUE(save_org_session(b.path() / "org-session", s));
  velmora::testing::write_file(b.path() / "org-session", sealed);
  EXPECT_EQ(load_org_session(b.path() / "org-session"), std::nullopt);
  // Damaged and missing files give no login either.
  sealed[sealed.size() / 2] ^= 1;
  velmora::testing::write_file(a.path() / "org-session", sealed);
  EXPECT_EQ(load_org_session(a.path() / "org-session"), std::nullopt);
  EXPECT_EQ(load_org_session(a.path() / "missing"), std::nullopt);
  // A file that does not open is left as it is.
  EXPECT_EQ(velmora::testing::read_file(a.path() / "org-session"), sealed);

  auto& log = velmora::testing::LogRecorder::get();
  log.take();
  remove_org_session(a.path() / "org-session");
  remove_org_session(a.path() / "org-session");
  EXPECT_FALSE(fs::exists(a.path() / "org-session"));
  EXPECT_TRUE(log.take().empty());
}

TEST(OrgSessionFile, PublicViewBelongsToOneServer) {
  velmora::testing::TempDir dir("velmora-org-view");
  OrgSession s{"https://h", "tok", "kim", true, false, "ACME"};
  ASSERT_TRUE(save_org_session(dir.path() / "org-session", s));
  auto client = org_client(dir.path() / "org-session", std::nullopt);
  ASSERT_TRUE(client);
  EXPECT_EQ(org_session_public(**client, "https://h"),
            (OrgSessionPublic{true, "kim", true, false, "ACME"}));
  EXPECT_EQ(org_session_public(**client, "https://other"), OrgSessionPublic{});
  EXPECT_EQ(
      protocol::json::to_string(OrgSessionPublic{}),
      R"({"logged_in":false,"username":null,"is_admin":false,"is_client":false,"company":null})");
  EXPECT_TRUE(fs::exists(dir.path() / "org-session"));
  org_logout(**client);
  EXPECT_FALSE(fs::exists(dir.path() / "org-session"));
  EXPECT_EQ((*client)->current(), std::nullopt);
}

}  // namespace
}  // namespace velmora::org

#include "agent/state/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/state/tests/test_util.hpp"

namespace velmora::state {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::string fresh_text(const AgentConfig& c) {
  return "{\n"
         "  \"device_id\": \"" +
         c.device_id +
         "\",\n"
         "  \"device_secret\": \"" +
         c.device_secret +
         "\",\n"
         "  \"salt\": \"" +
         c.salt +
         "\",\n"
         "  \"permanent\": null,\n"
         "  \"settings\": {\n"
         "    \"approval\": \"both\",\n"
         "    \"verification\": \"both\",\n"
         "    \"otp_length\": 8,\n"
         "    \"otp_digits_only\": false,\n"
         "    \"max_viewers\": 4,\n"
         "    \"allow_cidrs\": [],\n"
         "    \"idle_minutes\": 10,\n"
         "    \"keep_awake\": true,\n"
         "    \"lock_on_end\": false,\n"
         "    \"allow_restart\": false,\n"
         "    \"default_permissions\": {\n"
         "      \"input\": true,\n"
         "      \"clipboard\": true,\n"
         "      \"file\": true,\n"
         "      \"audio\": true,\n"
         "      \"recording\": false,\n"
         "      \"restart\": false,\n"
         "      \"block_input\": false\n"
         "    },\n"
         "    \"watch_programs\": [],\n"
         "    \"remote_programs\": false,\n"
         "    \"log_files\": [],\n"
         "    \"logon_access\": true,\n"
         "    \"fin_guard\": true\n"
         "  },\n"
         "  \"server_public_key\": null,\n"
         "  \"server_key_url\": null,\n"
         "  \"policy_rev\": 0,\n"
         "  \"server_url\": null,\n"
         "  \"access_token\": null,\n"
         "  \"ca_cert\": null,\n"
         "  \"saved_devices\": [],\n"
         "  \"autostart_off\": false,\n"
         "  \"log_upload\": true,\n"
         "  \"org_device\": null\n"
         "}";
}

TEST(Config, NewIdentityIsSavedWithExactBytes) {
  TempDir dir;
  auto path = dir.path() / "sub" / "agent.json";
  auto config = load_or_create_config(path);
  ASSERT_TRUE(config) << config.error().full();
  EXPECT_EQ(config->device_id.size(), 9u);
  EXPECT_NE(config->device_id[0], '0');
  EXPECT_EQ(config->device_id.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(config->device_secret.size(), 64u);
  EXPECT_EQ(config->device_secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(config->salt.size(), 24u);
  EXPECT_EQ(read_file(path), fresh_text(*config));
  EXPECT_FALSE(
      std::filesystem::exists(dir.path() / "sub" / ("agent.tmp-" + std::to_string(::getpid()))));

  // A second start loads the same record and writes nothing.
  auto again = load_or_create_config(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *config);
}

TEST(Config, FullRecordRoundTripsInOrder) {
  AgentConfig c;
  c.device_id = "123456789";
  c.device_secret = std::string(64, 'a');
  c.salt = "AAAAAAAAAAAAAAAAAAAAAA==";
  c.permanent = PermanentPassword{std::string(43, 'A') + "=", 100000};
  c.settings.watch_programs = {{"Till", "till.exe", std::nullopt},
                               {"Pos", "pos.exe", "C:\\pos.exe"}};
  c.settings.log_files = {{"app", "C:\\logs\\*.log"}};
  c.settings.allow_cidrs = {"10.0.0.0/8"};
  c.policy_rev = 18446744073709551615ull;
  c.ca_cert = "/etc/ca.pem";
  c.saved_devices = {{"Shop \"1\"\n", "1234567890"}};
  c.org_device = OrgDevice{"wss://x/ws/agent", std::nullopt};
  auto text = config_text(c);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("    \"watch_programs\": [\n"
                       "      {\n"
                       "        \"label\": \"Till\",\n"
                       "        \"process_name\": \"till.exe\"\n"
                       "      },\n"
                       "      {\n"
                       "        \"label\": \"Pos\",\n"
                       "        \"process_name\": \"pos.exe\",\n"
                       "        \"launch_path\": \"C:\\\\pos.exe\"\n"
                       "      }\n"
                       "    ],\n"),
            std::string::npos)
      << *text;
  EXPECT_NE(text->find("  \"saved_devices\": [\n    {\n      \"name\": \"Shop \\\"1\\\"\\n\",\n"),
            std::string::npos);
  EXPECT_NE(text->find("  \"org_device\": {\n    \"server_url\": \"wss://x/ws/agent\",\n    "
                       "\"name\": null\n  }\n}"),
            std::string::npos);
  EXPECT_EQ(text->back(), '}');
  auto back = parse_agent_config(*text);
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(*back, c);
}

TEST(Config, ReadingRules) {
  const std::string id = R"("device_id":"1","device_secret":"s","salt":"AAAA")";
  struct Case {
    std::string text;
    std::string error;  // empty: loads
  };
  const Case cases[] = {
      {"", "EOF while parsing a value"},
      {"{}", "missing field `device_id`"},
      {"{" + id + "}", ""},
      {"{" + id + "} \r\n\t", ""},
      {"{" + id + "} x", "trailing characters"},
      {"\xEF\xBB\xBF{" + id + "}", "expected value"},
      {"{" + id + R"(,"permanent":null})", ""},
      {"{" + id + R"(,"settings":null})", "invalid type: null, expected struct Settings"},
      {"{" + id + R"(,"saved_devices":null})", "invalid type: null"},
      {"{" + id + R"(,"log_upload":null})", "invalid type: null"},
      {R"({"device_id":5,"device_secret":"s","salt":"AAAA"})", "invalid type: integer `5`"},
      {"{" + id + R"(,"policy_rev":-1})", "invalid value: integer `-1`, expected u64"},
      {"{" + id + R"(,"policy_rev":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {"{" + id + R"(,"policy_rev":18446744073709551615})", ""},
      {"{" + id + R"(,"device_id":"2"})", "duplicate field `device_id`"},
      {"{" + id +
           R"(,"extra":{"deep":[1,2]},"settings":{"x":1,"default_permissions":{"input":true,"clipboard":true,"file":true,"audio":true,"recording":true,"restart":true,"block_input":true,"y":0}}})",
       ""},
      {"{" + id +
           R"(,"settings":{"default_permissions":{"input":true,"clipboard":true,"file":true,"audio":true,"recording":true,"restart":true}}})",
       "missing field `block_input`"},
      {"{" + id + R"(,"settings":{"approval":"Click"}})", "unknown variant `Click`"},
      {"{" + id + R"(,"settings":{"otp_length":4294967296}})", "expected u32"},
      {"{" + id + R"(,"permanent":{"inner":"x"}})", "missing field `iterations`"},
      {"{" + id + R"(,"permanent":{"inner":"x","iterations":4294967296}})", "expected u32"},
      {"{" + id + R"(,"saved_devices":[{"name":"a"}]})", "missing field `code`"},
      {"{" + id + R"(,"org_device":{"name":"a"}})", "missing field `server_url`"},
  };
  for (const auto& c : cases) {
    auto r = parse_agent_config(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().full();
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().full().find(c.error), std::string::npos)
        << c.text << " -> " << r.error().full();
    EXPECT_NE(r.error().full().find(" line "), std::string::npos) << r.error().full();
  }
}

TEST(Config, DefaultsAndDroppedUnknownKeys) {
  auto r = parse_agent_config(R"({"device_id":"1","device_secret":"s","salt":"AAAA","zzz":1,
    "settings":{"watch_programs":[{"label":"a","process_name":"b","launch_path":null,"q":2}]}})");
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_TRUE(r->log_upload);
  EXPECT_FALSE(r->autostart_off);
  EXPECT_EQ(r->settings.default_permissions, kDefaultPermissions);
  EXPECT_FALSE(r->settings.watch_programs.at(0).launch_path);
  auto text = config_text(*r);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("zzz"), std::string::npos);
  EXPECT_EQ(text->find("launch_path"), std::string::npos);
  EXPECT_EQ(text->find("\"q\""), std::string::npos);
}

TEST(Config, LoadFailures) {
  TempDir dir;
  auto path = dir.path() / "agent.json";
  write_file(path, "");
  auto empty = load_or_create_config(path);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().what(), "parse " + path.string());
  EXPECT_EQ(read_file(path), "");  // not recreated

  write_file(path, "{\"device_id\":\"\xff\"}");
  auto bad = load_or_create_config(path);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().what(), "read " + path.string());

  auto folder = dir.path() / "folder";
  std::filesystem::create_directories(folder);
  auto dir_read = load_or_create_config(folder);
  ASSERT_FALSE(dir_read);
  EXPECT_EQ(dir_read.error().what(), "read " + folder.string());
}

TEST(Config, NewIdentityThatCannotBeSavedIsNotUsed) {
  TempDir dir;
  write_file(dir.path() / "plain", "x");
  auto path = dir.path() / "plain" / "agent.json";
  auto r = load_or_create_config(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(read_file(dir.path() / "plain"), "x");
}

TEST(Config, InvalidCaCertPathIsRefused) {
  AgentConfig c;
  c.ca_cert = std::filesystem::path(std::string("/tmp/\xff.pem"));
  auto text = config_text(c);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().what(), "path contains invalid UTF-8 characters");
}

TEST(Config, DefaultPath) {
  struct Env {
    const char* appdata;
    const char* home;
    const char* profile;
    std::string expected;
  };
  const Env cases[] = {
      {"/ad", "/h", nullptr, "/ad/velmora/agent.json"},
      {"", "/h", "/p", "/h/.velmora/agent.json"},
      {nullptr, "", "/p", ".velmora/agent.json"},
      {nullptr, nullptr, "/p", "/p/.velmora/agent.json"},
      {nullptr, nullptr, nullptr, "./.velmora/agent.json"},
  };
  auto set = [](const char* name, const char* v) {
    if (v)
      ::setenv(name, v, 1);
    else
      ::unsetenv(name);
  };
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  for (const auto& c : cases) {
    set("APPDATA", c.appdata);
    set("HOME", c.home);
    set("USERPROFILE", c.profile);
    EXPECT_EQ(default_config_path().string(), c.expected);
  }
  ::unsetenv("APPDATA");
  ::unsetenv("USERPROFILE");
  ::setenv("HOME", home.c_str(), 1);
}

}  // namespace
}  // namespace velmora::state

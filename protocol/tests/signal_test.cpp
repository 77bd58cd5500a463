// Reading the server's messages, the signalling payload, the policy and the grant.
#include "protocol/signal.hpp"

#include <gtest/gtest.h>

namespace velmora::protocol {
namespace {

struct Case {
  std::string text;
  std::string want;  // "ok" or the error text
};

std::string outcome(const Result<ServerToAgent>& r) {
  return r ? "ok" : r.error().what();
}

class ServerToAgentRead : public ::testing::TestWithParam<Case> {};

TEST_P(ServerToAgentRead, ReadsOrFailsWithText) {
  const Case& c = GetParam();
  EXPECT_EQ(outcome(ServerToAgent::deserialize(c.text)), c.want) << c.text;
}

const std::string kTags =
    "one of `registered`, `connect_request`, `signal`, `policy`, `audit_ack`, `code`, "
    "`device_statuses`, `org_device`, `printer_check`, `printer_test`, `program_control`, "
    "`wake`, `log_collect`, `error`, `pong`";

INSTANTIATE_TEST_SUITE_P(
    Family, ServerToAgentRead,
    ::testing::Values(
        Case{R"({"type":"pong","a":[{"b":1}],"c":"x"})", "ok"}, Case{R"(["pong"])", "ok"},
        Case{R"(["pong",1])",
             "invalid length 1, expected 0 elements in sequence at line 1 column 10"},
        Case{R"({"type":"Code","code":"1"})",
             "unknown variant `Code`, expected " + kTags + " at line 1 column 14"},
        Case{R"({"type":"code ","code":"1"})",
             "unknown variant `code `, expected " + kTags + " at line 1 column 15"},
        Case{R"({"type":5})",
             "invalid type: integer `5`, expected variant identifier at line 1 column 10"},
        Case{R"({"code":"0123456789","pinned":false})", "missing field `type` at line 1 column 36"},
        Case{R"({"type":"code","code":"0123456789"})",
             "missing field `pinned` at line 1 column 35"},
        Case{R"({"type":"code","code":"123 456 7890","pinned":true,"expires_at":null})", "ok"},
        Case{R"({"type":"code","code":"0","pinned":true,"expires_at":-1})",
             "invalid value: integer `-1`, expected u64 at line 1 column 56"},
        Case{R"({"type":"printer_test","request_id":"r","port":"COM3","baud":9600,"lines":[]})",
             "ok"},
        Case{R"({"type":"printer_test","request_id":"r","port":"COM3","baud":9600.0,"lines":[]})",
             "invalid type: floating point `9600.0`, expected u32 at line 1 column 68"},
        Case{R"({"type":"printer_test","request_id":"r","port":"COM3","baud":-1,"lines":[]})",
             "invalid value: integer `-1`, expected u32 at line 1 column 64"},
        Case{
            R"({"type":"printer_test","request_id":"r","port":"COM3","baud":4294967296,"lines":[]})",
            "invalid value: integer `4294967296`, expected u32 at line 1 column 72"},
        Case{R"({"type":"printer_test","request_id":"r","port":"COM3","baud":"9600","lines":[]})",
             "invalid type: string \"9600\", expected u32 at line 1 column 67"},
        Case{R"({"type":"wake","request_id":"r","mac":"aa-bb-cc-dd-ee-ff"})", "ok"},
        Case{R"({"type":"wake","request_id":"r","mac":"m","ip":"10.0.0.9","prefix":255})", "ok"},
        Case{R"({"type":"wake","request_id":"r","mac":"m","prefix":256})",
             "invalid value: integer `256`, expected u8 at line 1 column 55"},
        Case{R"({"type":"org_device","managed":true})", "ok"},
        Case{R"({"type":"error","reason":"a","reason":"a"})",
             "duplicate field `reason` at line 1 column 41"},
        Case{R"({"type":"error","x":1,"x":2,"reason":"unauthorized"})", "ok"},
        Case{
            R"({"type":"connect_request","session_id":"s","source":"1.2.3.4","ice_servers":[],"user":null})",
            "ok"},
        Case{R"({"type":"connect_request","session_id":"s","source":"1.2.3.4","ice_servers":null})",
             "invalid type: null, expected a sequence at line 1 column 80"},
        Case{
            R"({"type":"connect_request","session_id":"s","source":"1.2.3.4","ice_servers":["stun:a"]})",
            "invalid type: string \"stun:a\", expected struct IceServer at line 1 column 85"},
        Case{R"({"type":"connect_request","session_id":"s","source":"1.2.3.4","ice_servers":[[]]})",
             "invalid length 0, expected struct IceServer with 3 elements at line 1 column 79"},
        Case{
            R"({"type":"program_control","request_id":"r","index":0,"label":"p","action":"Start"})",
            "unknown variant `Start`, expected `start` or `stop` at line 1 column 81"},
        Case{
            R"({"type":"program_control","request_id":"r","index":0,"label":"p","action":{"stop":{}}})",
            "ok"},
        Case{R"({"type":"signal","session_id":"nobody","payload":{"kind":"bye"}})", "ok"},
        Case{R"({"type":"signal","session_id":"s","payload":"bye"})",
             "invalid type: string \"bye\", expected internally tagged enum SignalPayload at line "
             "1 column 49"},
        Case{R"({"type":"signal","session_id":"s","payload":{"kind":"Bye"}})",
             "unknown variant `Bye`, expected one of `sdp`, `ice`, `grant`, `bye` at line 1 column "
             "57"},
        Case{R"({"type":"policy","rev":1,"policy":{"approval":"click","extra":null}})",
             "unknown field `extra`, expected one of `approval`, `default_permissions`, "
             "`idle_minutes`, `allow_cidrs` at line 1 column 66"},
        Case{R"(["code","0123456789",true])", "ok"},
        Case{R"(["code","0123456789"])",
             "invalid length 1, expected struct variant ServerToAgent::Code with 3 elements at "
             "line 1 column 21"},
        Case{R"(["registered"])",
             "invalid length 0, expected struct variant ServerToAgent::Registered with 1 element "
             "at line 1 column 14"},
        Case{R"(["error","x","y"])",
             "invalid length 2, expected 1 element in sequence at line 1 column 17"},
        Case{"{\"type\":\"pong\"}\n", "ok"},
        Case{R"({"type":"pong"} {"type":"pong"})", "trailing characters at line 1 column 17"}));

TEST(ServerToAgent, ReadsFieldsOfEveryKind) {
  auto code = ServerToAgent::deserialize(R"({"pinned":true,"code":"0123456789","type":"code"})");
  ASSERT_TRUE(code);
  const auto& c = std::get<ServerToAgent::Code>(code->value);
  EXPECT_EQ(c.code, "0123456789");
  EXPECT_TRUE(c.pinned);
  EXPECT_FALSE(c.expires_at);

  auto req = ServerToAgent::deserialize(
      R"({"type":"connect_request","session_id":"s1","source":"::1","ice_servers":[{"urls":["turn:h"],"username":"u","credential":"p","x":1},[["stun:a"]]],"viewer_name":"V"})");
  ASSERT_TRUE(req);
  const auto& r = std::get<ServerToAgent::ConnectRequest>(req->value);
  ASSERT_EQ(r.ice_servers.size(), 2u);
  EXPECT_EQ(r.ice_servers[0], (IceServer{{"turn:h"}, "u", "p"}));
  EXPECT_EQ(r.ice_servers[1], (IceServer{{"stun:a"}, std::nullopt, std::nullopt}));
  EXPECT_FALSE(r.user);
  EXPECT_EQ(r.viewer_name, "V");

  auto pol = ServerToAgent::deserialize(
      R"({"type":"policy","rev":7,"policy":{"approval":"Click","allow_cidrs":[],"default_permissions":[true,true,false,false,false,false,false]}})");
  ASSERT_TRUE(pol);
  const auto& p = std::get<ServerToAgent::Policy>(pol->value);
  EXPECT_EQ(p.rev, 7u);
  EXPECT_EQ(p.policy.approval, "Click");
  EXPECT_EQ(p.policy.allow_cidrs, std::vector<std::string>{});
  EXPECT_EQ(p.policy.default_permissions, (Permissions{.input = true, .clipboard = true}));
  EXPECT_FALSE(p.policy.idle_minutes);

  auto act = ServerToAgent::deserialize(R"(["program_control","r",2,"pos","stop"])");
  ASSERT_TRUE(act);
  EXPECT_EQ(std::get<ServerToAgent::ProgramControl>(act->value).action, ProgramAction::Stop);
  EXPECT_EQ(program_action_label(ProgramAction::Stop), "Stop");
}

TEST(ServerToAgent, NestingLimitCountsTheMessage) {
  std::string deep(125, '[');
  deep += std::string(125, ']');
  EXPECT_TRUE(ServerToAgent::deserialize(R"({"type":"pong","x":[)" + deep + "]}"));
  auto r = ServerToAgent::deserialize(R"({"type":"pong","x":[[)" + deep + "]]}");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().what().starts_with("recursion limit exceeded at line 1"));
}

TEST(PolicyBody, Rules) {
  struct C {
    const char* text;
    const char* want;
  };
  for (auto [text, want] : std::initializer_list<C>{
           {"{}", "ok"},
           {"[]", "ok"},
           {R"(["password",null,30])", "ok"},
           {R"([null,null,null,null,null])",
            "invalid length 5, expected 4 elements in sequence at line 1 column 26"},
           {R"({"idle_minutes":-1})",
            "invalid value: integer `-1`, expected u32 at line 1 column 19"},
           {R"({"idle_minutes":1.5})",
            "invalid type: floating point `1.5`, expected u32 at line 1 column 20"},
           {R"({"allow_cidrs":"10.0.0.0/8"})",
            "invalid type: string \"10.0.0.0/8\", expected a sequence at line 1 column 27"},
           {R"({"approval":null,"approval":null})",
            "duplicate field `approval` at line 1 column 32"},
           {R"(5)", "invalid type: integer `5`, expected struct PolicyBody at line 1 column 1"},
       }) {
    auto r = json::read<PolicyBody>(text);
    EXPECT_EQ(r ? std::string("ok") : r.error().what(), want) << text;
  }
}

TEST(SignalPayload, ReadsAndWrites) {
  struct C {
    std::string text;
    std::string want;  // the written form, or the error
  };
  for (
      const auto& [text, want] : std::vector<C>{
          {R"({"kind":"bye","x":{"y":[1]}})", R"({"kind":"bye"})"},
          {R"({"kind":3})", R"({"kind":"bye"})"},
          {R"({"kind":4})",
           "invalid value: integer `4`, expected variant index 0 <= i < 4 at line 1 column 10"},
          {R"({"kind":-1})",
           "invalid type: integer `-1`, expected variant identifier at line 1 column 11"},
          {R"({"kind":1.0})",
           "invalid type: floating point `1.0`, expected variant identifier at line 1 column 12"},
          {R"({"kind":"Bye"})",
           "unknown variant `Bye`, expected one of `sdp`, `ice`, `grant`, `bye` at line 1 column "
           "13"},
          {R"({"sdp":"v=0\r\n","sdp_type":"offer","kind":"sdp"})",
           R"({"kind":"sdp","sdp_type":"offer","sdp":"v=0\r\n"})"},
          {R"({"kind":"sdp","sdp":"v=0"})", "missing field `sdp_type` at line 1 column 26"},
          {R"({"kind":"sdp","sdp_type":"offer","sdp":"a","sdp":"b"})",
           "duplicate field `sdp` at line 1 column 52"},
          {R"({"kind":"ice","candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host"})",
           R"({"kind":"ice","candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host","sdp_mid":null,"sdp_mline_index":null})"},
          {R"({"kind":"ice","candidate":"c","sdp_mline_index":65535})",
           R"({"kind":"ice","candidate":"c","sdp_mid":null,"sdp_mline_index":65535})"},
          {R"({"kind":"ice","candidate":"c","sdp_mline_index":65536})",
           "invalid value: integer `65536`, expected u16 at line 1 column 54"},
          {R"({"kind":"ice","candidate":"c","sdp_mline_index":0.0})",
           "invalid type: floating point `0.0`, expected u16 at line 1 column 52"},
          {R"(["ice","c","0",0])",
           R"({"kind":"ice","candidate":"c","sdp_mid":"0","sdp_mline_index":0})"},
          {R"(["ice","c"])",
           "invalid length 1, expected struct variant SignalPayload::Ice with 3 elements at line 1 "
           "column 11"},
          {R"(["bye",1])", "invalid length 1, expected 0 elements in sequence at line 1 column 9"},
          {R"([])", "missing field `kind` at line 1 column 2"},
          {R"({"kind":"bye","kind":"bye"})", "duplicate field `kind` at line 1 column 20"},
          {R"(["grant","{}","c2ln"])", R"({"kind":"grant","grant":"{}","signature":"c2ln"})"},
      }) {
    auto r = json::read<SignalPayload>(text);
    EXPECT_EQ(r ? json::to_string(*r) : r.error().what(), want) << text;
  }
}

TEST(Grant, Parse) {
  const std::string g =
      R"({"v":1,"user":"kim","device":"d1","viewer_fp":"AB:CD","iat":-5,"exp":1700000000,"nonce":"n"})";
  auto ok = parse_grant(g);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (Grant{1, "kim", "d1", "AB:CD", -5, 1700000000, "n"}));
  EXPECT_TRUE(parse_grant(g.substr(0, g.size() - 1) + R"(,"extra":[{}]})"));
  EXPECT_TRUE(parse_grant(g + " "));
  EXPECT_FALSE(parse_grant(g + "x"));
  EXPECT_TRUE(parse_grant(R"([2,"u","d","f",0,0,"n"])"));
  EXPECT_FALSE(parse_grant(R"([2,"u","d","f",0,0])"));
  EXPECT_FALSE(parse_grant(R"([2,"u","d","f",0,0,"n",1])"));
  EXPECT_EQ(parse_grant(R"({"v":1,"user":"u"})").error().what(),
            "missing field `device` at line 1 column 18");
  EXPECT_EQ(parse_grant(R"({"v":1.0})").error().what(),
            "invalid type: floating point `1.0`, expected u32 at line 1 column 9");
  EXPECT_EQ(parse_grant(R"({"exp":null})").error().what(),
            "invalid type: null, expected i64 at line 1 column 11");
}

}  // namespace
}  // namespace velmora::protocol

namespace velmora::protocol {
namespace {

// Every kind reads from its canonical text and writes back exactly that text.
TEST(ServerToAgent, EveryKindRoundTrips) {
  for (
      std::string_view text : {
          R"({"type":"registered","server_public_key":"MCowBQYDK2VwAyEA"})",
          R"({"type":"connect_request","session_id":"s","source":"10.1.2.3","ice_servers":[{"urls":["stun:a","turn:b"],"username":"u","credential":"c"}],"user":"kim","viewer_name":"Kim"})",
          R"({"type":"connect_request","session_id":"s","source":"::1","ice_servers":[],"user":null,"viewer_name":null})",
          R"({"type":"signal","session_id":"s","payload":{"kind":"ice","candidate":"c","sdp_mid":"0","sdp_mline_index":0}})",
          R"({"type":"policy","rev":18446744073709551615,"policy":{"approval":"both","default_permissions":{"input":true,"clipboard":false,"file":true,"audio":false,"recording":true,"restart":false,"block_input":true},"idle_minutes":4294967295,"allow_cidrs":["10.0.0.0/8","::1"]}})",
          R"({"type":"policy","rev":0,"policy":{"approval":null,"default_permissions":null,"idle_minutes":null,"allow_cidrs":null}})",
          R"({"type":"audit_ack","nonces":["a","\"q\""]})",
          R"({"type":"code","code":"0123456789","pinned":false,"expires_at":1766350000})",
          R"({"type":"device_statuses","devices":[]})",
          R"({"type":"org_device","managed":false,"name":null})",
          R"({"type":"printer_check","request_id":"r"})",
          R"({"type":"printer_test","request_id":"r","port":"/dev/ttyS0","baud":115200,"lines":["테스트","\u0001"]})",
          R"({"type":"program_control","request_id":"r","index":3,"label":"pos","action":"start"})",
          R"({"type":"wake","request_id":"r","mac":"aa:bb:cc:dd:ee:ff","ip":"192.168.0.9","prefix":24})",
          R"({"type":"log_collect","request_id":"r","days":7})",
          R"({"type":"error","reason":"id_conflict"})",
          R"({"type":"pong"})",
      }) {
    auto msg = ServerToAgent::deserialize(text);
    ASSERT_TRUE(msg) << text << ": " << msg.error().what();
    EXPECT_EQ(json::to_string(*msg), text);
  }
}

}  // namespace
}  // namespace velmora::protocol

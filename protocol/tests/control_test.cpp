// The control channel's messages: what each kind reads, refuses and writes.
#include "protocol/control.hpp"
#include "protocol/wire.hpp"

#include <gtest/gtest.h>

namespace velmora::protocol {
namespace {

using CM = ControlMessage;

constexpr const char* kAllTags =
    "one of `hello`, `auth_challenge`, `auth_proof`, `auth_result`, `pending`, `permissions`, "
    "`session_info`, `mouse_move`, `mouse_button`, `wheel`, `key`, `text`, `cursor_pos`, "
    "`cursor_shape`, `set_follow_cursor`, `action`, `action_result`, `recording_state`, "
    "`release_all`, `clipboard_text`, `select_display`, `set_quality`, `stats`, "
    "`request_keyframe`, `ping`, `pong`, `close`, `guard`";

std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') + "1" +
         std::string(static_cast<std::size_t>(depth), ']');
}

// --- Writing: every kind, byte for byte, and read back equal.

struct WriteCase {
  CM msg;
  std::string text;
};

class ControlWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(ControlWrite, WritesExactTextAndReadsItBack) {
  const WriteCase& c = GetParam();
  std::string out;
  c.msg.serialize(out);
  EXPECT_EQ(out, c.text);
  auto back = CM::deserialize(out);
  ASSERT_TRUE(back) << back.error().what();
  EXPECT_EQ(*back, c.msg);
  // Measuring into a scratch buffer that already holds text gives the same bytes.
  std::string scratch = "x";
  c.msg.serialize(scratch);
  EXPECT_EQ(scratch, "x" + c.text);
}

const DisplayInfo kDisplay{0, "\xEB\xAA\xA8\xEB\x8B\x88\xED\x84\xB0 1", 1920, 1080, true};
const std::string kHash(64, 'a');

INSTANTIATE_TEST_SUITE_P(
    EveryKind, ControlWrite,
    ::testing::Values(
        WriteCase{{CM::Hello{kControlVersion, std::string(kPlatform)}},
                  R"({"type":"hello","version":1,"platform":"windows"})"},
        WriteCase{
            {CM::AuthChallenge{"Y2g=", "c2FsdA==", 100000}},
            R"({"type":"auth_challenge","challenge":"Y2g=","salt":"c2FsdA==","iterations":100000})"},
        WriteCase{{CM::AuthProof{"cHJvb2Y="}}, R"({"type":"auth_proof","proof":"cHJvb2Y="})"},
        WriteCase{{CM::AuthResult{true, std::nullopt}},
                  R"({"type":"auth_result","ok":true,"reason":null})"},
        WriteCase{{CM::AuthResult{false, "wrong_password"}},
                  R"({"type":"auth_result","ok":false,"reason":"wrong_password"})"},
        WriteCase{{CM::Pending{"approval_required"}},
                  R"({"type":"pending","reason":"approval_required"})"},
        WriteCase{
            {CM::Permissions{{.input = true, .clipboard = true}}},
            R"({"type":"permissions","perms":{"input":true,"clipboard":true,"file":false,"audio":false,"recording":false,"restart":false,"block_input":false}})"},
        WriteCase{
            {CM::SessionInfo{{kDisplay, {1, "Test pattern", 1280, 720, false}}, 1, 1280, 720, {}}},
            "{\"type\":\"session_info\",\"displays\":[{\"index\":0,\"name\":\"\xEB\xAA\xA8\xEB\x8B"
            "\x88\xED\x84\xB0 1\",\"width\":1920,\"height\":1080,\"primary\":true},{\"index\":1,"
            "\"name\":\"Test pattern\",\"width\":1280,\"height\":720,\"primary\":false}],"
            "\"current\":1,\"width\":1280,\"height\":720}"},
        WriteCase{
            {CM::SessionInfo{{}, 0, 640, 480, {"no_capture"}}},
            R"({"type":"session_info","displays":[],"current":0,"width":640,"height":480,"host_problems":["no_capture"]})"},
        WriteCase{{CM::MouseMove{PointerMode::Abs, 10, 20}},
                  R"({"type":"mouse_move","mode":"abs","x":10,"y":20})"},
        WriteCase{{CM::MouseMove{PointerMode::Rel, -2147483648, 2147483647}},
                  R"({"type":"mouse_move","mode":"rel","x":-2147483648,"y":2147483647})"},
        WriteCase{{CM::MouseButton{PointerButton::Forward, true}},
                  R"({"type":"mouse_button","button":"forward","down":true})"},
        WriteCase{{CM::Wheel{-3, 1}}, R"({"type":"wheel","dx":-3,"dy":1})"},
        WriteCase{{CM::Key{"KeyA", true, false}},
                  R"({"type":"key","code":"KeyA","down":true,"repeat":false})"},
        WriteCase{{CM::Key{"ShiftLeft", true, true}},
                  R"({"type":"key","code":"ShiftLeft","down":true,"repeat":true})"},
        // Quotation mark, backslash, U+0001 and an accented letter.
        WriteCase{{CM::Text{"q\" b\\ \x01 \xC3\xA9 /"}},
                  "{\"type\":\"text\",\"text\":\"q\\\" b\\\\ \\u0001 \xC3\xA9 /\"}"},
        WriteCase{{CM::CursorPos{5, 0, 2, false}},
                  R"({"type":"cursor_pos","x":5,"y":0,"display":2,"visible":false})"},
        WriteCase{
            {CM::CursorShape{kHash, 12, 18, 0, 4294967295u, "iVBORw0KGgo="}},
            R"({"type":"cursor_shape","hash":")" + kHash +
                R"(","width":12,"height":18,"hotspot_x":0,"hotspot_y":4294967295,"png":"iVBORw0KGgo="})"},
        WriteCase{{CM::SetFollowCursor{true}}, R"({"type":"set_follow_cursor","enabled":true})"},
        WriteCase{{CM::Action{"sas"}}, R"({"type":"action","name":"sas"})"},
        WriteCase{{CM::ActionResult{"home", false, "unsupported"}},
                  R"({"type":"action_result","action":"home","ok":false,"reason":"unsupported"})"},
        WriteCase{{CM::ActionResult{"recording", true, std::nullopt}},
                  R"({"type":"action_result","action":"recording","ok":true,"reason":null})"},
        WriteCase{{CM::RecordingState{false}}, R"({"type":"recording_state","active":false})"},
        WriteCase{{CM::ReleaseAll{}}, R"({"type":"release_all"})"},
        WriteCase{{CM::ClipboardText{"hi\n", std::nullopt}},
                  R"({"type":"clipboard_text","text":"hi\n"})"},
        WriteCase{{CM::ClipboardText{"", ""}}, R"({"type":"clipboard_text","text":"","html":""})"},
        WriteCase{{CM::SelectDisplay{4294967295u}},
                  R"({"type":"select_display","index":4294967295})"},
        WriteCase{{CM::SetQuality{QualityPreset::High}},
                  R"({"type":"set_quality","preset":"high"})"},
        WriteCase{{CM::Stats{12.5, 0.1, 3}},
                  R"({"type":"stats","rtt_ms":12.5,"jitter_buffer_ms":0.1,"frames_dropped":3})"},
        WriteCase{{CM::RequestKeyframe{}}, R"({"type":"request_keyframe"})"},
        WriteCase{{CM::Ping{18446744073709551615u}}, R"({"type":"ping","t":18446744073709551615})"},
        WriteCase{{CM::Pong{18446744073709551615u}}, R"({"type":"pong","t":18446744073709551615})"},
        WriteCase{{CM::Close{CloseReason::ClosedByHost}},
                  R"({"type":"close","reason":"closed_by_host"})"},
        WriteCase{{CM::Close{CloseReason::ScopeViolation}},
                  R"({"type":"close","reason":"scope_violation"})"},
        WriteCase{{CM::Guard{false, std::nullopt, std::nullopt}},
                  R"({"type":"guard","active":false})"},
        WriteCase{{CM::Guard{true, "cover", "bank"}},
                  R"({"type":"guard","active":true,"level":"cover","category":"bank"})"}));

// --- Reading: the value read (shown as the writer's text) or the exact error.

struct ReadCase {
  std::string text;
  std::string want;
};

class ControlRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ControlRead, ReadsOrFailsWithText) {
  const ReadCase& c = GetParam();
  auto r = CM::deserialize(c.text);
  std::string got;
  if (r)
    r->serialize(got);
  else
    got = "error: " + r.error().what();
  EXPECT_EQ(got, c.want) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Envelope, ControlRead,
    ::testing::Values(
        ReadCase{R"({"type":"release_all","extra":1})", R"({"type":"release_all"})"},
        ReadCase{R"({"type":"request_keyframe","t":{"a":[null]}})",
                 R"({"type":"request_keyframe"})"},
        ReadCase{R"({"x":3,"type":"ping","t":7})", R"({"type":"ping","t":7})"},
        ReadCase{R"({"type":"ping","type":"ping","t":1})",
                 "error: duplicate field `type` at line 1 column 21"},
        ReadCase{R"({"t":1})", "error: missing field `type` at line 1 column 7"},
        ReadCase{"[]", "error: missing field `type` at line 1 column 2"},
        ReadCase{R"({"TYPE":"ping","t":1})", "error: missing field `type` at line 1 column 21"},
        ReadCase{R"({"type":"pin\u0067","t":7})", R"({"type":"ping","t":7})"},
        ReadCase{R"({"type":"Ping"})", std::string("error: unknown variant `Ping`, expected ") +
                                           kAllTags + " at line 1 column 14"},
        ReadCase{R"({"type":"perms","perms":{}})",
                 std::string("error: unknown variant `perms`, expected ") + kAllTags +
                     " at line 1 column 15"},
        ReadCase{
            R"({"type":5})",
            "error: invalid type: integer `5`, expected variant identifier at line 1 column 10"},
        ReadCase{R"("hello")",
                 "error: invalid type: string \"hello\", expected internally tagged enum "
                 "ControlMessage at line 1 column 7"},
        ReadCase{"0",
                 "error: invalid type: integer `0`, expected internally tagged enum "
                 "ControlMessage at line 1 column 1"},
        ReadCase{R"(["ping",7])", R"({"type":"ping","t":7})"},
        ReadCase{R"(["release_all"])", R"({"type":"release_all"})"},
        ReadCase{R"(["release_all",1])",
                 "error: invalid length 1, expected 0 elements in sequence"},
        ReadCase{"{\"type\":\"ping\",\"t\":1}  \r\n\t\n", R"({"type":"ping","t":1})"},
        ReadCase{R"({"type":"ping","t":1}{"type":"ping","t":2})",
                 "error: trailing characters at line 1 column 22"},
        ReadCase{R"({"type":"close","reason":"bye"})",
                 "error: unknown variant `bye`, expected one of `ended`, `timeout`, `auth_failed`, "
                 "`rate_limited`, `busy`, `scope_violation`, `error`, `closed_by_host`, `idle`, "
                 "`rejected`, `handover`"},
        ReadCase{R"({"type":"mouse_move","mode":{"rel":null},"x":1,"y":2})",
                 R"({"type":"mouse_move","mode":"rel","x":1,"y":2})"},
        ReadCase{R"({"type":"mouse_move","mode":{"rel":{}},"x":1,"y":2})",
                 R"({"type":"mouse_move","mode":"rel","x":1,"y":2})"},
        ReadCase{R"({"type":"mouse_move","mode":{"rel":1},"x":1,"y":2})",
                 "error: invalid type: integer `1`, expected unit variant"},
        ReadCase{R"({"type":"mouse_move","mode":{"abs":null,"rel":null},"x":1,"y":2})",
                 "error: invalid value: map, expected map with a single key"},
        ReadCase{R"({"type":"mouse_move","mode":1,"x":1,"y":2})",
                 "error: invalid type: integer `1`, expected string or map"},
        ReadCase{R"({"type":"mouse_move","mode":"REL","x":1,"y":2})",
                 "error: unknown variant `REL`, expected `abs` or `rel`"},
        ReadCase{R"({"type":"mouse_button","button":"side","down":true})",
                 "error: unknown variant `side`, expected one of `left`, `right`, `middle`, "
                 "`back`, `forward`"},
        ReadCase{R"({"type":"set_quality","preset":"ultra"})",
                 "error: unknown variant `ultra`, expected one of `low`, `medium`, `high`"},
        ReadCase{R"({"type":"release_all","x":)" + nested(126) + "}", R"({"type":"release_all"})"},
        ReadCase{R"({"type":"release_all","x":)" + nested(127) + "}",
                 "error: recursion limit exceeded at line 1 column 153"}));

INSTANTIATE_TEST_SUITE_P(
    SessionKinds, ControlRead,
    ::testing::Values(
        ReadCase{R"({"type":"auth_result","ok":false})",
                 R"({"type":"auth_result","ok":false,"reason":null})"},
        ReadCase{R"({"type":"auth_result","ok":false,"reason":null})",
                 R"({"type":"auth_result","ok":false,"reason":null})"},
        ReadCase{R"({"reason":"timeout","ok":false,"type":"auth_result"})",
                 R"({"type":"auth_result","ok":false,"reason":"timeout"})"},
        ReadCase{R"(["auth_result",true])",
                 "error: invalid length 1, expected struct variant ControlMessage::AuthResult with "
                 "2 elements"},
        ReadCase{R"(["auth_result",true,null])",
                 R"({"type":"auth_result","ok":true,"reason":null})"},
        ReadCase{R"(["action_result","lock",true])",
                 "error: invalid length 2, expected struct variant ControlMessage::ActionResult "
                 "with 3 elements"},
        ReadCase{R"({"type":"session_info","displays":[],"current":0,"width":1,"height":2})",
                 R"({"type":"session_info","displays":[],"current":0,"width":1,"height":2})"},
        ReadCase{
            R"({"type":"session_info","displays":[],"current":0,"width":1,"height":2,"host_problems":null})",
            "error: invalid type: null, expected a sequence"},
        ReadCase{R"(["session_info",[],0,1,2])",
                 R"({"type":"session_info","displays":[],"current":0,"width":1,"height":2})"},
        ReadCase{
            R"(["session_info",[],0,1,2,["x"]])",
            R"({"type":"session_info","displays":[],"current":0,"width":1,"height":2,"host_problems":["x"]})"},
        ReadCase{R"(["session_info",[],0,1])",
                 "error: invalid length 3, expected struct variant ControlMessage::SessionInfo "
                 "with 5 elements"},
        ReadCase{R"({"type":"session_info","displays":null,"current":0,"width":1,"height":2})",
                 "error: invalid type: null, expected a sequence"},
        ReadCase{
            R"({"type":"session_info","displays":[[0,"a",1,2]],"current":0,"width":1,"height":2})",
            "error: invalid length 4, expected struct DisplayInfo with 5 elements"},
        ReadCase{R"({"type":"hello","version":4294967296,"platform":"windows"})",
                 "error: invalid value: integer `4294967296`, expected u32"},
        ReadCase{R"({"type":"hello","version":-1,"platform":"windows"})",
                 "error: invalid value: integer `-1`, expected u32"},
        ReadCase{R"({"type":"hello","version":1.0,"platform":"windows"})",
                 "error: invalid type: floating point `1.0`, expected u32"},
        ReadCase{R"({"type":"hello","version":4294967295,"platform":"windows"})",
                 R"({"type":"hello","version":4294967295,"platform":"windows"})"},
        ReadCase{R"(["hello",1])",
                 "error: invalid length 1, expected struct variant ControlMessage::Hello with 2 "
                 "elements"},
        ReadCase{R"(["hello",1,"linux",null])",
                 "error: invalid length 3, expected 2 elements in sequence"},
        ReadCase{R"({"type":"ping","t":-1})", "error: invalid value: integer `-1`, expected u64"},
        ReadCase{R"({"type":"ping","t":"7"})", "error: invalid type: string \"7\", expected u64"},
        ReadCase{R"({"type":"stats","rtt_ms":12,"jitter_buffer_ms":0,"frames_dropped":0})",
                 R"({"type":"stats","rtt_ms":12,"jitter_buffer_ms":0,"frames_dropped":0})"},
        ReadCase{R"({"type":"stats","rtt_ms":1e2,"jitter_buffer_ms":-0.5,"frames_dropped":0})",
                 R"({"type":"stats","rtt_ms":100,"jitter_buffer_ms":-0.5,"frames_dropped":0})"},
        ReadCase{R"({"type":"stats","rtt_ms":null,"jitter_buffer_ms":0,"frames_dropped":0})",
                 "error: invalid type: null, expected f64"},
        ReadCase{R"({"type":"stats","rtt_ms":1,"jitter_buffer_ms":"0","frames_dropped":0})",
                 "error: invalid type: string \"0\", expected f64"},
        ReadCase{R"({"type":"stats","rtt_ms":1,"jitter_buffer_ms":0,"frames_dropped":1.5})",
                 "error: invalid type: floating point `1.5`, expected u32"},
        ReadCase{R"({"type":"recording_state","active":1})",
                 "error: invalid type: integer `1`, expected a boolean"},
        ReadCase{R"({"type":"recording_state","active":true,"paused":[1]})",
                 R"({"type":"recording_state","active":true})"},
        ReadCase{R"({"type":"auth_proof","proof":"YQ==","proof":"YQ=="})",
                 "error: duplicate field `proof`"},
        ReadCase{R"({"type":"auth_proof","Proof":"YQ=="})", "error: missing field `proof`"},
        ReadCase{R"({"type":"auth_challenge","challenge":"a"})", "error: missing field `salt`"},
        ReadCase{
            R"({"type":"permissions","perms":{"input":true,"clipboard":true,"file":false,"audio":false,"recording":false,"restart":false}})",
            "error: missing field `block_input`"},
        ReadCase{R"({"type":"permissions","perms":"all"})",
                 "error: invalid type: string \"all\", expected struct Permissions"},
        ReadCase{R"({"type":"close","reason":null})",
                 "error: invalid type: null, expected string or map"},
        ReadCase{R"(["close","handover"])", R"({"type":"close","reason":"handover"})"}));

INSTANTIATE_TEST_SUITE_P(
    InputKinds, ControlRead,
    ::testing::Values(
        ReadCase{R"({"type":"mouse_move","mode":"abs","x":-2147483648,"y":0})",
                 R"({"type":"mouse_move","mode":"abs","x":-2147483648,"y":0})"},
        ReadCase{R"({"type":"mouse_move","mode":"abs","x":2147483648,"y":0})",
                 "error: invalid value: integer `2147483648`, expected i32"},
        ReadCase{R"({"type":"mouse_move","mode":"abs","x":-2147483649,"y":0})",
                 "error: invalid value: integer `-2147483649`, expected i32"},
        ReadCase{R"({"type":"mouse_move","mode":"abs","x":1.0,"y":0})",
                 "error: invalid type: floating point `1.0`, expected i32"},
        ReadCase{R"({"type":"mouse_move","mode":"abs","x":"5","y":0})",
                 "error: invalid type: string \"5\", expected i32"},
        ReadCase{R"({"type":"mouse_move","x":1,"y":2})", "error: missing field `mode`"},
        ReadCase{R"({"type":"key","code":"KeyA","down":true})",
                 R"({"type":"key","code":"KeyA","down":true,"repeat":false})"},
        ReadCase{R"({"type":"key","code":"KeyA","down":true,"repeat":null})",
                 "error: invalid type: null, expected a boolean"},
        ReadCase{R"(["key","KeyA",true])",
                 R"({"type":"key","code":"KeyA","down":true,"repeat":false})"},
        ReadCase{R"(["key","KeyA"])",
                 "error: invalid length 1, expected struct variant ControlMessage::Key with 3 "
                 "elements"},
        ReadCase{R"(["text"])",
                 "error: invalid length 0, expected struct variant ControlMessage::Text with 1 "
                 "element"},
        ReadCase{R"({"type":"clipboard_text","text":"a","html":null})",
                 R"({"type":"clipboard_text","text":"a"})"},
        ReadCase{R"(["clipboard_text","a"])", R"({"type":"clipboard_text","text":"a"})"},
        ReadCase{R"(["clipboard_text"])",
                 "error: invalid length 0, expected struct variant ControlMessage::ClipboardText "
                 "with 2 elements"},
        ReadCase{R"({"type":"clipboard_text","html":"<b>a</b>"})", "error: missing field `text`"},
        ReadCase{R"({"type":"guard","active":false,"level":null})",
                 R"({"type":"guard","active":false})"},
        ReadCase{R"(["guard",true,"cover"])", R"({"type":"guard","active":true,"level":"cover"})"},
        ReadCase{R"({"type":"guard","active":true,"level":"blur","category":"casino"})",
                 R"({"type":"guard","active":true,"level":"blur","category":"casino"})"},
        ReadCase{R"(["guard",true,null,null,null])",
                 "error: invalid length 4, expected 3 elements in sequence"},
        ReadCase{
            R"({"type":"cursor_shape","hash":"h","width":0,"height":0,"hotspot_x":0,"hotspot_y":0})",
            "error: missing field `png`"},
        ReadCase{
            R"({"type":"cursor_shape","hash":"h","width":4294967295,"height":0,"hotspot_x":0,"hotspot_y":-1,"png":""})",
            "error: invalid value: integer `-1`, expected u32"},
        ReadCase{R"({"type":"cursor_pos","x":-1,"y":-1,"display":0,"visible":false})",
                 R"({"type":"cursor_pos","x":-1,"y":-1,"display":0,"visible":false})"},
        ReadCase{R"({"type":"wheel","dx":1,"dy":-2,"dz":3})", R"({"type":"wheel","dx":1,"dy":-2})"},
        ReadCase{R"({"type":"wheel","dx":1,"dy":-2,"dx":1})", "error: duplicate field `dx`"},
        ReadCase{R"({"type":"select_display","index":4294967295})",
                 R"({"type":"select_display","index":4294967295})"},
        ReadCase{R"({"type":"mouse_button","button":"middle","down":0})",
                 "error: invalid type: integer `0`, expected a boolean"},
        ReadCase{R"({"type":"text","text":"\"\\\u0001\u00e9"})",
                 "{\"type\":\"text\",\"text\":\"\\\"\\\\\\u0001\xC3\xA9\"}"}));

}  // namespace
}  // namespace velmora::protocol

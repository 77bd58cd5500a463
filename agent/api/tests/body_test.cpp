// Reading request bodies: the records' rules, the media type, the size limit and the plain-text
// refusals, as a table and over the real listener.
#include <gtest/gtest.h>

#include <variant>

#include "agent/api/bodies.hpp"
#include "agent/api/body_reader.hpp"
#include "agent/state/settings.hpp"
#include "api_fixture.hpp"

namespace velmora::api {
namespace {

using testing::HostUiFixture;

// Checks how a request body becomes a typed record or a refusal, first by calling the reader
// directly and then by sending requests through curl to a running host UI. The direct tables fix
// status, message and reported column for each input, and the values of accepted records. The wire
// tests add what needs a real request: the media type, the size limit and the reply's own content
// type. They read the effect back from the fixture's agent state, so the order of requests within
// a test matters.
constexpr std::string_view kParse = "Failed to parse the request body as JSON: ";
// Opens the message when the text is JSON but does not fit the record, which goes with 422; broken
// syntax has the other prefix and 400.
constexpr std::string_view kMap = "Failed to deserialize the JSON body into the target type: ";

// Flattens the result so that one table can hold records of different types: an accepted body
// becomes 200 with empty text, anything else the error's own status and text.
template <class T>
std::pair<unsigned, std::string> refusal(std::string_view text) {
  auto r = read_body<T>(text);
  if (r) return {200, ""};
  return {r.error().status, r.error().text};
}

// Columns count from 1 and mostly name the last character read. In {"collapsed": "true"} the
// string ends at column 20, and a missing field is reported at the closing brace, column 2 for {}.
// The integer 5 in watch_programs sits at column 31 but is reported at 32, the comma after it.
TEST(ReadBody, RefusalsNameTheFaultAndWhere) {
  // Several rows sit on integer edges: item_id takes 18446744073709551615, which is 2^64 - 1, but
  // not -1, 1.5 or 1e3, while otp_length already refuses 4294967296, which is 2^32.
  struct Case {
    std::pair<unsigned, std::string> got;
    unsigned status;
    std::string text;  // empty: not compared
  } cases[] = {
      {refusal<PinBody>(R"({"pinned": true})"), 200, ""},
      {refusal<PinBody>("{\"pinned\": true}\n\r\t "), 200, ""},
      {refusal<PinBody>(R"({"pinned": true} x)"), 400,
       std::string(kParse) + "trailing characters at line 1 column 18"},
      {refusal<PinBody>(""), 400,
       std::string(kParse) + "EOF while parsing a value at line 1 column 0"},
      {refusal<PinBody>(R"({"pinned": tru)"), 400, ""},
      {refusal<NoticeCollapsedBody>("{}"), 422,
       std::string(kMap) + "missing field `collapsed` at line 1 column 2"},
      {refusal<NoticeCollapsedBody>(R"({"Collapsed": true})"), 422,
       std::string(kMap) + "missing field `collapsed` at line 1 column 19"},
      {refusal<NoticeCollapsedBody>(R"({"collapsed": true, "collapsed": false})"), 422,
       std::string(kMap) + "duplicate field `collapsed` at line 1 column 38"},
      {refusal<NoticeCollapsedBody>(R"({"collapsed": "true"})"), 422,
       std::string(kMap) +
           "collapsed: invalid type: string \"true\", expected a boolean at line 1 column 20"},
      {refusal<NoticeCollapsedBody>(R"({"collapsed": 1})"), 422, ""},
      {refusal<NoticeCollapsedBody>(R"({"collapsed": null})"), 422, ""},
      {refusal<NoticeCollapsedBody>(R"({"collapsed": true, "extra": [1, {"a": null}]})"), 200, ""},
      {refusal<PinBody>(R"("x")"), 422,
       std::string(kMap) +
           "invalid type: string \"x\", expected struct PinBody at line 1 column 3"},
      {refusal<PinBody>("[true]"), 422,
       std::string(kMap) + "invalid type: sequence, expected struct PinBody at line 1 column 6"},
      {refusal<PinBody>("null"), 422, ""},
      {refusal<PinBody>("5"), 422, ""},
      {refusal<RegisterSelfBody>("{}"), 200, ""},
      {refusal<RevokeBody>("{}"), 200, ""},
      {refusal<ConnectionBody>(R"({"server_url": "x", "access_token": null})"), 422, ""},
      {refusal<LinkBody>(R"({"page": "storage", "item_id": -1})"), 422, ""},
      {refusal<LinkBody>(R"({"page": "storage", "item_id": 1.5})"), 422, ""},
      {refusal<LinkBody>(R"({"page": "storage", "item_id": 1e3})"), 422, ""},
      {refusal<LinkBody>(R"({"page": "storage", "item_id": 18446744073709551615})"), 200, ""},
      {refusal<OrgLoginBody>(R"({"username": "a"})"), 422,
       std::string(kMap) + "missing field `password` at line 1 column 17"},
      {refusal<OrgLoginBody>("{}"), 422,
       std::string(kMap) + "missing field `username` at line 1 column 2"},
      {refusal<state::Settings>(R"({"approval": "Both"})"), 422,
       std::string(kMap) + "approval: unknown variant `Both`, expected one of `password`, "
                           "`click`, `both` at line 1 column 19"},
      {refusal<state::Settings>(R"({"otp_length": 4294967296})"), 422, ""},
      {refusal<state::Settings>(R"({"otp_length": -1})"), 422, ""},
      {refusal<state::Settings>(R"({"default_permissions": {"input": true}})"), 422,
       std::string(kMap) + "default_permissions: missing field `clipboard` at line 1 column 39"},
      {refusal<state::Settings>(R"({"watch_programs": [{"label": 5, "process_name": "x"}]})"), 422,
       std::string(kMap) + "watch_programs[0].label: invalid type: integer `5`, expected a string "
                           "at line 1 column 32"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.first, c.status) << c.got.second;
    if (!c.text.empty()) {
      EXPECT_EQ(c.got.second, c.text);
    } else if (c.status == 422) {
      // Rows without a text still have their prefix checked, so a refusal with the right status
      // but from the wrong stage fails here.
      EXPECT_TRUE(c.got.second.starts_with(kMap)) << c.got.second;
    } else if (c.status == 400) {
      EXPECT_TRUE(c.got.second.starts_with(kParse)) << c.got.second;
    }
  }
}

TEST(ReadBody, ValuesAndDefaults) {
  auto settings = read_body<state::Settings>(R"({"keep_awake": false})");
  ASSERT_TRUE(settings);
  state::Settings expected;
  expected.keep_awake = false;
  EXPECT_EQ(*settings, expected);  // every other member is the new record's, not the live one

  // An absent access_token reads as empty text, whereas the refusal table shows that an explicit
  // null for it is a 422.
  auto conn = read_body<ConnectionBody>(R"({"server_url": " wss://x "})");
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->server_url, " wss://x ");  // the reader trims nothing
  EXPECT_EQ(conn->access_token, "");

  auto link = read_body<LinkBody>(R"({"page": "storage", "item_id": null})");
  ASSERT_TRUE(link);
  EXPECT_FALSE(link->item_id);

  // An absent body and a null body must both leave the optional empty, written here as -1, which
  // is no value_t number. Other values keep their JSON type, so a string is not parsed any
  // further.
  for (auto [text, kind] :
       {std::pair{R"({"method": "GET", "path": "/p"})", -1},
        {R"({"method": "GET", "path": "/p", "body": null})", -1},
        {R"({"method": "GET", "path": "/p", "body": "s"})", int(nlohmann::json::value_t::string)},
        {R"({"method": "GET", "path": "/p", "body": [1]})", int(nlohmann::json::value_t::array)}}) {
    auto call = read_body<OrgCallBody>(text);
    ASSERT_TRUE(call) << text;
    EXPECT_EQ(call->body ? int(call->body->type()) : -1, kind) << text;
  }

  // Nesting: the body's object is the first level; 127 levels are read, 128 are refused.
  auto nested = [](int arrays) {
    // The arrays open inside the outer object, so the depth is one more than the argument:
    // nested(126) has 127 levels and nested(127) has 128.
    return R"({"method": "GET", "path": "/p", "body": )" + std::string(arrays, '[') +
           std::string(arrays, ']') + "}";
  };
  EXPECT_TRUE(read_body<OrgCallBody>(nested(126)));
  auto deep = read_body<OrgCallBody>(nested(127));
  ASSERT_FALSE(deep);
  // Too much nesting counts as a syntax failure, so it gets 400 and the parse prefix even though
  // the brackets are balanced.
  EXPECT_EQ(deep.error().status, 400u);
  EXPECT_TRUE(deep.error().text.starts_with(std::string(kParse) + "recursion limit exceeded"))
      << deep.error().text;
}

// Besides application/json itself, a subtype ending in +json passes if something stands before the
// plus. Case and outer spaces do not matter, but a malformed parameter, such as a charset with no
// value or an unclosed quote, spoils the whole value.
TEST(JsonMediaType, Table) {
  struct Case {
    std::string value;
    bool json;
  } cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=\"utf-8\"", true},
      {"APPLICATION/JSON", true},
      {"application/vnd.api+json", true},
      {"application/problem+JSON; q=1", true},
      {"  application/json  ", true},
      {"text/plain", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/x-json", false},
      {"application/+json", false},
      {"application/json; charset", false},
      {"application/json; charset=\"utf-8", false},
      {"application/ json", false},
      {"application", false},
      {"", false},
      {"application/json\x7f", false},
      {"application/json\xc3\xa9", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_json_media_type(c.value), c.json) << c.value;
}

class BodyWireTest : public ::testing::Test {
 protected:
  HostUiFixture ui_;
  // Sends the body with the fixture's token, so the guard lets it through to the body reader. curl
  // takes a --data-binary value that starts with @ as a file name, so a body passed here must not
  // start with one.
  testing::HttpReply pin(std::vector<std::string> args, const std::string& body) {
    args.insert(args.end(), {"--data-binary", body});
    return ui_.curl("POST", "/api/notice/collapsed", std::move(args));
  }
};

TEST_F(BodyWireTest, MediaTypeLengthAndSyntaxOverTheWire) {
  const std::string body = R"({"collapsed": true})";
  // "Content-Type:" with nothing after it makes curl leave the header out; without that argument
  // curl would send its own form type. The first row therefore tests a missing header, the second
  // a wrong one.
  struct Case {
    std::vector<std::string> args;
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {{"-H", "Content-Type:"}, body, 415, std::string(kUnsupportedMediaText)},
      {{"-H", "Content-Type: text/plain"}, body, 415, std::string(kUnsupportedMediaText)},
      {{"-H", "Content-Type: application/json; charset=utf-8"}, body, 200, R"({"ok":true})"},
      {{"-H", "Content-Type: application/json"},
       "",
       400,
       std::string(kParse) + "EOF while parsing a value at line 1 column 0"},
      {{"-H", "Content-Type: application/json"}, body + " x", 400, ""},
      {{"-H", "Content-Type: application/json"}, body + "\n", 200, R"({"ok":true})"},
      {{"-H", "Content-Type: application/json"},
       "{}",
       422,
       std::string(kMap) + "missing field `collapsed` at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto r = pin(c.args, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (!c.text.empty()) {
      EXPECT_EQ(r.body, c.text);
    }
    // Refusals of the body are plain text, unlike the guard's JSON ones; a reply with no content
    // type fails this too.
    if (c.status != 200) {
      EXPECT_EQ(r.header("content-type"), kPlainText);
    }
  }
}

TEST_F(BodyWireTest, TwoMebibytesAreReadOneByteMoreIsRefused) {
  const std::string head = R"({"collapsed": true, "pad": ")";
  // The 2 stands for the closing quote and brace. The head is 28 bytes, so for a limit of 2097152
  // the padding is 2097122 and the sum is exactly the limit.
  std::string exact = head + std::string(kBodyLimit - head.size() - 2, 'a') + "\"}";
  ASSERT_EQ(exact.size(), kBodyLimit);
  // The body goes through a file because Linux does not accept a single program argument this
  // long. The file lies beside the web-page folder, not in it.
  auto file = ui_.web_dir().parent_path() / "big.json";
  std::string over = exact;  // one byte more, and it would switch the flag back
  // Only the first "true" is replaced, which is the value of collapsed; "false" is one letter
  // longer, and that is the one byte over the limit.
  over.replace(over.find("true"), 4, "false");
  for (auto [text, status] : {std::pair{exact, 200}, {over, 413}}) {
    testing::write_file(file, text);
    // With a Content-Length the size is known before the body arrives; a chunked body announces
    // none, so the limit has to hold while the bytes are being read. Both ways must give the same
    // answer.
    for (bool chunked : {false, true}) {
      std::vector<std::string> args{"-H", "Content-Type: application/json", "--data-binary",
                                    "@" + file.string()};
      if (chunked) args.insert(args.end(), {"-H", "Transfer-Encoding: chunked"});
      auto r = ui_.curl("POST", "/api/notice/collapsed", args);
      EXPECT_EQ(r.status, status) << "chunked " << chunked;
      if (status == 413) {
        EXPECT_EQ(r.body, kBodyTooLargeText);
      }
    }
  }
  // The accepted bodies set the flag and the larger ones, sent after them, carry false. Still
  // being true shows that no refused body was acted on; with the order reversed this would prove
  // nothing.
  EXPECT_TRUE(ui_.state().notice_collapsed());
}

}  // namespace
}  // namespace velmora::api

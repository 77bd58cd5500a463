// The codec's reading and writing rules, shown once on a small set of declarations.
#include "protocol/json.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "protocol/session.hpp"

namespace velmora::protocol {
namespace {

// Holds one required list and two optional strings whose absence is written differently: username
// becomes null, credential is left out.
struct Server {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
};

enum class Mode { Abs, Rel };

namespace t {
// Has a field for each reading rule under test: 32-bit, 8-bit and signed 64-bit integers for the
// width limits, a double, an enum, nested records, and the last two for fields that may be
// missing.
struct Job {
  std::string id;
  Mode mode{};
  std::uint32_t baud = 0;
  std::uint8_t prefix = 0;
  std::int64_t at = 0;
  double ratio = 0;
  std::vector<Server> servers;
  std::optional<std::string> note;
  bool truncated = false;
};
// Has no fields, so its object form accepts and drops any other members, while its array form may
// hold the tag alone.
struct Pong {};
}  // namespace t

// The tagged union under test. Its JSON form carries the tag next to the fields of the chosen
// alternative, not around them.
struct Msg {
  using Job = t::Job;
  using Pong = t::Pong;
  std::variant<Job, Pong> value;
};

// Both fields may be missing, so a refusal of this record comes from an unknown key or a surplus
// element and not from a gap.
struct Strict {
  std::optional<std::uint32_t> a;
  std::optional<std::string> b;
};

}  // namespace
}  // namespace velmora::protocol

namespace velmora::protocol::json {
// The schemas must be specialised in the json namespace and stand before the first read or write
// of these types, because a template used earlier would be instantiated without them. That is why
// the test namespace is closed and opened again around this block.
template <>
struct RecordSchema<Server> {
  static constexpr std::string_view name = "Server";
  // Lets the array form end before the optional fields: `[["stun:x"],"u"]` reads with no
  // credential. It does not excuse the required urls, so `[]` is still refused with length 0.
  static constexpr bool optional_tail = true;
  // This order is both the order of writing and the meaning of each position in the array form, so
  // moving a line changes the format.
  static constexpr auto fields = std::tuple{
      field<&Server::urls>("urls"),
      field<&Server::username>("username", Presence::Optional),
      field<&Server::credential>("credential", Presence::Optional, Emit::UnlessEmpty),
  };
};
template <>
struct EnumSchema<Mode> {
  // The names follow the order of the enumerators. Reading matches them exactly, so `Abs` is an
  // unknown variant.
  static constexpr std::array<std::string_view, 2> names{"abs", "rel"};
};
template <>
struct RecordSchema<t::Job> {
  static constexpr std::string_view name = "Job";
  // Nine fields, the count that the length errors quote. A missing note reads as absent and is
  // written as null; a missing truncated becomes false and is written only when true. The array
  // form may also stop before truncated, as the accepted case with eight values after the tag
  // shows.
  static constexpr auto fields = std::tuple{
      field<&t::Job::id>("id"),
      field<&t::Job::mode>("mode"),
      field<&t::Job::baud>("baud"),
      field<&t::Job::prefix>("prefix"),
      field<&t::Job::at>("at"),
      field<&t::Job::ratio>("ratio"),
      field<&t::Job::servers>("servers"),
      field<&t::Job::note>("note", Presence::Optional),
      field<&t::Job::truncated>("truncated", Presence::Default, Emit::UnlessEmpty),
  };
};
template <>
struct RecordSchema<t::Pong> {
  static constexpr std::string_view name = "Pong";
  static constexpr std::tuple<> fields{};
};
template <>
struct UnionSchema<Msg> {
  static constexpr std::string_view name = "Msg";
  // Only the key is given here. The tags `job` and `pong` have to come from the alternatives
  // themselves, and the errors list them in the variant's order.
  static constexpr std::string_view tag_key = "type";
};
template <>
struct RecordSchema<Strict> {
  static constexpr std::string_view name = "Strict";
  // Turns a key outside the list into an error where the other records here skip it. The array
  // form needs no such switch: surplus elements are refused for Job too.
  static constexpr bool deny_unknown = true;
  static constexpr bool optional_tail = true;
  static constexpr auto fields = std::tuple{
      field<&Strict::a>("a", Presence::Optional),
      field<&Strict::b>("b", Presence::Optional),
  };
};
}  // namespace velmora::protocol::json

namespace velmora::protocol {
namespace {

// A complete job without the two fields that may be missing. Its length matters: 93 characters
// come before the closing brace, and columns expected for texts built by job_with count from
// there.
constexpr const char* kJob =
    R"({"type":"job","id":"r1","mode":"abs","baud":9600,"prefix":24,"at":-5,"ratio":0.5,"servers":[]})";

// Builds arrays inside one another: nested(2) is `[[1]]`. The message object is one level itself,
// so nested(126) reaches the 127 allowed and nested(127) goes one over. That error is at column
// 146 because 19 characters precede the brackets and the 127th bracket is the one refused.
std::string nested(int depth, std::string_view inner = "1") {
  std::string s(static_cast<std::size_t>(depth), '[');
  s += inner;
  s.append(static_cast<std::size_t>(depth), ']');
  return s;
}

// One input and one expected string for both outcomes; a refusal is marked by the `error: ` prefix
// that the test body adds.
struct ReadCase {
  std::string text;
  std::string want;  // the written form when read, or the error text
};

class MsgRead : public ::testing::TestWithParam<ReadCase> {};

// Reads the text and writes the result again, so an accepted case also shows what was dropped,
// filled in or reordered. A fault made alike in reading and writing would cancel out here; the
// exact error texts and columns have no such second step.
TEST_P(MsgRead, ReadsOrFailsWithText) {
  const ReadCase& c = GetParam();
  auto r = json::read<Msg>(c.text);
  std::string got = r ? json::to_string(*r) : "error: " + r.error().what();
  EXPECT_EQ(got, c.want) << c.text;
}

// Reopens kJob by taking off its brace and appends the members after the existing ones, so a
// repeated `id` is the second of the two. The members must not be empty, or the added comma would
// be a trailing one.
std::string job_with(std::string_view members) {
  std::string s = kJob;
  s.pop_back();
  s += ',';
  s += members;
  s += '}';
  return s;
}

// What kJob becomes after reading and writing: the same members plus `"note":null`. The missing
// truncated stays out because it is false.
constexpr const char* kJobOut =
    R"({"type":"job","id":"r1","mode":"abs","baud":9600,"prefix":24,"at":-5,"ratio":0.5,"servers":[],"note":null})";

// Columns count from 1 and mostly give the last character consumed. A number ends only when the
// next character is seen, so its errors lie one further: in `{"type":1}` the 1 is at column 9 and
// the error at 10, while `"Pong"` ends at 14 and is reported there. Lengths in array form leave
// out the tag, so `["pong",1]` has length 1. Cases are named by their position, so one put in the
// middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Rules, MsgRead,
    ::testing::Values(
        // Unit variants, in object and array form.
        ReadCase{R"({"type":"pong","x":[1,{"y":null}],"x":2})", R"({"type":"pong"})"},
        ReadCase{R"(["pong"])", R"({"type":"pong"})"},
        ReadCase{R"(["pong",1])",
                 "error: invalid length 1, expected 0 elements in sequence at line 1 column 10"},
        // The tag anywhere; escapes resolved before comparing keys and tags.
        ReadCase{
            R"({"id":"r1","mode":"abs","baud":9600,"prefix":24,"at":-5,"ratio":0.5,"servers":[],"type":"job"})",
            kJobOut},
        ReadCase{R"({"t\u0079pe":"p\u006fng"})", R"({"type":"pong"})"},
        // Tag errors, reported before what follows the tag is looked at.
        ReadCase{R"({"type":"Pong"})",
                 "error: unknown variant `Pong`, expected `job` or `pong` at line 1 column 14"},
        ReadCase{R"({"type":"pong ","x":})",
                 "error: unknown variant `pong `, expected `job` or `pong` at line 1 column 15"},
        ReadCase{
            R"({"type":1})",
            "error: invalid type: integer `1`, expected variant identifier at line 1 column 10"},
        ReadCase{R"({"type":{"a":"b"},"x":})",
                 "error: invalid type: map, expected variant identifier at line 1 column 9"},
        ReadCase{R"({"type":"pong","type":"pong","t":1})",
                 "error: duplicate field `type` at line 1 column 21"},
        ReadCase{R"({"TYPE":"pong"})", "error: missing field `type` at line 1 column 15"},
        ReadCase{"[]", "error: missing field `type` at line 1 column 2"},
        ReadCase{R"("job")",
                 "error: invalid type: string \"job\", expected internally tagged enum Msg at line "
                 "1 column 5"},
        ReadCase{
            "null",
            "error: invalid type: null, expected internally tagged enum Msg at line 1 column 4"},
        // Fields: missing, duplicate, no conversion, widths.
        ReadCase{R"({"type":"job","id":"r1"})", "error: missing field `mode` at line 1 column 24"},
        ReadCase{job_with(R"("id":"r2")"), "error: duplicate field `id` at line 1 column 103"},
        ReadCase{job_with(R"("extra":[1,2],"extra":{})"), kJobOut},
        ReadCase{job_with(R"("note":null,"truncated":true)"),
                 std::string(kJobOut).substr(0, std::string(kJobOut).size() - 1) +
                     R"(,"truncated":true})"},
        ReadCase{R"({"type":"job","id":5})",
                 "error: invalid type: integer `5`, expected a string at line 1 column 21"},
        ReadCase{R"({"type":"job","id":"a","mode":"Abs"})",
                 "error: unknown variant `Abs`, expected `abs` or `rel` at line 1 column 35"},
        ReadCase{R"({"type":"job","id":"a","mode":{"rel":{}},"baud":"9600"})",
                 "error: invalid type: string \"9600\", expected u32 at line 1 column 54"},
        ReadCase{R"({"type":"job","id":"a","mode":{"rel":null,"abs":null}})",
                 "error: invalid value: map, expected map with a single key at line 1 column 53"},
        ReadCase{R"({"type":"job","id":"a","mode":{"rel":1}})",
                 "error: invalid type: integer `1`, expected unit variant at line 1 column 39"},
        ReadCase{R"({"type":"job","id":"a","mode":1})",
                 "error: invalid type: integer `1`, expected string or map at line 1 column 32"},
        ReadCase{R"({"type":"job","id":"a","mode":"rel","baud":9600.0})",
                 "error: invalid type: floating point `9600.0`, expected u32 at line 1 column 50"},
        ReadCase{R"({"type":"job","id":"a","mode":"rel","baud":1e3})",
                 "error: invalid type: floating point `1000.0`, expected u32 at line 1 column 47"},
        ReadCase{R"({"type":"job","id":"a","mode":"rel","baud":-1})",
                 "error: invalid value: integer `-1`, expected u32 at line 1 column 46"},
        ReadCase{R"({"type":"job","id":"a","mode":"rel","baud":4294967296})",
                 "error: invalid value: integer `4294967296`, expected u32 at line 1 column 54"},
        ReadCase{R"({"type":"job","id":"a","mode":"rel","baud":4294967295,"prefix":256})",
                 "error: invalid value: integer `256`, expected u8 at line 1 column 67"},
        ReadCase{
            R"({"type":"job","id":"a","mode":"rel","baud":0,"prefix":0,"at":9223372036854775808})",
            "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column "
            "81"},
        ReadCase{R"({"type":"job","id":"a","mode":"rel","baud":0,"prefix":0,"at":0,"ratio":true})",
                 "error: invalid type: boolean `true`, expected f64 at line 1 column 75"},
        ReadCase{
            R"({"type":"job","id":"a","mode":"rel","baud":0,"prefix":0,"at":0,"ratio":1,"servers":null})",
            "error: invalid type: null, expected a sequence at line 1 column 87"},
        ReadCase{
            R"({"type":"job","id":"a","mode":"rel","baud":0,"prefix":0,"at":0,"ratio":1,"servers":["stun:x"]})",
            "error: invalid type: string \"stun:x\", expected struct Server at line 1 column 92"},
        ReadCase{
            R"({"type":"job","id":"a","mode":"rel","baud":0,"prefix":0,"at":0,"ratio":1,"servers":[[]]})",
            "error: invalid length 0, expected struct Server with 3 elements at line 1 column 86"},
        ReadCase{
            R"({"type":"job","id":"a","mode":"rel","baud":0,"prefix":0,"at":0,"ratio":1,"servers":[{"urls":"stun:x"}]})",
            "error: invalid type: string \"stun:x\", expected a sequence at line 1 column 100"},
        // Array form: optional and defaulted fields, lengths.
        ReadCase{
            R"(["job","r1","abs",9600,24,-5,0.5,[[["stun:x"],"u"]],null])",
            R"({"type":"job","id":"r1","mode":"abs","baud":9600,"prefix":24,"at":-5,"ratio":0.5,"servers":[{"urls":["stun:x"],"username":"u"}],"note":null})"},
        ReadCase{R"(["job","r1","abs",9600])",
                 "error: invalid length 3, expected struct variant Msg::Job with 9 elements at "
                 "line 1 column 23"},
        ReadCase{R"(["job","r1","abs",9600,24,-5,0.5,[],null,false,1])",
                 "error: invalid length 10, expected 9 elements in sequence at line 1 column 49"},
        // Syntax.
        ReadCase{"", "error: EOF while parsing a value at line 1 column 0"},
        ReadCase{" \t\r\n{\"type\":\"pong\"} \n\t\r", R"({"type":"pong"})"},
        ReadCase{"\xEF\xBB\xBF{\"type\":\"pong\"}", "error: expected value at line 1 column 1"},
        ReadCase{R"({"type":"pong"}x)", "error: trailing characters at line 1 column 16"},
        ReadCase{R"({"type":"pong"}{})", "error: trailing characters at line 1 column 16"},
        ReadCase{R"({"type":"pong")", "error: EOF while parsing an object at line 1 column 14"},
        ReadCase{R"({"type":"pong",})", "error: trailing comma at line 1 column 16"},
        ReadCase{R"({"type":"pong","x":[1,]})", "error: trailing comma at line 1 column 23"},
        ReadCase{R"({"type":"pong","x":1e999})", "error: number out of range at line 1 column 24"},
        ReadCase{R"({"type":"pong","x" 1})", "error: expected `:` at line 1 column 20"},
        ReadCase{R"({"type":"pong","x":tru})", "error: expected ident at line 1 column 23"},
        ReadCase{R"({"type":"pong",1:2})", "error: key must be a string at line 1 column 16"},
        ReadCase{"{\"type\":\"pong\",\n\"x\":\"a\x01\"}",
                 "error: control character (\\u0000-\\u001F) found while parsing a string at line "
                 "2 column 7"},
        // Nesting: 127 levels with the message itself, in an ignored member.
        ReadCase{R"({"type":"pong","x":)" + nested(126) + "}", R"({"type":"pong"})"},
        ReadCase{R"({"type":"pong","x":)" + nested(127) + "}",
                 "error: recursion limit exceeded at line 1 column 146"}));

// `[]` is accepted because every field is optional, and `[1]` fills a alone. For the unknown key
// the error is at column 15, the end of its null, so the value has been passed over before the key
// is refused.
TEST(JsonRead, PolicyLikeRecordRefusesUnknownKeys) {
  EXPECT_TRUE(json::read<Strict>("{}"));
  EXPECT_TRUE(json::read<Strict>("[]"));
  EXPECT_TRUE(json::read<Strict>(R"([1])"));
  EXPECT_EQ(json::read<Strict>(R"({"a":1,"c":null})").error().what(),
            "unknown field `c`, expected `a` or `b` at line 1 column 15");
  EXPECT_EQ(json::read<Strict>(R"([1,"x",3])").error().what(),
            "invalid length 3, expected 2 elements in sequence at line 1 column 9");
}

// Nodes are stored in the order of the text, each parent before its children, and keys have no
// node of their own: the ten values give ten paths. The root at index 0 has an empty path, members
// are joined by dots and elements are numbered from 0.
TEST(JsonRead, PathOfANodeNamesMembersAndPositions) {
  json::Document doc;
  ASSERT_TRUE(json::parse(R"({"a": 1, "list": [{"x": true}, {"y": [0, {"z": null}]}]})", doc));
  std::vector<std::string> paths;
  for (std::uint32_t i = 0; i < doc.nodes.size(); ++i)
    paths.push_back(json::path_of(doc, i));
  EXPECT_EQ(paths, (std::vector<std::string>{"", "a", "list", "list[0]", "list[0].x", "list[1]",
                                             "list[1].y", "list[1].y[0]", "list[1].y[1]",
                                             "list[1].y[1].z"}));
}

// Quotes, backslashes and control characters are escaped, the latter by short form where JSON has
// one and otherwise as four lowercase hex digits. The slash and the UTF-8 bytes C3 A9 pass through
// unchanged.
TEST(JsonWrite, EscapesAsTheProgramWritesThem) {
  std::string out;
  json::write_string(out, "q\" b\\ \x01 \x1f \b\t\n\f\r / \xC3\xA9");
  // The expected text is in three pieces because a raw string would keep `\xC3\xA9` as typed
  // characters and not turn it into two bytes.
  EXPECT_EQ(out, R"("q\" b\\ \u0001 \u001f \b\t\n\f\r / )"
                 "\xC3\xA9"
                 R"(")");
  // The same kinds of characters inside a record, to show that the reader undoes what the writer
  // escaped.
  DisplayInfo d{3, "a\"\x01\xC3\xA9", 1, 2, true};
  auto back = json::read<DisplayInfo>(json::to_string(d));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);
}

TEST(JsonWrite, NumbersReadBackTheSame) {
  // The comparison is exact, so the writer must give enough digits to find the same double again:
  // 1.0 / 3 has no short decimal form, and 5e-324 is the smallest positive double.
  for (double d : {0.1, 1.0 / 3, 1e300, -2.5e-300, 123456789.0, 5e-324, 0.0}) {
    std::string out;
    json::Writer(out).number(d);
    auto back = json::read<double>(out);
    ASSERT_TRUE(back) << out;
    EXPECT_EQ(*back, d) << out;
  }
  // Negative zero needs its own check because -0.0 == 0.0 holds, so the loop above would not
  // notice a lost sign; signbit does.
  std::string neg_zero;
  json::Writer(neg_zero).number(-0.0);
  EXPECT_EQ(neg_zero, "-0.0");
  auto back = json::read<double>(neg_zero);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == 0 && std::signbit(*back));
  // JSON has no notation for NaN or the infinities, so the writer puts null and the text stays
  // valid JSON.
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    std::string out;
    json::Writer(out).number(d);
    EXPECT_EQ(out, "null");
  }
}

// A general value has its keys in byte order, which puts capitals first: B, a, aa, b. Pretty
// printing indents by two spaces and keeps empty objects and arrays on one line.
TEST(JsonWrite, GeneralValuesSortKeysAndPrettyPrints) {
  auto j = nlohmann::json::parse(R"({"b":1,"a":[true,null,"x"],"B":{},"aa":[]})");
  EXPECT_EQ(json::to_string(j), R"({"B":{},"a":[true,null,"x"],"aa":[],"b":1})");
  EXPECT_EQ(json::to_pretty(j),
            "{\n  \"B\": {},\n  \"a\": [\n    true,\n    null,\n    \"x\"\n  ],\n  \"aa\": [],\n  "
            "\"b\": 1\n}");
  // A record keeps the order of its schema and is not sorted. Both strings are absent here, yet
  // only username appears, as null.
  Server s{{"stun:a"}, std::nullopt, std::nullopt};
  EXPECT_EQ(json::to_string(s), R"({"urls":["stun:a"],"username":null})");
}

TEST(Permissions, RecordRules) {
  Permissions p{.input = true, .clipboard = true};
  EXPECT_EQ(
      json::to_string(p),
      R"({"input":true,"clipboard":true,"file":false,"audio":false,"recording":false,"restart":false,"block_input":false})");
  // Every member is in reverse order with an unknown `guard` in front, and the result must still
  // equal p: names decide, not positions, and this record skips unknown keys.
  auto rev = json::read<Permissions>(
      R"({"guard":true,"block_input":false,"restart":false,"recording":false,"audio":false,"file":false,"clipboard":true,"input":true})");
  ASSERT_TRUE(rev);
  EXPECT_EQ(*rev, p);
  // In array form position decides, so the first true is input. All seven values are needed: six
  // are refused, although the missing one could have been taken as false.
  auto arr = json::read<Permissions>("[true,false,false,false,false,false,false]");
  ASSERT_TRUE(arr);
  EXPECT_EQ(*arr, Permissions{.input = true});
  EXPECT_EQ(json::read<Permissions>("[true,false,false,false,false,false]").error().what(),
            "invalid length 6, expected struct Permissions with 7 elements at line 1 column 36");
  EXPECT_EQ(json::read<Permissions>(R"({"input":1})").error().what(),
            "invalid type: integer `1`, expected a boolean at line 1 column 11");
  EXPECT_EQ(
      json::read<Permissions>(
          R"({"input":true,"clipboard":true,"file":false,"audio":false,"recording":false,"restart":false})")
          .error()
          .what(),
      "missing field `block_input` at line 1 column 92");
  // Lists and plain records can be read at the top level too, with the same error texts and
  // columns as inside a message.
  EXPECT_EQ(json::read<std::vector<DisplayInfo>>("null").error().what(),
            "invalid type: null, expected a sequence at line 1 column 4");
  // The other fields are missing as well, but the repeated index is what gets reported. Its value
  // 2 is at column 20, and being a number it puts the error at 21.
  EXPECT_EQ(json::read<DisplayInfo>(R"({"index":1,"index":2})").error().what(),
            "duplicate field `index` at line 1 column 21");
}

}  // namespace
}  // namespace velmora::protocol

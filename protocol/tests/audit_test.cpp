// Audit events: the line reader's rules and error texts, the written form, and the queue file.
#include "protocol/audit.hpp"

#include <gtest/gtest.h>

namespace velmora::protocol {
namespace {

struct LineCase {
  std::string text;
  std::string want;  // the written form when read, or the error text
};

class AuditLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(AuditLine, ReadsOrFailsWithText) {
  const LineCase& c = GetParam();
  auto r = read_audit_event(c.text);
  std::string got;
  if (r)
    write_audit_event(got, *r);
  else
    got = "error: " + r.error().what();
  EXPECT_EQ(got, c.want) << c.text;
}

constexpr const char* kLine =
    R"({"nonce":"00112233445566778899aabbccddeeff","kind":"auth_ok","at":1766350000,"detail":{"method":"password","session":"s1"}})";

INSTANTIATE_TEST_SUITE_P(
    Rules, AuditLine,
    ::testing::Values(
        LineCase{kLine, kLine},
        // Any key order; unknown keys skipped; detail's keys sorted on writing.
        LineCase{
            R"({"detail":{"session":"s1","method":"password"},"at":1766350000,"x":{"y":[1]},"kind":"auth_ok","nonce":"00112233445566778899aabbccddeeff"})",
            kLine},
        LineCase{
            R"({"nonce":"n\u0031","kind":"sas","at":0,"detail":{"session":"s","reason":null,"ok":true}})",
            R"({"nonce":"n1","kind":"sas","at":0,"detail":{"ok":true,"reason":null,"session":"s"}})"},
        LineCase{R"({"nonce":"n","kind":"k","at":18446744073709551615,"detail":null})",
                 R"({"nonce":"n","kind":"k","at":18446744073709551615,"detail":null})"},
        LineCase{R"({"nonce":"n","kind":"k","at":1,"detail":[1,-2,0.5,"x",{"b":{},"a":[]}]})",
                 R"({"nonce":"n","kind":"k","at":1,"detail":[1,-2,0.5,"x",{"a":[],"b":{}}]})"},
        // Missing keys, in field order.
        LineCase{R"({"nonce":"n","kind":"k","detail":{}})",
                 "error: missing field `at` at line 1 column 36"},
        LineCase{R"({"nonce":"n","kind":"k","at":1})",
                 "error: missing field `detail` at line 1 column 31"},
        LineCase{R"({"at":1,"detail":{}})", "error: missing field `nonce` at line 1 column 20"},
        LineCase{R"({"nonce":"n","at":1})", "error: missing field `kind` at line 1 column 20"},
        // Field values.
        LineCase{R"({"nonce":"n","kind":"k","at":-1,"detail":{}})",
                 "error: invalid value: integer `-1`, expected u64 at line 1 column 32"},
        LineCase{R"({"nonce":"n","kind":"k","at":1.5,"detail":{}})",
                 "error: invalid type: floating point `1.5`, expected u64 at line 1 column 33"},
        LineCase{R"({"nonce":"n","kind":"k","at":"1","detail":{}})",
                 "error: invalid type: string \"1\", expected u64 at line 1 column 32"},
        LineCase{R"({"nonce":1,"kind":"k","at":1,"detail":{}})",
                 "error: invalid type: integer `1`, expected a string at line 1 column 11"},
        LineCase{R"({"nonce":"n","nonce":"m","kind":"k","at":1,"detail":{}})",
                 "error: duplicate field `nonce` at line 1 column 24"},
        LineCase{R"({"nonce":"n","kind":"k","at":1,"detail":null,"detail":{}})",
                 "error: duplicate field `detail` at line 1 column 56"},
        // Surroundings.
        LineCase{std::string(kLine) + "  \r", kLine},
        LineCase{std::string(kLine) + R"({"nonce":"n"})",
                 "error: trailing characters at line 1 column 124"},
        LineCase{"", "error: EOF while parsing a value at line 1 column 0"},
        LineCase{
            R"("event")",
            "error: invalid type: string \"event\", expected struct AuditEvent at line 1 column 7"},
        // Array form.
        LineCase{R"(["n","k",5,{"b":1,"a":2}])",
                 R"({"nonce":"n","kind":"k","at":5,"detail":{"a":2,"b":1}})"},
        LineCase{R"(["n","k",5])",
                 "error: invalid length 3, expected struct AuditEvent with 4 elements at line 1 "
                 "column 11"},
        LineCase{R"(["n","k",5,null,1])",
                 "error: invalid length 5, expected 4 elements in sequence at line 1 column 18"}));

AuditEvent event(std::string nonce, std::string kind, std::uint64_t at, std::string_view detail) {
  return AuditEvent{std::move(nonce), std::move(kind), at, nlohmann::json::parse(detail)};
}

TEST(AuditEvent, WritesDetailKeysInByteOrder) {
  AuditEvent e = event("ab", "file_fetch", 7,
                       R"({"session":"s","size":18446744073709551615,"path":"C:\\a\"b","job":3})");
  std::string out;
  write_audit_line(out, e);
  EXPECT_EQ(
      out,
      R"({"nonce":"ab","kind":"file_fetch","at":7,"detail":{"job":3,"path":"C:\\a\"b","session":"s","size":18446744073709551615}})"
      "\n");
  auto back = read_audit_event(out);
  ASSERT_TRUE(back) << back.error().what();
  EXPECT_EQ(*back, e);
}

TEST(AuditQueueText, ReadsGoodLinesAndReportsBadOnes) {
  std::string text = std::string(kLine) + "\r\n" +  //
                     "\n" +                         //
                     " \t \r\n" +                   //
                     R"({"nonce":"x","kind":"k","at":-1,"detail":{}})" + "\n" +
                     R"({"nonce":"y","kind":"close","at":2,"detail":{"ok":true,"session":"s2"}})";
  AuditQueueText q = read_audit_queue(text);
  ASSERT_EQ(q.events.size(), 2u);
  EXPECT_EQ(q.events[0].nonce, "00112233445566778899aabbccddeeff");
  EXPECT_EQ(q.events[1], event("y", "close", 2, R"({"ok":true,"session":"s2"})"));
  ASSERT_EQ(q.skipped.size(), 1u);
  EXPECT_EQ(q.skipped[0].what(), "invalid value: integer `-1`, expected u64 at line 1 column 32");
  EXPECT_TRUE(read_audit_queue("").events.empty());
  EXPECT_TRUE(read_audit_queue("\n\r\n").skipped.empty());
}

TEST(AuditQueueText, RewriteKeepsTheUnacknowledgedEventsInOrder) {
  std::vector<AuditEvent> pending{
      event("a1", "conn_new", 1,
            R"({"session":"s","source":"1.2.3.4","user":null,"viewer_name":"k"})"),
      event("a2", "auth_ok", 2, R"({"session":"s","method":"host"})"),
      event("a3", "alarm", 3, R"({"source":"5.6.7.8","reason":"busy"})"),
  };
  std::erase_if(pending, [](const AuditEvent& e) { return e.nonce == "a2"; });
  std::string file = write_audit_queue(pending);
  EXPECT_EQ(
      file,
      R"({"nonce":"a1","kind":"conn_new","at":1,"detail":{"session":"s","source":"1.2.3.4","user":null,"viewer_name":"k"}})"
      "\n"
      R"({"nonce":"a3","kind":"alarm","at":3,"detail":{"reason":"busy","source":"5.6.7.8"}})"
      "\n");
  AuditQueueText back = read_audit_queue(file);
  EXPECT_EQ(back.events, pending);
  EXPECT_TRUE(back.skipped.empty());
  EXPECT_EQ(write_audit_queue({}), "");
}

}  // namespace
}  // namespace velmora::protocol

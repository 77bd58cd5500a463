/*
 * Pins the JSON text of crash reports and run markers and the rules for reading it back. The
 * writers are compared byte for byte, and their output goes through the parsers again and must
 * give an equal value. Tables of small variations then show which deviations a parser tolerates
 * and which make it refuse the whole text.
 */
#include <gtest/gtest.h>

#include "agent/telemetry/crash_format.hpp"

namespace velmora::telemetry::crash {
namespace {

// The message holds a quote, a backslash and a line feed to exercise escaping, and the recent line
// a letter outside ASCII, which is written as plain UTF-8 and not as an escape. The run part stays
// unset.
Report sample() {
  Report r;
  r.kind = "panic";
  r.component = "velmora-host";
  r.version = "0.2.4";
  r.os = "linux";
  r.os_version = "6.1.0";
  r.arch = "x86_64";
  r.thread = "worker";
  r.message = "bad \"quote\" \\ and\nline";
  r.location = "agent/x.cpp:12";
  r.frames = {"f @ agent/x.cpp:12", "g"};
  r.recent = {"agent: é"};
  r.at = 1766350000;
  r.fingerprint = "0123456789abcdef";
  return r;
}

TEST(ReportFile, WrittenByteExactAndReadBack) {
  Report r = sample();
  const std::string file = write_report_json(r);
  // Members come in declared order, and an unset run is left out altogether instead of being
  // written as null.
  EXPECT_EQ(file, R"({"kind":"panic","component":"velmora-host","version":"0.2.4","os":"linux",)"
                  R"("os_version":"6.1.0","arch":"x86_64","thread":"worker",)"
                  R"("message":"bad \"quote\" \\ and\nline","location":"agent/x.cpp:12",)"
                  R"("frames":["f @ agent/x.cpp:12","g"],"recent":["agent: é"],"at":1766350000,)"
                  R"("fingerprint":"0123456789abcdef"})");
  EXPECT_EQ(parse_report(file).value(), r);

  r.kind = "unclean_exit";
  r.run = RunInfo{4242, 10, 20};
  const std::string with_run = write_report_json(r);
  EXPECT_TRUE(with_run.ends_with(R"("run":{"pid":4242,"started_at":10,"alive_at":20}})"))
      << with_run;
  EXPECT_EQ(parse_report(with_run).value(), r);
  // The value form lists its members in byte order.
  const auto value = write_report_value(r).dump();
  EXPECT_TRUE(value.starts_with(R"({"arch":"x86_64","at":1766350000,"component")")) << value;
  EXPECT_TRUE(value.ends_with(R"("thread":"worker","version":"0.2.4"})")) << value;
  EXPECT_NE(value.find(R"("run":{"alive_at":20,"pid":4242,"started_at":10})"), std::string::npos);
}

TEST(ReportFile, ReadingRules) {
  // Holds just the members a report cannot do without, so that each object built from it differs
  // from a readable one by what is added.
  const std::string base =
      R"("kind":"js","component":"c","version":"v","os":"linux","arch":"x86_64","at":1,"fingerprint":"f")";
  struct Case {
    std::string text;
    bool readable;
  };
  // Unknown members and trailing white space are accepted, other trailing text is not. The pid
  // 4294967296 is one above the largest unsigned 32-bit number and is refused, not wrapped to 0.
  // Times must be whole, not negative and not quoted. The array form lists 13 values in declared
  // order without the run, and its two lists must be real arrays, not strings that contain "[]".
  const Case cases[] = {
      {"{" + base + "}", true},  // message, frames and os_version missing: empty
      {"{" + base + R"(,"extra":[1,{"x":null}]})", true},
      {"{" + base + R"(,"run":null})", true},
      {"{" + base + "}\r\n\t ", true},
      {"{" + base + "}x", false},
      {"{" + base + R"(,"kind":"js"})", false},                     // given twice
      {"{" + base + R"(,"run":{"pid":1,"started_at":2}})", false},  // no alive_at
      {"{" + base + R"(,"run":{"pid":4294967296,"started_at":2,"alive_at":3}})", false},
      {R"({"kind":"js","component":"c","version":"v","os":"linux","arch":"x86_64","at":-1,"fingerprint":"f"})",
       false},
      {R"({"kind":"js","component":"c","version":"v","os":"linux","arch":"x86_64","at":"1","fingerprint":"f"})",
       false},
      {R"({"kind":"js","component":"c","version":"v","os":"linux","arch":"x86_64","at":1.5,"fingerprint":"f"})",
       false},
      {R"({"kind":"js","component":"c","version":"v","os":"linux","arch":"x86_64","at":1})", false},
      {R"({"kind":"js","component":"c","version":"v","os":"linux","arch":"x86_64","fingerprint":"f"})",
       false},
      {R"(["js","c","v","linux","","x86_64","","m","","[]","[]",1,"f"])", false},  // frames typed
      {R"(["js","c","v","linux","","x86_64","","m","",[],[],1,"f"])", true},
      {"[]", false},
      {"null", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_report(c.text).has_value(), c.readable) << c.text;

  // Members that were not given read as empty values, and a null run reads the same as a missing
  // one.
  auto r = parse_report("{" + base + R"(,"run":null})").value();
  EXPECT_EQ(r.message, "");
  EXPECT_TRUE(r.frames.empty());
  EXPECT_EQ(r.os_version, "");
  EXPECT_FALSE(r.run.has_value());
}

TEST(MarkerFile, WrittenByteExactAndReadingRules) {
  Marker m{"0.2.4", 4242, 100, 160};
  EXPECT_EQ(write_marker_json(m),
            R"({"version":"0.2.4","pid":4242,"started_at":100,"alive_at":160})");
  EXPECT_EQ(parse_marker(write_marker_json(m)).value(), m);
  // The same rules as for reports: an extra member, a final line feed and the array form pass. A
  // missing member, text after the object, a negative pid and an empty file do not.
  const std::pair<std::string, bool> cases[] = {
      {R"({"version":"0.2.4","pid":1,"started_at":2,"alive_at":3,"more":true})", true},
      {R"({"version":"0.2.4","pid":1,"started_at":2,"alive_at":3})"
       "\n",
       true},
      {R"(["0.2.4",1,2,3])", true},
      {R"({"version":"0.2.4","pid":1,"started_at":2})", false},
      {R"({"version":"0.2.4","pid":1,"started_at":2,"alive_at":3};)", false},
      {R"({"version":"0.2.4","pid":-1,"started_at":2,"alive_at":3})", false},
      {"", false},
  };
  for (const auto& [text, readable] : cases)
    EXPECT_EQ(parse_marker(text).has_value(), readable) << text;
}

}  // namespace
}  // namespace velmora::telemetry::crash

/*
 * Runs the page commands as the page would, with text and JSON in and text out, against a real
 * SaveState and a temporary folder. text_of folds a success and an error into one string, so a
 * table row can state either outcome in the same column. The full save is one sequence on a single
 * SaveState and its order matters: the name "report (1).pdf", the id 1 and the content "abcd" each
 * depend on the calls before them.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "host-app/save/commands.hpp"
#include "host-app/save/names.hpp"
#include "platform/testing/files.hpp"
#include "protocol/json.hpp"

namespace velmora::host::save {
namespace {

// The span borrows the characters without copying them, so the text behind `s` must outlive it;
// the string literals passed here do.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string text_of(const Result<std::string>& r) {
  return r ? *r : "error: " + r.error().what();
}

TEST(SaveCommands, WindowGuard) {
  struct Case {
    std::string_view label;
    bool viewer, main;
  };
  // The match is exact in case and length, and the dash belongs to the viewer prefix: "viewer-"
  // passes with nothing after it, "viewer" and "viewer0" do not. "main" passes both checks.
  const Case cases[] = {
      {"main", true, true},       {"viewer-0", true, false}, {"viewer-12", true, false},
      {"viewer-", true, false},   {"Main", false, false},    {"notice", false, false},
      {"", false, false},         {"viewer", false, false},  {"viewer0", false, false},
      {"Viewer-1", false, false}, {"main ", false, false},
  };
  for (const Case& c : cases) {
    auto v = check_viewer_window(c.label);
    EXPECT_EQ(text_of(v), c.viewer ? std::string(c.label) : "error: not a viewer window")
        << c.label;
    auto m = check_main_window(c.label);
    EXPECT_EQ(m.has_value(), c.main) << c.label;
    if (!m) {
      EXPECT_EQ(m.error().what(), "not the main window");
    }
  }
}

TEST(SaveCommands, SaveIdHeader) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> id;
  };
  // One plus sign and leading zeros are accepted; spaces, a second sign, a hex prefix and digits
  // outside ASCII are not. The largest id is 2^64 - 1, and one more gives none instead of wrapping
  // to 0.
  const Case cases[] = {
      {"7", 7},    {"+7", 7},  {"007", 7}, {"18446744073709551615", UINT64_MAX},
      {"-7", {}},  {"7a", {}}, {"", {}},   {"+", {}},
      {"++7", {}}, {" 7", {}}, {"7 ", {}}, {"18446744073709551616", {}},
      {"0x7", {}}, {"٧", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_save_id(c.text), c.id) << c.text;
}

TEST(SaveCommands, AFullSaveThroughTheCommands) {
  testing::TempDir dir("save-cmd");
  const std::string d = dir.path().string();
  SaveState state;
  state.remember_download_dir("viewer-0", d);
  testing::write_file(dir.path() / "report.pdf", "old");

  // The trailing slash makes this spelling differ from the remembered folder, so the match cannot
  // be a plain string comparison. The doubled braces are literal braces to fmt.
  std::string args =
      fmt::format(R"({{"dir":{},"name":"report.pdf"}})", protocol::json::to_string(d + "/"));
  EXPECT_EQ(text_of(save_begin(state, "viewer-0", args)), R"({"id":1,"name":"report (1).pdf"})");
  EXPECT_EQ(text_of(save_begin(state, "notice", args)), "error: not a viewer window");

  struct Write {
    std::optional<std::string_view> header;
    bool raw;
    std::string_view chunk;
    std::string answer;
  };
  // Refused rows carry "zz", so a chunk written by mistake would show in the final content. The
  // "-1" row also lacks raw bytes, yet answers for the id: the header is checked before the body.
  const Write writes[] = {
      {"+1", true, "ab", "null"},
      {"1", true, "", "null"},
      {"1", false, "zz", "error: expected raw bytes"},
      {std::nullopt, true, "zz", "error: missing save id"},
      {"-1", false, "zz", "error: missing save id"},
      {"1a", true, "zz", "error: missing save id"},
      {"99999999999999999999", true, "zz", "error: missing save id"},
      {"2", true, "zz", "error: unknown save"},
      {"1", true, "cd", "null"},
  };
  for (const Write& w : writes) {
    auto raw = w.raw ? std::optional(bytes(w.chunk)) : std::nullopt;
    EXPECT_EQ(text_of(save_write(state, "viewer-0", w.header, raw)), w.answer)
        << w.header.value_or("(none)");
  }
  EXPECT_EQ(text_of(save_write(state, "viewer-1", "1", bytes("zz"))), "error: unknown save");
  // Aborting another window's save answers "null" as a success would, but changes nothing: the
  // save_end that follows still finds id 1.
  EXPECT_EQ(text_of(save_abort(state, "viewer-1", R"({"id":1})")), "null");
  EXPECT_EQ(text_of(save_end(state, "viewer-0", R"({"id":1})")), "null");
  EXPECT_EQ(text_of(save_end(state, "viewer-0", R"({"id":1})")), "error: unknown save");
  EXPECT_EQ(testing::read_file(dir.path() / "report (1).pdf"), "abcd");
  EXPECT_EQ(testing::read_file(dir.path() / "report.pdf"), "old");
}

TEST(SaveCommands, ArgumentsOfTheWrongShapeAreRefusedBeforeTheCommandRuns) {
  testing::TempDir dir("save-args");
  SaveState state;
  state.remember_download_dir("main", dir.path().string());
  for (std::string_view args : {R"({"name":"a"})", R"({"dir":5,"name":"a"})", "[]", "{"}) {
    auto r = save_begin(state, "main", args);
    EXPECT_FALSE(r) << args;
  }
  // A negative number, a string and a fraction are all refused as ids, by save_end and save_abort
  // alike.
  for (std::string_view args : {R"({})", R"({"id":-1})", R"({"id":"1"})", R"({"id":1.5})"}) {
    EXPECT_FALSE(save_end(state, "main", args)) << args;
    EXPECT_FALSE(save_abort(state, "main", args)) << args;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // A refused call used no id.
  EXPECT_EQ(text_of(save_begin(state, "main",
                               fmt::format(R"({{"dir":{},"name":"a"}})",
                                           protocol::json::to_string(dir.path().string())))),
            R"({"id":1,"name":"a"})");
}

}  // namespace
}  // namespace velmora::host::save

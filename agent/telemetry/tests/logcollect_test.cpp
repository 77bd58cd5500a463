/*
 * Checks log collection from the outside in: which paths and labels are accepted, how a pattern
 * becomes a list of files, how the end of a file is read and decoded, and how the cleaned lines
 * are packed into parts. The early tests call the pure text functions directly; the later ones
 * write real files into a temporary folder, because age, size and file type decide the result
 * there. The last two run the whole path through collect_logs, where the limits on bytes, line
 * length and part size meet.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "agent/telemetry/logcollect.hpp"
#include "agent/telemetry/redact.hpp"
#include "platform/testing/files.hpp"

namespace velmora::telemetry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using protocol::LogFile;

void set_mtime(const fs::path& p, system_clock::time_point t) {
  // Access and modification time are both set, in whole seconds. Times taken from one `now` lose
  // the same fraction, so files set a second or more apart keep their order.
  timespec times[2];
  auto s = duration_cast<seconds>(t.time_since_epoch());
  times[0] = times[1] = {static_cast<time_t>(s.count()), 0};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

TEST(LogCollect, PatternAndListRules) {
  struct Case {
    std::string pattern;
    std::optional<std::string> fault;
  };
  // Faults are compared as whole texts, so a path that breaks a rule must also be refused for the
  // right reason. The long path is "/" and 1024 letters, 1025 characters, one over the limit.
  for (const auto& c : std::initializer_list<Case>{
           {"", "log file path is empty"},
           {" /var/log/app.log", "log file path has spaces at its start or end"},
           {"/var/log/a\x01.log", "log file path has a character that cannot be used"},
           {"/var/log/\"a\".log", "log file path has a character that cannot be used"},
           {"/" + std::string(1024, 'a'), "log file path is longer than 1024 characters"},
           {"logs/app.log", "log file path must be a full path"},
           {"C:\\logs\\app.log", "log file path must be a full path"},
           {"/logs/*/app.log", "only the file name may hold * or a date"},
           {"/logs/{yyyy}/app.log", "only the file name may hold * or a date"},
           {"/logs/", "log file path must end with a file name"},
           {"/logs/..", "log file path must end with a file name"},
           {"/logs/app?.log", "use * instead of ?"},
           {"/logs/{yyyy.log", "dates are written {yyyy}, {yy}, {MM} and {dd}"},
           {"/logs/{YYYY}.log", "dates are written {yyyy}, {yy}, {MM} and {dd}"},
           {"/logs/*.*", "the file name needs more than * (for example *.log)"},
           {"/logs/{yyyy}{MM}{dd}", "the file name needs more than * (for example *.log)"},
           {"/logs/app\\x.log", std::nullopt},
           {"/logs/app-{yyyy}-{MM}-{dd}.log", std::nullopt},
           {"/logs/*.log", std::nullopt},
       })
    EXPECT_EQ(check_log_path(c.pattern), c.fault) << c.pattern;

  using L = std::vector<LogFile>;
  // The six entries also share one label, so this pins the order of the checks too: the count is
  // looked at before duplicates.
  EXPECT_EQ(validate_log_files(L(6, LogFile{"a", "/x.log"})), "at most 5 log files");
  EXPECT_EQ(validate_log_files(L{{" ", "/x.log"}}), "log file label is empty");
  EXPECT_EQ(validate_log_files(L{{std::string(41, 'l'), "/x.log"}}),
            "log file label is too long or has a character that cannot be used");
  // Labels are compared without regard to case or outer spaces, so "main " collides with "Main".
  EXPECT_EQ(validate_log_files(L{{"Main", "/a.log"}, {"main ", "/b.log"}}),
            "two log files have the same label");
  EXPECT_EQ(validate_log_files(L{{"Main", "a.log"}}), "log file path must be a full path");
  EXPECT_EQ(validate_log_files(L{{"Main", "/a.log"}, {"POS", "/b.log"}}), std::nullopt);
  // The last argument is how many leading entries are compared: with 1, the different second
  // entries do not matter. Unlike the duplicate check, this comparison is exact, and "a" differs
  // from "a ".
  EXPECT_TRUE(same_log_files(L{{"a", "/x"}, {"b", "/y"}}, L{{"a", "/x"}, {"c", "/z"}}, 1));
  EXPECT_FALSE(same_log_files(L{{"a", "/x"}}, L{{"a ", "/x"}}, 1));
}

TEST(LogCollect, DatesNamesAndDecoding) {
  const year_month_day d = 2025y / March / 5;
  EXPECT_EQ(render_date_pattern("app-{yyyy}-{MM}-{dd}.log", d), "app-2025-03-05.log");
  EXPECT_EQ(render_date_pattern("app_{yy}-{MM}.log", d), "app_25-03.log");
  // A year below 1000 is padded to four digits.
  EXPECT_EQ(render_date_pattern("{yyyy}", 987y / January / 1), "0987");

  // Case is ignored, beyond ASCII too, and the pattern must cover the whole name: "*.log" does not
  // take "app.log.1".
  EXPECT_TRUE(match_file_name("*.log", "App.LOG"));
  EXPECT_TRUE(match_file_name("pos*2025*.txt", "POS-x-2025-01.txt"));
  EXPECT_TRUE(match_file_name("a*b*c", "aXbYbZc"));
  EXPECT_TRUE(match_file_name("ÄRZTE*", "ärzte.log"));
  EXPECT_FALSE(match_file_name("*.log", "app.log.1"));
  EXPECT_FALSE(match_file_name("app.log", "xapp.log"));

  using namespace std::string_literals;
  // The byte order mark is dropped, and a byte that cannot be decoded becomes U+FFFD.
  EXPECT_EQ(decode_log_bytes("\xEF\xBB\xBFhi \xFF"), "hi \xEF\xBF\xBD");
  // The s suffix keeps the zero bytes of UTF-16; a plain literal would end at the first one.
  EXPECT_EQ(decode_log_bytes("\xFF\xFEh\0i\0"s), "hi");
  EXPECT_EQ(decode_log_bytes("\xFE\xFF\0h\0i"s), "hi");
  EXPECT_EQ(decode_log_bytes("결제"), "결제");
  EXPECT_EQ(decode_log_bytes("ok \xEA\xB2"), "ok ");                    // cut at the very end
  EXPECT_EQ(decode_log_bytes("\xb0\xe1\xc1\xa6 \x8c\x63"), "결제 똠");  // EUC-KR
  // Valid in neither encoding, so the text is kept and the two bad bytes are replaced one by one.
  EXPECT_EQ(decode_log_bytes("a\x80\x80z"), "a\xEF\xBF\xBD\xEF\xBF\xBDz");

  // Ten digits are a code when written together or as 3-3-4 with spaces. Runs of 9 or 11 digits
  // and the form with hyphens stay, while a letter directly in front does not protect the digits.
  EXPECT_EQ(redact_codes("code 1234567890 and 123 456 7890."), "code [code] and [code].");
  EXPECT_EQ(redact_codes("12345678901 123456789 123-456-7890 x1234567890"),
            "12345678901 123456789 123-456-7890 x[code]");
}

TEST(LogCollect, TailsOfLargeUtf16AndSpecialFiles) {
  testing::TempDir dir;
  std::string big;
  while (big.size() < 3 * 1048576)
    big += "line " + std::to_string(big.size()) + "\n";
  testing::write_file(dir.path() / "big.log", big);
  auto tail = read_log_tail(dir.path() / "big.log", 2097152);
  ASSERT_TRUE(tail);
  EXPECT_TRUE(tail->truncated);
  // The count is of bytes read, including the piece of a line at the cut that the text leaves out.
  EXPECT_EQ(tail->bytes, 2097152u);
  EXPECT_TRUE(tail->text.starts_with("line "));
  EXPECT_TRUE(big.ends_with(tail->text));

  testing::write_file(dir.path() / "oneline.log", std::string(5000, 'x'));
  // The last 100 bytes hold no line break, so no line is known to start there and nothing is
  // returned.
  EXPECT_EQ(read_log_tail(dir.path() / "oneline.log", 100)->text, "");

  // UTF-16 cut at an odd offset starts at the even one before it.
  std::string u16 = "\xFF\xFE";
  for (char c : std::string("first\nsecond\nthird\n"))
    u16 += std::string{c, '\0'};
  testing::write_file(dir.path() / "u16.log", u16);
  // The file has 40 bytes: the mark and 19 characters of two bytes. The last 15 would start at
  // offset 25, so reading starts at 24, on the "d" of "second"; that rest of a line is dropped and
  // "third" remains.
  auto t16 = read_log_tail(dir.path() / "u16.log", 15);
  ASSERT_TRUE(t16);
  EXPECT_EQ(t16->bytes, 16u);
  EXPECT_EQ(t16->text, "third\n");
  EXPECT_EQ(read_log_tail(dir.path() / "u16.log", 1000)->text, "first\nsecond\nthird\n");

  // Opening a FIFO for reading normally blocks until a writer comes, so a reader that did not
  // guard against it would hang here.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.log").c_str(), 0600), 0);
  auto fifo = read_log_tail(dir.path() / "fifo.log", 100);
  ASSERT_FALSE(fifo);
  EXPECT_NE(fifo.error().full().find("not a regular file"), std::string::npos);
  EXPECT_FALSE(read_log_tail(dir.path() / "missing.log", 100));
}

TEST(LogCollect, PatternsExpandToRecentFilesNewestFirst) {
  testing::TempDir dir;
  const auto now = system_clock::now();
  const year_month_day today = floor<days>(now);
  auto file = [&](std::string name, system_clock::time_point mtime) {
    testing::write_file(dir.path() / name, "x\n");
    set_mtime(dir.path() / name, mtime);
  };
  for (int d = 0; d < 5; ++d) {
    auto day = year_month_day(sys_days(today) - days(d));
    file(render_date_pattern("app-{yyyy}{MM}{dd}.txt", day), now - hours(24 * 400));
  }
  file("a.log", now - minutes(1));
  file("b.log", now - minutes(2));
  file("old.log", now - hours(24 * 30));
  fs::create_directories(dir.path() / "dir.log");
  fs::create_symlink(dir.path() / "a.log", dir.path() / "link.log");
  const std::string folder = dir.path().string() + "/";

  // A dated pattern looks at its days only, whatever the files' ages.
  auto dated = expand_log_pattern(folder + "app-{yyyy}{MM}{dd}.txt", today, 3, now - hours(1));
  // Five dated files exist, all 400 days old; three days counted back from today name three of
  // them.
  EXPECT_EQ(dated.size(), 3u);
  // An undated "*" pattern keeps what was written since the cut-off; links are followed and
  // folders are not files; equal times go by path, descending.
  auto starred = expand_log_pattern(folder + "*.LOG", today, 1, now - hours(1));
  // old.log is past the one-hour cut-off and dir.log is a folder. The link has the time of a.log,
  // its target, and "link.log" sorts above "a.log", so it comes first.
  ASSERT_EQ(starred.size(), 3u);
  EXPECT_EQ(starred[0].filename(), "link.log");
  EXPECT_EQ(starred[1].filename(), "a.log");
  EXPECT_EQ(starred[2].filename(), "b.log");
  // A named file is taken whatever its age.
  EXPECT_EQ(expand_log_pattern(folder + "old.log", today, 1, now).size(), 1u);

  for (int i = 0; i < 40; ++i)
    file("many" + std::to_string(i) + ".log", now - seconds(i));
  // All 40 files are newer than the cut-off, so 31 is the limit on the number of files itself.
  EXPECT_EQ(expand_log_pattern(folder + "many*.log", today, 1, now - hours(1)).size(), 31u);
}

TEST(LogCollect, CollectionCleansLinesAndSplitsSharesAndParts) {
  testing::TempDir dir;
  const auto now = system_clock::now();
  // The newest file of 3 MiB is read from its end; the older 1 MiB file whole, and first.
  std::string newest;
  while (newest.size() < 3 * 1048576)
    newest += "new 0123456789\n";
  testing::write_file(dir.path() / "pos/b.log", newest);
  // The length is given because of the zero byte in the middle. Of these lines, the 5000 y are cut
  // to 4000 and an ellipsis, the zero byte and the carriage return vanish while tabs stay, and the
  // blank lines are dropped, which makes the first row of z the third line.
  std::string older = std::string(5000, 'y') + std::string("\n\ta\0b\t\r\n   \n\n", 13);
  while (older.size() < 1048576)
    older += std::string(99, 'z') + "\n";
  testing::write_file(dir.path() / "pos/a.log", std::string(older.data(), older.size()));
  set_mtime(dir.path() / "pos/a.log", now - minutes(5));
  set_mtime(dir.path() / "pos/b.log", now - minutes(1));

  auto c = collect_logs({{"POS", dir.path().string() + "/pos/*.log"}}, 0);
  EXPECT_EQ(c.files, 2u);
  EXPECT_TRUE(c.truncated);
  // Counted before cleaning, so dropped lines and cut characters are included.
  EXPECT_EQ(c.bytes, 2097152u + older.size());
  ASSERT_GE(c.parts.size(), 2u);
  EXPECT_EQ(c.parts[0].file, "a.log");
  EXPECT_EQ(c.parts[0].source, "POS");
  EXPECT_TRUE(c.parts[0].lines[0] == std::string(4000, 'y') + "…");
  EXPECT_EQ(c.parts[0].lines[1], "\tab\t");
  EXPECT_EQ(c.parts[0].lines[2], std::string(99, 'z'));
  EXPECT_EQ(c.parts.back().file, "b.log");
  // The ten digits show that redaction is applied to collected lines.
  EXPECT_EQ(c.parts.back().lines.back(), "new [code]");
  std::uint32_t lines = 0;
  for (const auto& p : c.parts) {
    std::size_t size = 0;
    for (const auto& l : p.lines)
      size += l.size() + 8;
    lines += static_cast<std::uint32_t>(p.lines.size());
    // A part is closed by the line that brings it to 262144 bytes, counting 8 extra for each line.
    // Here a line costs 10 + 8 = 18, so a full part has 14564 lines: 14563 come to 262134, one
    // more to 262152. Parts of a.log are exempt, since the end of that file may close one early.
    if (&p != &c.parts.back() && p.file == "b.log") {
      EXPECT_GE(size, 262144u);
    }
    EXPECT_LT(size - (p.lines.back().size() + 8), 262144u);
  }
  EXPECT_EQ(lines, c.lines);
}

TEST(LogCollect, LaterSourcesGetWhatEarlierOnesLeft) {
  testing::TempDir dir;
  std::vector<LogFile> list;
  for (int i = 0; i < 5; ++i) {
    const auto name = "s" + std::to_string(i) + ".log";
    // The first source holds 1 MiB, the others more than their shares.
    testing::write_file(dir.path() / name,
                        std::string(i == 0 ? 1048576 : 3 * 1048576, 'q').replace(0, 1, "\n"));
    list.push_back({"S" + std::to_string(i), (dir.path() / name).string()});
  }
  auto c = collect_logs(list, 30);
  EXPECT_EQ(c.files, 5u);
  // The later files have their one line break at the very start, outside the 2 MiB read, so those
  // tails hold no whole line; their bytes count all the same.
  EXPECT_TRUE(c.truncated);
  // 1 MiB, then four reads capped at 2 MiB each (shares of 2.25 MiB and more).
  EXPECT_EQ(c.bytes, 1048576u + 4 * 2097152u);
}

}  // namespace
}  // namespace velmora::telemetry

/*
 * Checks the two page commands without opening a dialog, by feeding them hand-made answers: a
 * path, a cancel or an error. Each table row gives a window label, an answer and the exact reply
 * text. The folder test also asks the save state afterwards whether the folder was remembered,
 * using the error text of begin_save as the probe.
 */
#include <string>

#include <gtest/gtest.h>

#include "host-app/pick/pick.hpp"
#include "platform/testing/files.hpp"
#include "protocol/json.hpp"

namespace velmora::host::pick {
namespace {

// The prefix keeps an error distinct from a reply in one comparable string.
std::string text_of(const Result<std::string>& r) {
  return r ? *r : "error: " + r.error().what();
}

DialogAnswer chosen(std::string path) {
  return std::optional<std::string>(std::move(path));
}
DialogAnswer cancelled() {
  return std::optional<std::string>();
}

TEST(PickAnswers, DownloadFolder) {
  testing::TempDir dir("pick-answer");
  const std::string d = dir.path().string();
  struct Case {
    std::string label;
    DialogAnswer answer;
    std::string reply;
    bool remembered;
  };
  // The label "main" passes here too, since the viewer guard accepts the main window.
  const Case cases[] = {
      {"viewer-0", chosen(d), protocol::json::to_string(d), true},
      {"main", chosen(d + "/받은 \"파일\""), protocol::json::to_string(d + "/받은 \"파일\""), true},
      {"viewer-1", cancelled(), "null", false},
      {"viewer-2", chosen(d + "/\xff\xfe"), "error: 이 폴더의 경로를 읽을 수 없습니다.", false},
      {"viewer-3", fail("channel closed"), "error: channel closed", false},
      {"notice", chosen(d), "error: not a viewer window", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh state per row, so a folder remembered by one row cannot satisfy another.
    save::SaveState state;
    EXPECT_EQ(text_of(pick_download_dir(state, c.label, c.answer)), c.reply);
    // Rows without a path still need a folder to ask about, so they use `d`.
    const std::string folder = c.answer && *c.answer ? **c.answer : d;
    auto begun = state.begin_save(c.label, folder, "x");
    // Failing for another reason, such as a folder that does not exist, still shows that the
    // folder was remembered.
    EXPECT_EQ(begun.has_value() || begun.error().what() != "folder was not chosen in this window",
              c.remembered);
  }
}

TEST(PickAnswers, LaunchFile) {
  struct Case {
    std::string label;
    DialogAnswer answer;
    std::string reply;
  };
  // Neither existence nor the dialog's filter is checked by the command, and the label compares
  // case-sensitively, so "Main" is refused even on a cancel.
  const Case cases[] = {
      {"main", chosen("/opt/도구/setup.exe"), R"("/opt/도구/setup.exe")"},
      {"main", chosen("/no/such/file.txt"), R"("/no/such/file.txt")"},
      {"main", cancelled(), "null"},
      {"main", chosen("/opt/\xc3"), "error: 이 파일의 경로를 읽을 수 없습니다."},
      {"main", fail("channel closed"), "error: channel closed"},
      {"viewer-0", chosen("/opt/a.exe"), "error: not the main window"},
      {"Main", cancelled(), "error: not the main window"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(text_of(pick_launch_file(c.label, c.answer)), c.reply) << c.label;
}

}  // namespace
}  // namespace velmora::host::pick

// Drives the real dialogs on an Xvfb display: without a portal GtkFileChooserNative shows a
// GtkFileChooserDialog, which the test finds among the toplevels and answers.
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "host-app/pick/pick.hpp"
#include "platform/testing/files.hpp"

namespace velmora::host::pick {
namespace {

using Clock = std::chrono::steady_clock;

// Gives each test a shown parent window and helpers that turn the GTK main loop by hand, since no
// gtk_main() runs and dialogs progress only while a helper is spinning.
class Dialogs : public ::testing::Test {
 protected:
  // gtk_init_check reports a missing display as a failure, where gtk_init would end the process.
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

  void SetUp() override {
    parent_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_widget_show(GTK_WIDGET(parent_));
  }
  void TearDown() override {
    // Null when the test has already destroyed the window itself.
    if (parent_) gtk_widget_destroy(GTK_WIDGET(parent_));
    // The condition never holds, so this simply runs the loop for 50 ms and lets leftover events
    // of the closed windows be handled.
    spin_until([] { return false; }, std::chrono::milliseconds(50));
  }

  // Runs the main loop until `done` holds or the time is up.
  template <class F>
  static bool spin_until(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > end) return false;
      // Non-blocking, so the time limit is checked even when no event arrives.
      g_main_context_iteration(nullptr, FALSE);
    }
    return true;
  }

  // The file chooser dialog on screen, once it is there.
  static GtkWidget* find_dialog() {
    // Stays null if no visible chooser appears within the ten seconds, which callers must check.
    GtkWidget* found = nullptr;
    spin_until([&] {
      GList* all = gtk_window_list_toplevels();
      for (GList* l = all; l; l = l->next) {
        if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
          found = GTK_WIDGET(l->data);
      }
      // Frees the list only; the windows in it belong to GTK.
      g_list_free(all);
      return found != nullptr;
    });
    return found;
  }

  GtkWindow* parent_ = nullptr;
};

TEST_F(Dialogs, FolderDialogAnswersTheChosenFolderAsText) {
  testing::TempDir dir("pick-gui");
  struct Case {
    std::string folder;
    std::string reply;
  };
  // The second folder's name is the single byte 0xFF, legal in a Linux file name but not UTF-8, so
  // the dialog accepts it and the command refuses it.
  const Case cases[] = {
      {(dir.path() / "받은 파일").string(), "\"" + (dir.path() / "받은 파일").string() + "\""},
      {(dir.path() / "\xff").string(), "error: 이 폴더의 경로를 읽을 수 없습니다."},
  };
  for (const Case& c : cases) {
    std::filesystem::create_directory(c.folder);
    save::SaveState state;
    // Empty until the callback runs, which is what the wait after the response looks for.
    std::optional<Result<std::string>> reply;
    show_folder_dialog(parent_, [&](DialogAnswer a) {
      reply = pick_download_dir(state, "viewer-0", std::move(a));
    });
    GtkWidget* dialog = find_dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "받은 파일을 저장할 폴더");
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), parent_);
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)),
              GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    ASSERT_TRUE(gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), c.folder.c_str()));
    ASSERT_TRUE(spin_until([&] {  // the chooser loads the folder in the background
      gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
      g_free(f);
      return f != nullptr;
    }));
    // Must follow the wait above: accepting before the chooser has a file name would give the
    // callback no path.
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(spin_until([&] { return reply.has_value(); }));
    EXPECT_EQ(*reply ? **reply : "error: " + reply->error().what(), c.reply);
  }
}

TEST_F(Dialogs, LaunchFileDialogHasItsFilterAndACancelAnswersNull) {
  std::optional<Result<std::string>> reply;
  // A null parent also covers the path where no window is watched and the dialog is not modal.
  show_launch_file_dialog(nullptr,
                          [&](DialogAnswer a) { reply = pick_launch_file("main", std::move(a)); });
  GtkWidget* dialog = find_dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "원격으로 실행할 프로그램 고르기");
  GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(dialog));
  ASSERT_EQ(g_slist_length(filters), 1u);
  GVariant* v = gtk_file_filter_to_gvariant(GTK_FILE_FILTER(filters->data));
  gchar* shown = g_variant_print(v, FALSE);
  // The entries keep the order in which they were added: the patterns, marked 0, then the MIME
  // types, marked 1.
  EXPECT_STREQ(shown,
               "('프로그램·스크립트·바로가기', [(0, '*.sh'), (0, '*.desktop'), "
               "(1, 'application/x-executable'), (1, 'application/x-pie-executable'), "
               "(1, 'application/x-shellscript')])");
  g_free(shown);
  g_variant_unref(v);
  // The list is the caller's to free, but the filters stay with the chooser.
  g_slist_free(filters);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(spin_until([&] { return reply.has_value(); }));
  EXPECT_EQ(*reply ? **reply : reply->error().what(), "null");
}

TEST_F(Dialogs, ClosingTheCallingWindowEndsTheDialogWithoutAnAnswer) {
  // The outer optional separates "not called yet" from an answer, which may itself be an error or
  // a cancel.
  std::optional<DialogAnswer> answer;
  show_folder_dialog(parent_, [&](DialogAnswer a) { answer = std::move(a); });
  ASSERT_NE(find_dialog(), nullptr);
  // Clearing parent_ in the same step keeps TearDown from destroying the window a second time.
  gtk_widget_destroy(GTK_WIDGET(std::exchange(parent_, nullptr)));
  ASSERT_TRUE(spin_until([&] { return answer.has_value(); }));
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error().what(), "channel closed");
}

}  // namespace
}  // namespace velmora::host::pick

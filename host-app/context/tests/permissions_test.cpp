#include "host-app/context/permissions.hpp"

#include <gtest/gtest.h>

#include "host-app/context/app_context.hpp"

namespace velmora::host {
namespace {

const std::vector<std::string> kAll = {
    "pick_download_dir", "pick_launch_file", "quit_app",   "report_js_error",  "save_abort",
    "save_begin",        "save_end",         "save_write", "viewer_menu_sync",
};

// Each case: a window, a page, and the application commands it may call (all others refused).
TEST(Permissions, AdmissionTable) {
  auto table = builtin_permission_table();
  ASSERT_TRUE(table) << table.error().full();
  const std::vector<std::string> main_set = {"pick_download_dir", "pick_launch_file", "quit_app",
                                             "report_js_error",   "save_abort",       "save_begin",
                                             "save_end",          "save_write"};
  const std::vector<std::string> viewer_set = {"pick_download_dir", "report_js_error", "save_abort",
                                               "save_begin",        "save_end",        "save_write",
                                               "viewer_menu_sync"};
  struct Case {
    std::string label, url;
    std::vector<std::string> allowed;
  };
  const std::vector<Case> cases = {
      {"main", "http://127.0.0.1:43127/", main_set},
      {"main", "http://127.0.0.1:43127/index.html?t=1#/devices", main_set},
      {"main", "http://127.0.0.1/", main_set},
      {"main", "velmora://localhost/index.html", main_set},
      {"viewer-0", "http://127.0.0.1:43127/viewer.html#abc", viewer_set},
      {"viewer-17", "velmora://localhost/", viewer_set},
      {"viewer-", "http://127.0.0.1:1/", viewer_set},
      {"viewer", "http://127.0.0.1:1/", {}},
      {"notice", "http://127.0.0.1:43127/notice.html", {}},
      {"main", "http://localhost:43127/", {}},
      {"main", "https://127.0.0.1:43127/", {}},
      {"main", "http://127.0.0.1.evil.example/", {}},
      {"main", "http://127.0.0.1@evil.example/", {}},
      {"main", "http://127.0.0.1:80@evil.example/", {}},
      {"main", "http://127.0.0.1:999999/", {}},
      {"main", "http://127.0.0.2:43127/", {}},
      {"main", "velmora://localhost.evil/", {}},
      {"Main", "http://127.0.0.1:43127/", {}},
      {"xviewer-1", "http://127.0.0.1:43127/", {}},
  };
  for (const auto& c : cases) {
    for (const auto& cmd : kAll) {
      bool want = std::find(c.allowed.begin(), c.allowed.end(), cmd) != c.allowed.end();
      EXPECT_EQ(admit(*table, {"", cmd}, c.label, c.url), want)
          << cmd << " from " << c.label << " at " << c.url;
    }
  }
}

TEST(Permissions, NotificationsOnlyForTheMainWindowsEmbeddedPage) {
  auto table = builtin_permission_table();
  ASSERT_TRUE(table);
  ASSERT_EQ(notification_operations().size(), 17u);
  for (const auto& op : notification_operations()) {
    CommandId id{"notification", op};
    EXPECT_TRUE(admit(*table, id, "main", "velmora://localhost/index.html")) << op;
    EXPECT_FALSE(admit(*table, id, "main", "http://127.0.0.1:43127/")) << op;
    EXPECT_FALSE(admit(*table, id, "viewer-0", "velmora://localhost/")) << op;
    EXPECT_FALSE(admit(*table, id, "notice", "velmora://localhost/")) << op;
  }
  // A facility the grants never name, and an application command without a row.
  EXPECT_FALSE(admit(*table, {"window", "close"}, "main", "velmora://localhost/"));
  EXPECT_FALSE(admit(*table, {"", "open_terminal"}, "main", "http://127.0.0.1:1/"));
  EXPECT_FALSE(admit(*table, {"notification", "quit_app"}, "main", "http://127.0.0.1:1/"));
}

TEST(Permissions, ResolvedRowsAndCatalogue) {
  auto table = builtin_permission_table();
  ASSERT_TRUE(table);
  const auto& app = table->catalogue.at(0);
  EXPECT_EQ(app.permissions.size(), 18u);
  EXPECT_TRUE(app.default_set.empty());
  EXPECT_EQ(app.permissions[0].id, "allow-pick-download-dir");
  EXPECT_EQ(app.permissions[1].id, "deny-pick-download-dir");
  EXPECT_EQ(app.permissions[17].id, "deny-viewer-menu-sync");

  using O = Origin;
  const std::vector<CommandEntry> both_windows = {{{"main"}, O::builtin},
                                                  {{"main"}, O::loopback},
                                                  {{"viewer-*"}, O::builtin},
                                                  {{"viewer-*"}, O::loopback}};
  struct Row {
    std::string command;
    std::vector<CommandEntry> entries;
  };
  const std::vector<Row> rows = {
      {"pick_download_dir", both_windows},
      {"pick_launch_file", {{{"main"}, O::builtin}, {{"main"}, O::loopback}}},
      {"quit_app", {{{"main"}, O::builtin}, {{"main"}, O::loopback}}},
      {"report_js_error",
       {{{"main", "viewer-*"}, O::builtin}, {{"main", "viewer-*"}, O::loopback}}},
      {"save_abort", both_windows},
      {"save_begin", both_windows},
      {"save_end", both_windows},
      {"save_write", both_windows},
      {"viewer_menu_sync", {{{"viewer-*"}, O::builtin}, {{"viewer-*"}, O::loopback}}},
  };
  for (const auto& r : rows) {
    const CommandRow* row = table->row({"", r.command});
    ASSERT_NE(row, nullptr) << r.command;
    EXPECT_EQ(row->entries, r.entries) << r.command;
  }
  EXPECT_EQ(table->commands.size(), 9u + 17u);
}

TEST(Permissions, AGrantOfAnUnknownPermissionFailsTheBuild) {
  auto table = builtin_permission_table();
  ASSERT_TRUE(table);
  auto grants = table->grants;
  grants.push_back({"bad", {"main"}, {Origin::builtin}, {"allow-format-disk"}});
  auto rows = resolve_commands(table->catalogue, grants);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().what(), "unknown permission allow-format-disk");
}

TEST(Permissions, LabelPatterns) {
  struct Case {
    std::string pattern, label;
    bool match;
  };
  for (const auto& c : std::vector<Case>{{"viewer-*", "viewer-", true},
                                         {"viewer-*", "viewer-12", true},
                                         {"viewer-*", "viewer", false},
                                         {"main", "main", true},
                                         {"main", "main2", false},
                                         {"*-x-*", "a-x-b", true},
                                         {"*-x-*", "a-y-b", false},
                                         {"*", "", true}})
    EXPECT_EQ(label_matches(c.pattern, c.label), c.match) << c.pattern << " " << c.label;
}

}  // namespace
}  // namespace velmora::host

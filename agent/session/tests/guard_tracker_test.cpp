// The guard tracker alone: found windows, failed and incomplete scans, cover changes.
#include "agent/session/guard_tracker.hpp"

#include <gtest/gtest.h>

namespace velmora::session {
namespace {

using state::SessionGuard;

Result<WindowScan> found(FinCategory c) {
  return WindowScan{c, true};
}
Result<WindowScan> nothing(bool complete = true) {
  return WindowScan{std::nullopt, complete};
}
Result<WindowScan> failed() {
  return fail("no X");
}

TEST(GuardTracker, AFoundWindowCoversOrWarnsByTheWayIn) {
  GuardTracker g;
  EXPECT_EQ(g.after_scan(found(FinCategory::Finance), false).guard,
            (SessionGuard{GuardLevel::Cover, FinCategory::Finance}));
  EXPECT_EQ(g.after_scan(found(FinCategory::Finance), true).guard,
            (SessionGuard{GuardLevel::Warn, FinCategory::Finance}));
  EXPECT_FALSE(g.after_scan(nothing(), false).guard);
}

TEST(GuardTracker, UnsureScansNeverUncoverAndAreReportedOncePerRun) {
  GuardTracker g;
  // Nothing in force yet: an unsure scan covers a session the guard would cover...
  auto first = g.after_scan(failed(), false);
  EXPECT_EQ(first.guard, (SessionGuard{GuardLevel::Cover, FinCategory::Finance}));
  EXPECT_TRUE(first.failure);
  bool cover_changed = false;
  EXPECT_TRUE(g.apply(first.guard, &cover_changed));
  EXPECT_TRUE(cover_changed);
  EXPECT_TRUE(g.covered());
  // ...and keeps what is in force; the run is reported once.
  auto again = g.after_scan(nothing(/*complete=*/false), false);
  EXPECT_EQ(again.guard, g.current());
  EXPECT_FALSE(again.failure);
  EXPECT_FALSE(g.apply(again.guard, &cover_changed));
  // A sure scan ends the run and uncovers.
  auto sure = g.after_scan(nothing(), false);
  EXPECT_FALSE(sure.guard);
  EXPECT_TRUE(g.apply(sure.guard, &cover_changed));
  EXPECT_TRUE(cover_changed);
  EXPECT_FALSE(g.covered());
  EXPECT_TRUE(g.after_scan(failed(), false).failure);  // a new run
  // A warned session keeps nothing over an unsure scan.
  GuardTracker w;
  EXPECT_FALSE(w.after_scan(failed(), true).guard);
}

TEST(GuardTracker, AWarnToCoverChangeIsACoverChange) {
  GuardTracker g;
  bool cover_changed = true;
  EXPECT_TRUE(g.apply(SessionGuard{GuardLevel::Warn, FinCategory::Finance}, &cover_changed));
  EXPECT_FALSE(cover_changed);
  EXPECT_TRUE(g.apply(SessionGuard{GuardLevel::Cover, FinCategory::Finance}, &cover_changed));
  EXPECT_TRUE(cover_changed);
}

TEST(GuardTracker, ReportsTheGuardInForceToTheViewerAndTheAudit) {
  GuardTracker g;
  auto none = g.report("s1");
  EXPECT_EQ(none.message, (protocol::control_message::Guard{false, std::nullopt, std::nullopt}));
  EXPECT_EQ(none.audit, (nlohmann::json{{"session", "s1"}, {"active", false}}));
  ASSERT_TRUE(g.apply(SessionGuard{GuardLevel::Warn, FinCategory::Bank}, nullptr));
  auto warned = g.report("s1");
  EXPECT_EQ(warned.message, (protocol::control_message::Guard{true, "warn", "bank"}));
  EXPECT_EQ(warned.audit,
            (nlohmann::json{
                {"session", "s1"}, {"active", true}, {"level", "warn"}, {"category", "bank"}}));
}

}  // namespace
}  // namespace velmora::session

#include "agent/state/admission.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velmora::state {
namespace {

using namespace std::chrono_literals;
using Clock = AuthRateLimiter::Clock;

std::vector<SessionSource> sessions(std::size_t connected, std::size_t pending,
                                    const std::string& source) {
  std::vector<SessionSource> out;
  for (std::size_t i = 0; i < connected; ++i)
    out.push_back({"198.51.100.1", true});
  for (std::size_t i = 0; i < pending; ++i)
    out.push_back({source, false});
  return out;
}

TEST(AdmissionCheck, AllowListComesFirst) {
  std::vector<std::string> none;
  EXPECT_EQ(admission_check(none, 4, {}, "not an address"), std::nullopt);

  std::vector<std::string> lan = {"192.168.0.0/16"};
  EXPECT_EQ(admission_check(lan, 4, {}, "not an address"), AdmissionRefusal::Forbidden);
  EXPECT_EQ(admission_check(lan, 4, {}, "10.0.0.1"), AdmissionRefusal::Forbidden);
  EXPECT_EQ(admission_check(lan, 4, {}, "192.168.3.4"), std::nullopt);
  // Forbidden wins over a full registry.
  EXPECT_EQ(admission_check(lan, 1, sessions(1, 0, ""), "10.0.0.1"), AdmissionRefusal::Forbidden);

  // A list with one bad entry (only a hand-edited file holds one) refuses every source.
  std::vector<std::string> broken = {"192.168.0.0/16", "192.168.0.0/40"};
  EXPECT_EQ(admission_check(broken, 4, {}, "192.168.3.4"), AdmissionRefusal::Forbidden);
}

TEST(AdmissionCheck, BusyBeforePendingLimits) {
  std::vector<std::string> none;
  EXPECT_EQ(admission_check(none, 1, sessions(1, 0, ""), "203.0.113.5"), AdmissionRefusal::Busy);
  // Pending sessions count towards the viewer limit as well.
  EXPECT_EQ(admission_check(none, 4, sessions(0, 4, "203.0.113.5"), "203.0.113.5"),
            AdmissionRefusal::Busy);
  EXPECT_EQ(admission_check(none, 2, sessions(1, 0, ""), "203.0.113.5"), std::nullopt);
}

TEST(AdmissionCheck, PendingLimitsPerSourceAndInTotal) {
  std::vector<std::string> none;
  const std::string src = "203.0.113.5";
  EXPECT_EQ(admission_check(none, 16, sessions(0, 3, src), src), std::nullopt);
  EXPECT_EQ(admission_check(none, 16, sessions(0, 4, src), src), AdmissionRefusal::Limit);
  // Another source is not held back by this source's pending sessions.
  EXPECT_EQ(admission_check(none, 16, sessions(0, 4, src), "203.0.113.6"), std::nullopt);
  // Connected sessions from the source do not count as pending.
  auto mixed = sessions(0, 3, src);
  mixed.push_back({src, true});
  EXPECT_EQ(admission_check(none, 16, mixed, src), std::nullopt);
  // The source is compared as exact text.
  EXPECT_EQ(admission_check(none, 16, sessions(0, 4, src), " 203.0.113.5"), std::nullopt);

  std::vector<SessionSource> many;
  for (int i = 0; i < 16; ++i)
    many.push_back({"10.0.0." + std::to_string(i), false});
  EXPECT_EQ(admission_check(none, 32, many, "10.9.9.9"), AdmissionRefusal::Limit);
  many.pop_back();
  EXPECT_EQ(admission_check(none, 32, many, "10.9.9.9"), std::nullopt);
}

TEST(RefusalCode, Texts) {
  EXPECT_EQ(refusal_code(AdmissionRefusal::Forbidden), "forbidden");
  EXPECT_EQ(refusal_code(AdmissionRefusal::Busy), "busy");
  EXPECT_EQ(refusal_code(AdmissionRefusal::Limit), "limit");
}

TEST(AuthRateLimiter, FiveFailuresWithinAMinuteLimitUntilTheFirstExpires) {
  AuthRateLimiter limiter;
  const Clock::time_point t0{};
  const std::string src = "203.0.113.5";
  EXPECT_FALSE(limiter.is_limited(src, t0));
  for (int i = 0; i < 4; ++i)
    limiter.record_failure(src, t0 + i * 10s);
  EXPECT_FALSE(limiter.is_limited(src, t0 + 40s));
  limiter.record_failure(src, t0 + 40s);
  EXPECT_TRUE(limiter.is_limited(src, t0 + 40s));
  EXPECT_TRUE(limiter.is_limited(src, t0 + 60s - 1ns));
  EXPECT_FALSE(limiter.is_limited("203.0.113.6", t0 + 40s));
  // At exactly 60 s the first failure no longer counts.
  EXPECT_FALSE(limiter.is_limited(src, t0 + 60s));
  // One more failure makes five young ones again.
  limiter.record_failure(src, t0 + 61s);
  EXPECT_TRUE(limiter.is_limited(src, t0 + 61s));
  // Everything has expired a minute after the last failure.
  EXPECT_FALSE(limiter.is_limited(src, t0 + 121s));
  EXPECT_EQ(limiter.source_count(), 1u) << "an expired entry stays until a sweep";
}

TEST(AuthRateLimiter, FailuresOlderThanTheWindowDoNotAccumulate) {
  AuthRateLimiter limiter;
  const Clock::time_point t0{};
  for (int i = 0; i < 10; ++i)
    limiter.record_failure("a", t0 + i * 15s);
  // Only the failures at 90, 105, 120 and 135 s are younger than 60 s at 140 s.
  EXPECT_FALSE(limiter.is_limited("a", t0 + 140s));
  // Many failures at once still limit, and expire together.
  for (int i = 0; i < 50; ++i)
    limiter.record_failure("b", t0);
  EXPECT_TRUE(limiter.is_limited("b", t0 + 59s));
  EXPECT_FALSE(limiter.is_limited("b", t0 + 60s));
}

std::string source_n(std::size_t i) {
  return "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1";
}

TEST(AuthRateLimiter, FullTableSweepsExpiredSources) {
  AuthRateLimiter limiter;
  const Clock::time_point t0{};
  for (std::size_t i = 0; i < AuthRateLimiter::kMaxSources; ++i)
    limiter.record_failure(source_n(i), t0);
  ASSERT_EQ(limiter.source_count(), AuthRateLimiter::kMaxSources);
  // A minute later every entry has expired: the sweep empties the table.
  for (int i = 0; i < 5; ++i)
    limiter.record_failure("new", t0 + 60s);
  EXPECT_EQ(limiter.source_count(), 1u);
  EXPECT_TRUE(limiter.is_limited("new", t0 + 60s));
}

TEST(AuthRateLimiter, FullTableStillLimitsANewSource) {
  AuthRateLimiter limiter;
  const Clock::time_point t0{};
  // The table fills with young failures; source 0 failed longest ago.
  for (std::size_t i = 0; i < AuthRateLimiter::kMaxSources; ++i) {
    limiter.record_failure(source_n(i), t0 + std::chrono::milliseconds(i));
  }
  for (int i = 0; i < 5; ++i)
    limiter.record_failure(source_n(1), t0 + 10s);
  const auto now = t0 + 20s;
  for (int i = 0; i < 5; ++i)
    limiter.record_failure("attacker", now);
  EXPECT_TRUE(limiter.is_limited("attacker", now));
  EXPECT_EQ(limiter.source_count(), AuthRateLimiter::kMaxSources);
  // The least recently failing source gave way; a limited source that failed recently stays.
  EXPECT_TRUE(limiter.is_limited(source_n(1), now));
  limiter.record_failure(source_n(0), now);
  EXPECT_FALSE(limiter.is_limited(source_n(0), now));
  // Every further new source is limited as well.
  for (int i = 0; i < 5; ++i)
    limiter.record_failure("second attacker", now);
  EXPECT_TRUE(limiter.is_limited("second attacker", now));
  EXPECT_TRUE(limiter.is_limited("attacker", now));
}

}  // namespace
}  // namespace velmora::state

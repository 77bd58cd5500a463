#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/log_setup.hpp"

namespace velmora::log {
namespace {

struct Probe {
  Level level;
  std::string_view target;
  bool passes;
};

TEST(LogFilter, DefaultsPassInfoAndKeepTheStackLayersAtError) {
  auto f = Filter::defaults();
  for (auto [level, target, passes] : std::initializer_list<Probe>{
           {Level::Info, "agent::session", true},
           {Level::Warn, "agent::session", true},
           {Level::Debug, "agent::session", false},
           {Level::Error, "rtc::dtls", true},
           {Level::Warn, "rtc::dtls", false},
           {Level::Warn, "rtc::sctp::association", false},
           {Level::Info, "rtc::ice", false},
           {Level::Info, "rtc::icex", true},  // not below rtc::ice
           {Level::Info, "rtc::srtp", true},
       }) {
    EXPECT_EQ(f.allows(level, target), passes) << level_name(level) << " " << target;
  }
}

struct Case {
  std::string_view directives;
  std::vector<Probe> probes;
};

TEST(LogFilter, DirectivesSetTheDefaultAndTargetsBelow) {
  const std::vector<Case> cases = {
      {"debug", {{Level::Debug, "agent::session", true}, {Level::Trace, "agent", false}}},
      {"WARN", {{Level::Warn, "x", true}, {Level::Info, "x", false}}},
      {"warn,agent::session=trace",
       {{Level::Trace, "agent::session", true},
        {Level::Trace, "agent::session::media", true},
        {Level::Info, "agent::sessions", false},
        {Level::Info, "agent::state", false}}},
      // Only named targets pass when no bare level is given.
      {"agent=debug", {{Level::Debug, "agent::logs", true}, {Level::Error, "sas::server", false}}},
      // The most specific target wins, whatever the order.
      {"agent::session::media=off, agent=trace ,info",
       {{Level::Trace, "agent::session", true},
        {Level::Error, "agent::session::media", false},
        {Level::Info, "rtc", true}}},
      // Of two equal targets the later counts.
      {"rtc=error,rtc=debug", {{Level::Debug, "rtc::ice", true}}},
      {" trace , ", {{Level::Trace, "anything", true}}},
      {"off", {{Level::Error, "agent", false}}},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.directives);
    ASSERT_TRUE(f) << c.directives;
    for (auto [level, target, passes] : c.probes) {
      EXPECT_EQ(f->allows(level, target), passes)
          << "\"" << c.directives << "\": " << level_name(level) << " " << target;
    }
  }
}

TEST(LogFilter, MalformedDirectivesAreRefused) {
  for (std::string_view bad : {"", " , ", "loud", "agent=", "=info", "agent=loud", "agent==info",
                               "agent session=info", "info,agent=verbose", "agent::session"}) {
    EXPECT_FALSE(Filter::parse(bad)) << "\"" << bad << "\"";
  }
}

TEST(LogFilter, EnvironmentGivesTheFilterOrTheDefaultsWhenUnsetOrUnparsable) {
  struct EnvCase {
    const char* value;  // null: unset
    bool debug_passes;
    bool dtls_warn_passes;
  };
  for (auto [value, debug_passes, dtls_warn_passes] : std::initializer_list<EnvCase>{
           {nullptr, false, false},
           {"debug", true, true},
           {"debug,rtc::dtls=error", true, false},
           {"debug,agent=noisy", false, false},
           {"", false, false},
       }) {
    if (value) {
      ::setenv(kFilterEnv, value, 1);
    } else {
      ::unsetenv(kFilterEnv);
    }
    auto f = Filter::from_env();
    EXPECT_EQ(f.allows(Level::Debug, "agent::session"), debug_passes) << (value ? value : "unset");
    EXPECT_EQ(f.allows(Level::Warn, "rtc::dtls"), dtls_warn_passes) << (value ? value : "unset");
  }
  ::unsetenv(kFilterEnv);
}

}  // namespace
}  // namespace velmora::log

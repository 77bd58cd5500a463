#include "host-app/context/app_context.hpp"

#include <gtest/gtest.h>

#include "base/version.hpp"

namespace velmora::host {
namespace {

TEST(AppContext, BuiltInValues) {
  auto c = build_app_context(builtin_assets());
  ASSERT_TRUE(c) << c.error().full();
  EXPECT_EQ(c->product_name, "Velmora");
  EXPECT_EQ(c->version, kVersion);
  EXPECT_EQ(c->identifier, "com.quillfen.velmora");
  EXPECT_EQ(c->package.version, parse_semver(kVersion).value());
  EXPECT_EQ(c->package.module, "host-app");
  ASSERT_EQ(c->assets.size(), 1u);
  EXPECT_NE(c->assets.at("/index.html").find("This placeholder is never shown."),
            std::string::npos);
  EXPECT_FALSE(c->default_icon);
  const auto& updater = c->facility_settings.at("updater");
  EXPECT_EQ(updater.at("requireSignedVersion"), true);
  EXPECT_EQ(updater.at("windows").at("installMode"), "passive");
  EXPECT_EQ(c->facility_settings.size(), 1u);
}

TEST(AppContext, AnIconThatFailsToLoadLeavesNoIcon) {
  auto c = build_app_context(builtin_assets(), [] { return Result<Image>(fail("no resource")); });
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->default_icon);
  auto d = build_app_context(builtin_assets(), [] {
    return Result<Image>(Image{1, 1, {1, 2, 3, 4}});
  });
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->default_icon);
  EXPECT_EQ(d->default_icon->rgba.size(), 4u);
}

TEST(AppContext, UpdaterKeyIsTrimmedTextOrEmpty) {
  auto c = build_app_context(builtin_assets());
  ASSERT_TRUE(c);
  struct Case {
    nlohmann::json updater;
    std::string key;
  };
  const std::vector<Case> cases = {
      {{{"pubkey", "  abc\n"}}, "abc"},
      {{{"pubkey", "\u3000\t \u3000"}}, ""},  // Unicode white space only
      {{{"pubkey", 42}}, ""},
      {{{"endpoints", nlohmann::json::array()}}, ""},
      {nlohmann::json::array(), ""},
  };
  for (const auto& k : cases) {
    c->facility_settings["updater"] = k.updater;
    EXPECT_EQ(updater_pubkey(*c), k.key) << k.updater.dump();
  }
  c->facility_settings.erase("updater");
  EXPECT_EQ(updater_pubkey(*c), "");
}

TEST(Semver, ParseAndOrder) {
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+",
                          "v1.2.3", "1.2.3-a..b", "1.2.x"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
  // Each version is lower than the next.
  const std::vector<std::string> order = {
      "0.2.3",
      "0.2.4-alpha",
      "0.2.4-alpha.1",
      "0.2.4-alpha.beta",
      "0.2.4-beta.2",
      "0.2.4-beta.11",
      "0.2.4-rc.1",
      "0.2.4",
      "0.2.4+1",
      "0.2.4+2",
      "0.2.4+10",
      "0.2.4+a",
      "0.2.10",
      "1.0.0",
      "18446744073709551615.0.0",
  };
  for (std::size_t i = 0; i + 1 < order.size(); ++i) {
    auto a = parse_semver(order[i]), b = parse_semver(order[i + 1]);
    ASSERT_TRUE(a && b) << order[i] << " " << order[i + 1];
    EXPECT_LT(*a, *b) << order[i] << " < " << order[i + 1];
    EXPECT_EQ(a->text(), order[i]);
  }
  EXPECT_EQ(*parse_semver("1.2.3-beta+x"), *parse_semver("1.2.3-beta+x"));
}

}  // namespace
}  // namespace velmora::host

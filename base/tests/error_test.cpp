#include "base/error.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(Error, PrintsChainWithAlternateForm) {
  Error e = Error("read agent.json", Error("open", Error("permission denied")));
  EXPECT_EQ(fmt::format("{}", e), "read agent.json");
  EXPECT_EQ(fmt::format("{:#}", e), "read agent.json: open: permission denied");
  EXPECT_EQ(e.root().what(), "permission denied");
  Result<int> r = fail("bad {}", 7);
  auto wrapped = with_context(std::move(r), "load");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().full(), "load: bad 7");
}

}  // namespace
}  // namespace velmora

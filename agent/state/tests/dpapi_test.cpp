#include "agent/state/dpapi.hpp"

#include <gtest/gtest.h>

#include <random>

namespace velmora::state {
namespace {

namespace fs = std::filesystem;

TEST(Dpapi, RoundTripAndFailuresGiveNothing) {
  std::random_device rd;
  fs::path dir = fs::temp_directory_path() / ("velmora-dpapi-" + std::to_string(rd()));
  fs::path other = dir / "other";
  std::string login = R"({"token":"abc"})";
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(login.data()),
                                      login.size());
  auto sealed = dpapi_protect(dir, bytes);
  ASSERT_TRUE(sealed);
  auto opened = dpapi_unprotect(dir, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), login);

  ASSERT_TRUE(dpapi_protect(other, bytes));  // another key
  EXPECT_FALSE(dpapi_unprotect(other, *sealed));
  (*sealed)[sealed->size() / 2] ^= 1;
  EXPECT_FALSE(dpapi_unprotect(dir, *sealed));
  EXPECT_FALSE(dpapi_unprotect(dir, bytes));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora::state

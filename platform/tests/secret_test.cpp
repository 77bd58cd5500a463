#include "platform/secret.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

class SecretTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("velmora-secret-" + std::to_string(rd()));
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
  fs::path key_path() const { return dir_ / kUserKeyFileName; }

  fs::path dir_;
};

TEST_F(SecretTest, RoundTripCreatesAPrivateKeyFile) {
  for (std::string_view text : {std::string_view(""), std::string_view("company login"),
                                std::string_view("\0\xFF\x01", 3)}) {
    auto sealed = protect_user_data(dir_, bytes(text));
    ASSERT_TRUE(sealed) << sealed.error().full();
    EXPECT_EQ(sealed->size(), text.size() + kSealedOverhead);
    auto opened = unprotect_user_data(dir_, *sealed);
    ASSERT_TRUE(opened) << opened.error().full();
    EXPECT_EQ(*opened, bytes(text));
  }
  struct stat st {};
  ASSERT_EQ(::stat(key_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  // No temporary key file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(SecretTest, SealingTwiceGivesDifferentBytes) {
  auto a = protect_user_data(dir_, bytes("same"));
  auto b = protect_user_data(dir_, bytes("same"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST_F(SecretTest, AnotherKeyCannotOpen) {
  auto sealed = protect_user_data(dir_ / "user-a", bytes("secret"));
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(protect_user_data(dir_ / "user-b", bytes("other")));
  auto r = unprotect_user_data(dir_ / "user-b", *sealed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "sealed data was made with another key or is damaged");
  // Without any key there is nothing to open with, and none is created.
  EXPECT_FALSE(unprotect_user_data(dir_ / "user-c", *sealed));
  EXPECT_FALSE(fs::exists(dir_ / "user-c" / kUserKeyFileName));
}

TEST_F(SecretTest, EveryTamperedByteIsRefused) {
  auto sealed = protect_user_data(dir_, bytes("login"));
  ASSERT_TRUE(sealed);
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    auto damaged = *sealed;
    damaged[i] ^= 0x40;
    EXPECT_FALSE(unprotect_user_data(dir_, damaged)) << "byte " << i;
  }
}

TEST_F(SecretTest, EveryTruncationIsRefused) {
  auto sealed = protect_user_data(dir_, bytes("login"));
  ASSERT_TRUE(sealed);
  for (std::size_t n = 0; n < sealed->size(); ++n) {
    std::span<const std::uint8_t> cut(sealed->data(), n);
    EXPECT_FALSE(unprotect_user_data(dir_, cut)) << "length " << n;
  }
  auto longer = *sealed;
  longer.push_back(0);
  EXPECT_FALSE(unprotect_user_data(dir_, longer));
}

TEST_F(SecretTest, UnsafeOrDamagedKeyFileIsRefused) {
  auto sealed = protect_user_data(dir_, bytes("login"));
  ASSERT_TRUE(sealed);
  fs::permissions(key_path(), fs::perms::group_read | fs::perms::others_read,
                  fs::perm_options::add);
  auto open = unprotect_user_data(dir_, *sealed);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().what(),
            fmt::format("key file {} is open to other users", key_path().string()));
  EXPECT_FALSE(protect_user_data(dir_, bytes("x")));

  fs::permissions(key_path(), fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
  fs::resize_file(key_path(), 16);
  auto short_key = unprotect_user_data(dir_, *sealed);
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().what(),
            fmt::format("key file {} has wrong length", key_path().string()));

  fs::remove(key_path());
  fs::create_symlink("/etc/hostname", key_path());
  EXPECT_FALSE(protect_user_data(dir_, bytes("x")));
}

TEST_F(SecretTest, ConcurrentFirstUseAgreesOnOneKey) {
  constexpr int kThreads = 8;
  std::vector<std::vector<std::uint8_t>> sealed(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto r = protect_user_data(dir_, bytes("shared"));
      if (r) sealed[i] = std::move(*r);
    });
  }
  for (auto& t : threads)
    t.join();
  for (const auto& s : sealed) {
    ASSERT_FALSE(s.empty());
    auto opened = unprotect_user_data(dir_, s);
    ASSERT_TRUE(opened) << opened.error().full();
    EXPECT_EQ(*opened, bytes("shared"));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace velmora::platform

// Following the input desktop, driven through a provider whose input desktop the test switches.
#include <gtest/gtest.h>

#include <map>

#include "agent/video/desktop_follow.hpp"
#include "log_capture.hpp"

namespace velmora::video {
namespace {

// Checks how ThreadDesktop follows the input desktop, using a fake provider whose current desktop,
// refusals and call counts are plain fields that the tests set and read. Each open gives a new
// handle bound to the name that input held at that moment, so changing input later does not rename
// a handle already open. The fixture hands one provider to DesktopFollow and clears the captured
// log before each test, so log counts start from zero. Tests that expect a switch call enable()
// first.
class SwitchingDesktops final : public DesktopProvider {
 public:
  std::string input = "Default";
  std::map<std::string, bool> refuse;  // desktops that cannot be attached
  int opened = 0, closed = 0, attached = 0;

  std::optional<DesktopHandle> open_input_desktop() override {
    ++opened;
    names_[++next_] = input;
    return next_;
  }
  std::string desktop_name(DesktopHandle d) override { return names_.at(d); }
  Status attach_thread(DesktopHandle d) override {
    // A name missing from refuse is inserted as false, so desktops attach unless a test says
    // otherwise. A refusal returns before the count, so attached holds successes only.
    if (refuse[names_.at(d)]) return fail("access denied");
    ++attached;
    return {};
  }
  void close_desktop(DesktopHandle) override { ++closed; }

 private:
  DesktopHandle next_ = 0;
  std::map<DesktopHandle, std::string> names_;
};

struct DesktopFollowTest : ::testing::Test {
  void SetUp() override { testing::LogCapture::get().clear(); }
  std::size_t logged(const std::string& part) { return testing::LogCapture::get().count(part); }
  // Must stay declared before follow, whose initializer uses it.
  std::shared_ptr<SwitchingDesktops> desktops = std::make_shared<SwitchingDesktops>();
  std::shared_ptr<DesktopFollow> follow = std::make_shared<DesktopFollow>(desktops);
};

TEST_F(DesktopFollowTest, OffOpensNothing) {
  ThreadDesktop thread(follow, "capture-0");
  for (int i = 0; i < 3; ++i)
    thread.follow();
  EXPECT_EQ(desktops->opened, 0);
  EXPECT_FALSE(thread.attached_name());
}

TEST_F(DesktopFollowTest, SwitchesOncePerChangeOfDesktop) {
  follow->enable();
  {
    ThreadDesktop thread(follow, "capture-0");
    thread.follow();
    EXPECT_EQ(logged("following the input desktop|desktop=Default|thread=capture-0"), 1u);
    thread.follow();
    thread.follow();
    // Every follow() opens the input desktop to learn its name, even when nothing changed.
    EXPECT_EQ(desktops->opened, 3);
    EXPECT_EQ(desktops->closed, 2);  // the two handles of the same desktop
    EXPECT_EQ(logged("following the input desktop"), 1u);

    desktops->input = "Winlogon";
    thread.follow();
    thread.follow();
    desktops->input = "Default";
    thread.follow();
    // Six calls opened six handles, but only Default, Winlogon and Default again were changes that
    // attached.
    EXPECT_EQ(desktops->attached, 3);
    EXPECT_EQ(logged("following the input desktop"), 3u);
    EXPECT_EQ(*thread.attached_name(), "Default");
    EXPECT_EQ(desktops->closed, 5);  // + the replaced Default and Winlogon, + one repeat
  }
  EXPECT_EQ(desktops->closed, 6);  // the held handle goes with the thread's record
}

TEST_F(DesktopFollowTest, FailureLoggedOncePerDesktopUntilASuccess) {
  follow->enable();
  ThreadDesktop thread(follow, "input");
  thread.follow();
  desktops->input = "Winlogon";
  desktops->refuse["Winlogon"] = true;
  for (int i = 0; i < 4; ++i)
    thread.follow();
  EXPECT_EQ(logged("cannot switch to the input desktop: access denied|desktop=Winlogon"), 1u);
  EXPECT_EQ(*thread.attached_name(), "Default");  // stays where it was
  desktops->refuse["Winlogon"] = false;
  // This success also forgets the logged failure, which is why the refusal further down logs a
  // second line.
  thread.follow();
  EXPECT_EQ(*thread.attached_name(), "Winlogon");
  desktops->input = "Default";
  thread.follow();
  desktops->input = "Winlogon";
  desktops->refuse["Winlogon"] = true;
  thread.follow();
  thread.follow();
  EXPECT_EQ(logged("cannot switch to the input desktop"), 2u);  // logged again after a success
}

TEST_F(DesktopFollowTest, NoteSwitchFailure) {
  ThreadDesktop thread(follow, "t");
  // True means the failure is new. Only the latest name is remembered, so A counts as new again
  // once B has replaced it.
  EXPECT_TRUE(thread.note_switch_failure("A"));
  EXPECT_FALSE(thread.note_switch_failure("A"));
  EXPECT_TRUE(thread.note_switch_failure("B"));
  EXPECT_TRUE(thread.note_switch_failure("A"));
}

TEST_F(DesktopFollowTest, TheXDesktopIsAlwaysDefault) {
  auto single = std::make_shared<DesktopFollow>();
  single->enable();
  ThreadDesktop thread(single, "capture-1");
  thread.follow();
  thread.follow();
  EXPECT_EQ(*thread.attached_name(), "Default");
  EXPECT_EQ(logged("following the input desktop"), 1u);
}

}  // namespace
}  // namespace velmora::video

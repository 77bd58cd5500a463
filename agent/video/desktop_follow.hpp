// Following the desktop that receives input.
//
// Interface:
//   DesktopProvider: the platform's desktops (open the input desktop, read its name, attach the
//     calling thread, close). default_desktop_provider(): the one desktop "Default", which every
//     thread is always attached to.
//   DesktopFollow(provider): the follow switch, off until enable() (and never off again).
//   ThreadDesktop(follow, thread name): one thread's attachment; follow() attaches the thread to
//     the input desktop unless it is attached to a desktop of that name already (INFO "following
//     the input desktop" on a switch, WARN "cannot switch to the input desktop: ..." once per
//     desktop name until a switch succeeds). The held desktop is closed when it is replaced and
//     when the ThreadDesktop goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace velmora::video {

using DesktopHandle = std::uint64_t;

class DesktopProvider {
 public:
  virtual ~DesktopProvider() = default;
  virtual std::optional<DesktopHandle> open_input_desktop() = 0;
  // Empty when the name cannot be read.
  virtual std::string desktop_name(DesktopHandle desktop) = 0;
  virtual Status attach_thread(DesktopHandle desktop) = 0;
  virtual void close_desktop(DesktopHandle desktop) = 0;
};

std::shared_ptr<DesktopProvider> default_desktop_provider();

class DesktopFollow {
 public:
  explicit DesktopFollow(std::shared_ptr<DesktopProvider> provider = default_desktop_provider())
      : provider_(std::move(provider)) {}

  void enable() noexcept { on_.exchange(true); }
  bool enabled() const noexcept { return on_.load(); }
  DesktopProvider& provider() const noexcept { return *provider_; }

 private:
  std::atomic<bool> on_{false};
  std::shared_ptr<DesktopProvider> provider_;
};

class ThreadDesktop {
 public:
  ThreadDesktop(std::shared_ptr<const DesktopFollow> follow, std::string thread_name)
      : follow_(std::move(follow)), thread_(std::move(thread_name)) {}
  ~ThreadDesktop();
  ThreadDesktop(const ThreadDesktop&) = delete;
  ThreadDesktop& operator=(const ThreadDesktop&) = delete;

  void follow();
  void remember_desktop(DesktopHandle desktop, std::string name);
  // Stores the name; true when the memo was empty or held another name.
  bool note_switch_failure(const std::string& name);

  const std::optional<std::string>& attached_name() const noexcept { return attached_name_; }

 private:
  std::shared_ptr<const DesktopFollow> follow_;
  std::string thread_;
  std::optional<DesktopHandle> attached_;
  std::optional<std::string> attached_name_;
  std::optional<std::string> failure_memo_;
};

}  // namespace velmora::video

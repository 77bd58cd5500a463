// The capture hub: one capture thread per watched display, shared by every subscriber.
//
// Interface:
//   CaptureHub::create(source, follow) -> the agent's one hub (shared).
//   subscribe_display(hub, index) -> a HubSubscription; the first subscriber of a display starts
//     thread "capture-{index}", later ones join it and get its current picture at their first
//     take. Destroying the subscription unsubscribes; the last one stops the thread (it is
//     joined before the destructor returns).
//   HubSubscription::take_latest_frame() -> the newest picture when the thread stored one since
//     the last take, else nothing. Never waits beyond a short lock. on_new_frame(wake) lets a
//     subscriber sleep until the next picture.
//   Pictures are I420 at the encoded size (see DisplayCapture): capture and conversion happen
//     once per display, however many subscribers take them.
//   The capture thread grabs at most every 33 ms: at once when the screen was drawn on after
//     that, else a second later; after a failed grab or a RandR change it lists the displays
//     again, and it retries a failing display every 500 ms (logging the first failure).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "agent/video/desktop_follow.hpp"
#include "agent/video/display.hpp"

namespace velmora::video {

struct HubSlot;
class HubSubscription;

class CaptureHub : public std::enable_shared_from_this<CaptureHub> {
 public:
  static std::shared_ptr<CaptureHub> create(ScreenSource source,
                                            std::shared_ptr<DesktopFollow> follow = nullptr);
  ~CaptureHub();
  CaptureHub(const CaptureHub&) = delete;
  CaptureHub& operator=(const CaptureHub&) = delete;

  const ScreenSource& source() const noexcept { return source_; }
  DesktopFollow& desktop_follow() noexcept { return *follow_; }

  // Displays with a slot (live or stopped); for tests and diagnostics.
  std::size_t slot_count() const;

 private:
  CaptureHub(ScreenSource source, std::shared_ptr<DesktopFollow> follow);
  friend HubSubscription subscribe_display(const std::shared_ptr<CaptureHub>& hub,
                                           std::uint64_t index);
  friend class HubSubscription;

  ScreenSource source_;
  std::shared_ptr<DesktopFollow> follow_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<HubSlot>> displays_;
};

class HubSubscription {
 public:
  HubSubscription() = default;
  HubSubscription(HubSubscription&& other) noexcept;
  HubSubscription& operator=(HubSubscription&& other) noexcept;
  HubSubscription(const HubSubscription&) = delete;
  HubSubscription& operator=(const HubSubscription&) = delete;
  ~HubSubscription();

  // Null when nothing new was stored since the last take (or the slot has no picture yet).
  VideoFramePtr take_latest_frame();
  bool has_new_frame() const;
  // `wake` runs on the capture thread after each new picture (briefly, under the slot's lock)
  // until it is replaced, cleared or the subscription ends.
  void on_new_frame(std::function<void()> wake);
  std::uint64_t display() const noexcept { return display_; }
  explicit operator bool() const noexcept { return slot_ != nullptr; }

 private:
  friend HubSubscription subscribe_display(const std::shared_ptr<CaptureHub>& hub,
                                           std::uint64_t index);
  void release();
  void rekey(const HubSubscription& from);

  std::shared_ptr<CaptureHub> hub_;
  std::shared_ptr<HubSlot> slot_;
  std::uint64_t display_ = 0;
  std::uint64_t last_seen_ = 0;
};

HubSubscription subscribe_display(const std::shared_ptr<CaptureHub>& hub, std::uint64_t index);

}  // namespace velmora::video

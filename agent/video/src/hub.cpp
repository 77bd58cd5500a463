#include "agent/video/hub.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "platform/log.hpp"

namespace velmora::video {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {
constexpr std::string_view kTarget = "agent::hub";
constexpr auto kTick = 33ms;
constexpr auto kRetry = 500ms;
constexpr auto kStill = 1s;
}  // namespace

struct HubSlot {
  std::mutex m;
  std::condition_variable wake;
  std::uint64_t version = 0;
  VideoFramePtr latest;
  // Called under `m` after each new picture; a subscription's entry goes with it.
  std::map<const HubSubscription*, std::function<void()>> watchers;
  std::atomic<std::uint64_t> subscribers{1};
  std::atomic<bool> stop{false};
  std::thread thread;  // touched only under the hub's mutex

  void request_stop() {
    {
      std::lock_guard lock(m);
      stop = true;
    }
    wake.notify_all();
  }
  // Sleeps unless stopped first; false when the slot was stopped.
  bool sleep_for(SteadyClock::duration d) {
    std::unique_lock lock(m);
    return !wake.wait_for(lock, d, [&] { return stop.load(); });
  }
  void store(VideoFramePtr frame) {
    std::lock_guard lock(m);
    if (frame == latest) return;
    ++version;
    latest = std::move(frame);
    for (auto& [who, wake] : watchers)
      wake();
  }
};

namespace {

void capture_hub_thread(const std::shared_ptr<HubSlot>& slot, std::uint64_t index,
                        const ScreenSource& source, std::shared_ptr<const DesktopFollow> follow) {
  const std::string name = fmt::format("capture-{}", index);
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  DisplayCapture capture(source);
  ScreenGrabber& grabber = capture.grabber();
  ThreadDesktop desktop(std::move(follow), name);

  auto list = [&]() -> std::vector<ScreenDisplay> {
    if (source.test_pattern) return list_displays(source);
    auto displays = grabber.displays();
    if (!displays) {
      log::error("agent::screen", "cannot enumerate displays: {}", displays.error().full());
      return {};
    }
    return std::move(*displays);
  };

  std::vector<ScreenDisplay> displays = list();
  if (index >= displays.size()) {
    log::error(kTarget, "display {} not available", index);
    slot->request_stop();
    return;
  }
  ScreenDisplay display = displays[index];
  bool missing = false;
  // The monitors may have moved: take the display's entry from a fresh list.
  auto refresh = [&] {
    displays = list();
    missing = index >= displays.size();
    if (!missing) display = displays[index];
  };

  std::uint32_t counter = 0;
  bool logged = false;
  for (;;) {
    if (slot->stop) return;
    const auto tick = SteadyClock::now();
    desktop.follow();
    if (!source.test_pattern && grabber.changed()) refresh();
    Result<VideoFramePtr> frame = missing ? fail(fmt::format("display {} not available", index))
                                          : capture.capture(display, counter);
    if (!frame) {
      if (!logged)
        log::error(kTarget, "capture failed on display {}: {}", index, frame.error().full());
      logged = true;
      if (!slot->sleep_for(kRetry)) return;
      if (!source.test_pattern) refresh();
      continue;
    }
    logged = false;
    slot->store(std::move(*frame));
    const auto spent = SteadyClock::now() - tick;
    if (spent < kTick && !slot->sleep_for(kTick - spent)) return;
    // A still screen is grabbed again once drawn on (or after a second), at once then.
    if (!source.test_pattern)
      while (!slot->stop && SteadyClock::now() - tick < kStill &&
             !grabber.wait_for_drawing(kTick)) {
      }
    ++counter;
  }
}

void join(std::thread& t) {
  if (t.joinable()) t.join();
}

}  // namespace

std::shared_ptr<CaptureHub> CaptureHub::create(ScreenSource source,
                                               std::shared_ptr<DesktopFollow> follow) {
  if (!follow) follow = std::make_shared<DesktopFollow>();
  return std::shared_ptr<CaptureHub>(new CaptureHub(std::move(source), std::move(follow)));
}

CaptureHub::CaptureHub(ScreenSource source, std::shared_ptr<DesktopFollow> follow)
    : source_(std::move(source)), follow_(std::move(follow)) {}

CaptureHub::~CaptureHub() {
  for (auto& [index, slot] : displays_) {
    slot->request_stop();
    join(slot->thread);
  }
}

std::size_t CaptureHub::slot_count() const {
  std::lock_guard lock(mutex_);
  return displays_.size();
}

HubSubscription subscribe_display(const std::shared_ptr<CaptureHub>& hub, std::uint64_t index) {
  HubSubscription sub;
  sub.hub_ = hub;
  sub.display_ = index;
  std::lock_guard lock(hub->mutex_);
  auto it = hub->displays_.find(index);
  if (it != hub->displays_.end() && !it->second->stop) {
    it->second->subscribers.fetch_add(1);
    sub.slot_ = it->second;
    return sub;
  }
  if (it != hub->displays_.end()) join(it->second->thread);  // stopped: it ends on its own
  auto slot = std::make_shared<HubSlot>();
  hub->displays_[index] = slot;
  try {
    slot->thread =
        std::thread([slot, index, source = hub->source_,
                     follow = std::shared_ptr<const DesktopFollow>(hub->follow_)]() mutable {
          capture_hub_thread(slot, index, source, std::move(follow));
        });
  } catch (const std::system_error& e) {
    log::error(kTarget, "cannot start capture thread: {}", e.what());
  }
  sub.slot_ = std::move(slot);
  return sub;
}

HubSubscription::HubSubscription(HubSubscription&& other) noexcept
    : hub_(std::move(other.hub_)),
      slot_(std::move(other.slot_)),
      display_(other.display_),
      last_seen_(other.last_seen_) {
  rekey(other);
}

// A watcher registered by `from` now belongs to this subscription.
void HubSubscription::rekey(const HubSubscription& from) {
  if (!slot_) return;
  std::lock_guard lock(slot_->m);
  if (auto node = slot_->watchers.extract(&from)) {
    node.key() = this;
    slot_->watchers.insert(std::move(node));
  }
}

HubSubscription& HubSubscription::operator=(HubSubscription&& other) noexcept {
  if (this != &other) {
    release();
    hub_ = std::move(other.hub_);
    slot_ = std::move(other.slot_);
    display_ = other.display_;
    last_seen_ = other.last_seen_;
    rekey(other);
  }
  return *this;
}

HubSubscription::~HubSubscription() {
  release();
}

void HubSubscription::release() {
  if (!slot_) return;
  on_new_frame(nullptr);
  std::thread ending;
  {
    std::lock_guard lock(hub_->mutex_);
    if (slot_->subscribers.fetch_sub(1) == 1) {
      slot_->request_stop();
      auto it = hub_->displays_.find(display_);
      if (it != hub_->displays_.end() && it->second == slot_) {
        ending = std::move(slot_->thread);
        hub_->displays_.erase(it);
      }
    }
  }
  join(ending);  // the capture thread never takes the hub's mutex
  slot_.reset();
  hub_.reset();
}

VideoFramePtr HubSubscription::take_latest_frame() {
  if (!slot_) return nullptr;
  std::lock_guard lock(slot_->m);
  if (slot_->version == last_seen_) return nullptr;
  last_seen_ = slot_->version;
  return slot_->latest;
}

bool HubSubscription::has_new_frame() const {
  if (!slot_) return false;
  std::lock_guard lock(slot_->m);
  return slot_->version != last_seen_;
}

void HubSubscription::on_new_frame(std::function<void()> wake) {
  if (!slot_) return;
  std::lock_guard lock(slot_->m);
  if (wake)
    slot_->watchers[this] = std::move(wake);
  else
    slot_->watchers.erase(this);
}

}  // namespace velmora::video

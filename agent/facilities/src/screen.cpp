#include <mutex>
#include <optional>
#include <utility>

#include "agent/facilities/facilities.hpp"
#include "agent/video/display.hpp"
#include "agent/video/encoder_thread.hpp"
#include "agent/video/hub.hpp"

namespace velmora::facilities {

namespace {

class HubEncoder final : public session::Encoder {
 public:
  explicit HubEncoder(video::EncoderThread thread) : thread_(std::move(thread)) {}
  void command(session::EncoderCommand c) override { (void)thread_.commands().send(std::move(c)); }

 private:
  video::EncoderThread thread_;
};

class XScreen final : public session::ScreenFacility {
 public:
  explicit XScreen(std::string x_display) : x_display_(std::move(x_display)) {}

  std::vector<session::Display> list_displays(bool test_pattern) override {
    // The session and the encoder both name a display by its place in the list.
    return session::viewer_displays(video::list_displays(source(test_pattern)));
  }

  Result<video::CapturedFrame> capture(const session::Display& display) override {
    const bool test_pattern = list_displays(true).front() == display;
    video::ScreenGrabber grabber(source(test_pattern));
    std::vector<video::ScreenDisplay> listed;
    if (test_pattern) {
      listed = video::list_displays(source(true));
    } else {
      auto got = grabber.displays();
      if (!got) return std::unexpected(std::move(got.error()).context("list displays"));
      listed = std::move(*got);
    }
    const std::size_t index = display.info.index;
    if (index >= listed.size()) return fail("no display");
    auto frame = video::capture_display(grabber, listed[index], 0);
    if (!frame) return std::unexpected(std::move(frame.error()));
    return **frame;
  }

  std::uint64_t display_generation(bool test_pattern) override {
    if (test_pattern) return 0;
    std::lock_guard lock(m_);
    if (!watcher_) watcher_.emplace(source(false));
    // Also true while the server cannot be reached; listing connects again.
    if (watcher_->changed()) {
      ++generation_;
      (void)watcher_->displays();
    }
    return generation_;
  }

  Result<std::unique_ptr<session::Encoder>> start_encoder(
      bool test_pattern, runtime::Sender<session::EncodedFrame> frames) override {
    auto sink = [tx = std::move(frames)](video::EncodedFrame&& f) mutable {
      auto sent = tx.try_send(std::move(f));
      if (sent) return video::SinkResult::Sent;
      return sent.error() == runtime::SendError::Full ? video::SinkResult::Full
                                                      : video::SinkResult::Closed;
    };
    return std::make_unique<HubEncoder>(
        video::start_encoder_thread(hub(test_pattern), std::move(sink)));
  }

 private:
  video::ScreenSource source(bool test_pattern) const {
    return video::ScreenSource{test_pattern, x_display_};
  }
  // The agent's one hub of each source, shared by its sessions.
  std::shared_ptr<video::CaptureHub> hub(bool test_pattern) {
    std::lock_guard lock(m_);
    auto& slot = test_pattern ? pattern_hub_ : screen_hub_;
    if (!slot) slot = video::CaptureHub::create(source(test_pattern));
    return slot;
  }

  const std::string x_display_;
  std::mutex m_;
  std::shared_ptr<video::CaptureHub> screen_hub_;
  std::shared_ptr<video::CaptureHub> pattern_hub_;
  // The X connection that watches RandR for the sessions, and its count of changes.
  std::optional<video::ScreenGrabber> watcher_;
  std::uint64_t generation_ = 0;
};

}  // namespace

std::shared_ptr<session::ScreenFacility> screen_facility(std::string x_display) {
  return std::make_shared<XScreen>(std::move(x_display));
}

}  // namespace velmora::facilities

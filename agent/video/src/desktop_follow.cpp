#include "agent/video/desktop_follow.hpp"

#include "platform/log.hpp"

namespace velmora::video {
namespace {

constexpr std::string_view kTarget = "agent::desktop::imp";

// X has one desktop: every thread is on it.
class SingleDesktop final : public DesktopProvider {
 public:
  std::optional<DesktopHandle> open_input_desktop() override { return 1; }
  std::string desktop_name(DesktopHandle) override { return "Default"; }
  Status attach_thread(DesktopHandle) override { return {}; }
  void close_desktop(DesktopHandle) override {}
};

}  // namespace

std::shared_ptr<DesktopProvider> default_desktop_provider() {
  return std::make_shared<SingleDesktop>();
}

ThreadDesktop::~ThreadDesktop() {
  if (attached_) follow_->provider().close_desktop(*attached_);
}

void ThreadDesktop::remember_desktop(DesktopHandle desktop, std::string name) {
  if (attached_) follow_->provider().close_desktop(*attached_);
  attached_ = desktop;
  attached_name_ = std::move(name);
}

bool ThreadDesktop::note_switch_failure(const std::string& name) {
  const bool fresh = failure_memo_ != name;
  failure_memo_ = name;
  return fresh;
}

void ThreadDesktop::follow() {
  if (!follow_->enabled()) return;
  DesktopProvider& provider = follow_->provider();
  const auto desktop = provider.open_input_desktop();
  if (!desktop) return;
  std::string name = provider.desktop_name(*desktop);
  if (attached_name_ == name) {
    provider.close_desktop(*desktop);
    return;
  }
  if (auto ok = provider.attach_thread(*desktop); !ok) {
    if (note_switch_failure(name))
      log::event(log::Level::Warn, kTarget, {{"desktop", name}},
                 "cannot switch to the input desktop: {}", ok.error().full());
    provider.close_desktop(*desktop);
    return;
  }
  failure_memo_.reset();
  log::event(log::Level::Info, kTarget, {{"desktop", name}, {"thread", thread_}},
             "following the input desktop");
  remember_desktop(*desktop, std::move(name));
}

}  // namespace velmora::video

#include <mutex>
#include <utility>

#include "agent/desktop/clipboard.hpp"
#include "agent/desktop/input.hpp"
#include "agent/facilities/facilities.hpp"

namespace velmora::facilities {

namespace {

class XInput final : public session::InputSink {
 public:
  explicit XInput(runtime::Sender<desktop::InputEvent> events) : events_(std::move(events)) {}
  bool push(session::InputEvent e) override { return events_.try_send(std::move(e)).has_value(); }

 private:
  runtime::Sender<desktop::InputEvent> events_;
};

class XInputFacility final : public session::InputFacility {
 public:
  explicit XInputFacility(std::string x_display) : x_display_(std::move(x_display)) {}
  Result<std::unique_ptr<session::InputSink>> start(
      bool dry_run, runtime::Sender<desktop::PointerPos> cursor) override {
    return std::make_unique<XInput>(
        desktop::start_input_thread(std::move(cursor), dry_run, x_display_));
  }

 private:
  const std::string x_display_;
};

class XClipboard final : public session::ClipboardSink {
 public:
  explicit XClipboard(runtime::Sender<desktop::ClipboardCommand> commands)
      : commands_(std::move(commands)) {}

  bool write(desktop::ClipboardValue value,
             runtime::Sender<desktop::ClipboardReply> reply) override {
    return commands_.try_send(desktop::ClipboardSet{std::move(value), std::move(reply)})
        .has_value();
  }
  void poll_soon() override { (void)commands_.try_send(desktop::ClipboardPollSoon{}); }

 private:
  runtime::Sender<desktop::ClipboardCommand> commands_;
};

class XClipboardFacility final : public session::ClipboardFacility {
 public:
  explicit XClipboardFacility(std::string x_display) : x_display_(std::move(x_display)) {}

  Result<std::unique_ptr<session::ClipboardSink>> start(
      runtime::Sender<desktop::ClipboardUpdate> changes) override {
    auto host = this->host();
    if (!host) return std::unexpected(std::move(host.error()));
    return std::make_unique<XClipboard>(
        desktop::start_clipboard_thread(std::move(changes), std::move(*host)));
  }

 private:
  // The one owner outlives every session, so a value pasted by a viewer stays.
  Result<std::shared_ptr<desktop::ClipboardHost>> host() {
    std::lock_guard lock(m_);
    if (!host_) {
      auto opened = desktop::ClipboardHost::open(x_display_);
      if (!opened) return std::unexpected(std::move(opened.error()).context("open the clipboard"));
      host_ = std::move(*opened);
    }
    return host_;
  }

  const std::string x_display_;
  std::mutex m_;
  std::shared_ptr<desktop::ClipboardHost> host_;
};

}  // namespace

std::shared_ptr<session::InputFacility> input_facility(std::string x_display) {
  return std::make_shared<XInputFacility>(std::move(x_display));
}

std::shared_ptr<session::ClipboardFacility> clipboard_facility(std::string x_display) {
  return std::make_shared<XClipboardFacility>(std::move(x_display));
}

}  // namespace velmora::facilities

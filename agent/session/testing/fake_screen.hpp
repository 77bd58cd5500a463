// A screen facility for the session tests: displays the test sets, and an encoder that records
// the session's commands and hands on the pictures the test gives.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "agent/session/facilities.hpp"

namespace velmora::session::testing {

// A screen of given displays whose encoder records its commands and sends what the test gives.
struct FakeScreen : ScreenFacility {
  struct Recorder : Encoder {
    std::shared_ptr<FakeScreen> owner;
    void command(EncoderCommand c) override {
      std::lock_guard g(owner->mu);
      owner->commands.push_back(std::move(c));
    }
  };
  std::vector<Display> list_displays(bool) override {
    std::lock_guard g(mu);
    return displays;
  }
  Result<CapturedFrame> capture(const Display& d) override {
    return CapturedFrame{video::test_pattern_frame(d.info.width, d.info.height, 0), d.info.width,
                         d.info.height};
  }
  std::uint64_t display_generation(bool) override { return generation.load(); }
  Result<std::unique_ptr<Encoder>> start_encoder(bool, runtime::Sender<EncodedFrame> tx) override {
    std::lock_guard g(mu);
    frames = std::move(tx);
    auto r = std::make_unique<Recorder>();
    r->owner = self.lock();
    return std::unique_ptr<Encoder>(std::move(r));
  }

  void set_displays(std::vector<Display> list) {
    std::lock_guard g(mu);
    displays = std::move(list);
    ++generation;
  }
  bool send(EncodedFrame f) {
    std::lock_guard g(mu);
    return frames.try_send(std::move(f)).has_value();
  }
  std::vector<EncoderCommand> taken() {
    std::lock_guard g(mu);
    return commands;
  }
  // The rates of the SetRate commands so far.
  std::vector<Rate> set_rates() {
    std::vector<Rate> out;
    for (auto& c : taken())
      if (auto* r = std::get_if<video::SetRateCommand>(&c)) out.push_back(r->rate);
    return out;
  }

  std::weak_ptr<FakeScreen> self;
  std::mutex mu;
  std::vector<Display> displays;
  std::atomic<std::uint64_t> generation{0};
  runtime::Sender<EncodedFrame> frames;
  std::vector<EncoderCommand> commands;
};

inline Display test_display(std::uint32_t index, std::uint32_t w, std::uint32_t h, std::int32_t x) {
  return Display{
      protocol::DisplayInfo{index, "Monitor " + std::to_string(index + 1), w, h, index == 0}, x, 0};
}

inline std::shared_ptr<FakeScreen> fake_screen(std::vector<Display> displays) {
  auto s = std::make_shared<FakeScreen>();
  s->self = s;
  s->displays = std::move(displays);
  return s;
}

}  // namespace velmora::session::testing

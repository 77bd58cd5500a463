// Facilities for the session tests that record what the session did or answer as the test says:
// input, window scans, device services and a Ctrl+Alt+Del service that does not answer.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "agent/session/facilities.hpp"
#include "platform/testing/event_log.hpp"

namespace velmora::session::testing {

// Input the session handed to its input thread.
struct RecordingInput : InputFacility {
  struct Sink : InputSink {
    std::shared_ptr<RecordingInput> owner;
    bool push(InputEvent e) override {
      owner->events.push(std::move(e));
      return true;
    }
  };
  Result<std::unique_ptr<InputSink>> start(bool, runtime::Sender<PointerPos> cursor) override {
    if (drop_cursor)
      cursor = {};  // the cursor queue ends at once
    else
      this->cursor = cursor;
    auto s = std::make_unique<Sink>();
    s->owner = self.lock();
    return std::unique_ptr<InputSink>(std::move(s));
  }
  std::vector<InputEvent> take() { return events.take(); }
  std::weak_ptr<RecordingInput> self;
  bool drop_cursor = false;
  runtime::Sender<PointerPos> cursor;
  velmora::testing::EventLog<InputEvent> events;
};

inline std::shared_ptr<RecordingInput> recording_input(bool drop_cursor = false) {
  auto r = std::make_shared<RecordingInput>();
  r->self = r;
  r->drop_cursor = drop_cursor;
  return r;
}

// A window scan whose answers the test sets.
struct ScriptedScanner : WindowScanner {
  Result<WindowScan> scan() override {
    std::lock_guard g(mu);
    ++scans;
    return next;
  }
  void set(Result<WindowScan> r) {
    std::lock_guard g(mu);
    next = std::move(r);
  }
  std::mutex mu;
  int scans = 0;
  Result<WindowScan> next = WindowScan{};
};

// A Ctrl+Alt+Del service that does not answer until released (3 s at most) and ignores the
// deadline it is given.
struct StuckSas : SasClient {
  SasOutcome send(std::chrono::steady_clock::time_point) override {
    (void)released.wait_for_count(1, std::chrono::seconds(3));
    calls.push(1);
    return {};
  }
  void release() { released.push(true); }
  velmora::testing::EventLog<bool> released;
  velmora::testing::EventLog<int> calls;
};

// Block input calls the session made; restart always works.
struct RecordingDevices : DeviceControl {
  Status restart_computer(bool) override { return {}; }
  Status block_input(std::string_view, bool on, bool) override {
    calls.push(on);
    return {};
  }
  std::vector<bool> take() { return calls.take(); }
  velmora::testing::EventLog<bool> calls;
};

}  // namespace velmora::session::testing

// A state built on a real agent.json in a temporary folder, with recording services and a
// hand-driven clock.
#pragma once

#include <unistd.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/state/agent_state.hpp"
#include "agent/state/tests/test_util.hpp"
#include "platform/atomic_file.hpp"
#include "platform/testing/no_dac_override.hpp"

namespace velmora::state::testing {

// A bounded control queue that closes when the last sending end is gone. The runtime's channel
// is the real one, but the state lies below the runtime and its tests do not link it; the
// link's tests drive the state with real channels.
struct ControlQueue {
  std::deque<HostCommand> items;
  bool closed = false;
  std::size_t capacity = kControlQueueCapacity;

  static ControlSend sender(const std::shared_ptr<ControlQueue>& q) {
    struct End {
      std::shared_ptr<ControlQueue> q;
      ~End() { q->closed = true; }
    };
    auto end = std::shared_ptr<End>(new End{q});
    return [end](HostCommand c) {
      auto& q = *end->q;
      if (q.closed || q.items.size() >= q.capacity) return false;
      q.items.push_back(std::move(c));
      return true;
    };
  }
};

// What an admitted session reports.
inline SessionUpdate connected_update() {
  SessionUpdate u;
  u.connected = true;
  u.status = SessionStatus::Connected;
  u.admitted_via = "password";
  return u;
}

inline AgentConfig fixture_config() {
  AgentConfig c;
  c.device_id = "123456789";
  c.device_secret = std::string(64, 'e');
  c.salt = "AAECAwQFBgcICQoLDA0ODw==";
  return c;
}

struct Recorded {
  std::vector<std::pair<std::string, nlohmann::json>> audits;
  int reconnect = 0, devices_changed = 0, watch_lists_changed = 0, ui_changed = 0;
  int keep_awake_calls = 0;
  int sessions_gone = 0;
  std::vector<std::shared_ptr<std::atomic<bool>>> keep_awake_flags;
  std::vector<bool> log_shipping;
};

class StateFixture {
 public:
  StateFixture() : path_(dir_.path() / "agent.json") {}

  std::shared_ptr<AgentState> make(AgentConfig config = fixture_config(), StateFlags flags = {},
                                   std::string server_url = "wss://s.example/ws/agent") {
    EXPECT_TRUE(save_config(path_, config));
    auto state = new_agent_state(std::move(config), path_, std::move(server_url), flags, file_root,
                                 services());
    EXPECT_TRUE(state) << state.error().full();
    return state ? *state : nullptr;
  }

  StateServices services() {
    StateServices s;
    auto rec = rec_;
    auto clock = clock_;
    s.record_audit = [rec](std::string_view kind, nlohmann::json d) {
      rec->audits.emplace_back(std::string(kind), std::move(d));
    };
    s.audit_pending = [] { return std::uint64_t{3}; };
    s.keep_awake = [rec](bool dry_run) -> std::optional<KeepAwakeHandle> {
      ++rec->keep_awake_calls;
      if (dry_run) return std::nullopt;
      auto flag = std::make_shared<std::atomic<bool>>(false);
      rec->keep_awake_flags.push_back(flag);
      return KeepAwakeHandle{flag};
    };
    s.sessions_gone = [rec] { ++rec->sessions_gone; };
    s.autostart_enabled = [] { return true; };
    s.switch_log_shipping = [rec](bool on) { rec->log_shipping.push_back(on); };
    s.notify_reconnect = [rec] { ++rec->reconnect; };
    s.notify_devices_changed = [rec] { ++rec->devices_changed; };
    s.notify_watch_lists_changed = [rec] { ++rec->watch_lists_changed; };
    s.notify_ui_changed = [rec] { ++rec->ui_changed; };
    s.clock = clock;
    return s;
  }

  // Makes saves from this thread fail for real: the folder takes no new file, even for root.
  void block_saves() {
    namespace fs = std::filesystem;
    fs::permissions(path_.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    no_override_.emplace();
  }
  void unblock_saves() {
    no_override_.reset();
    std::filesystem::permissions(path_.parent_path(), std::filesystem::perms::owner_all);
  }

  void advance(Clock::duration d) { clock_->advance(d); }

  const std::filesystem::path& path() const { return path_; }
  std::string file() const { return read_file(path_); }
  Recorded& rec() { return *rec_; }

  std::optional<std::filesystem::path> file_root;

 private:
  TempDir dir_;
  std::optional<velmora::testing::NoDacOverride> no_override_;  // while saves are blocked
  std::filesystem::path path_;
  std::shared_ptr<Recorded> rec_ = std::make_shared<Recorded>();
  std::shared_ptr<ManualClock> clock_ = [] {
    auto c = std::make_shared<ManualClock>();
    c->advance(std::chrono::hours(99));
    return c;
  }();
};

}  // namespace velmora::state::testing

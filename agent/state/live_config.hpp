// The live agent.json record under its lock, and the one way of changing it: take the lock, copy
// the record, change the copy, save it while still holding the lock, and put it in place only
// when the save succeeded. A failed save changes neither the file nor memory.
#pragma once

#include <filesystem>
#include <mutex>
#include <utility>

#include "agent/state/config.hpp"
#include "base/error.hpp"

namespace velmora::state {

class LiveConfig {
 public:
  LiveConfig(AgentConfig config, std::filesystem::path path)
      : path_(std::move(path)), config_(std::move(config)) {}
  LiveConfig(const LiveConfig&) = delete;
  LiveConfig& operator=(const LiveConfig&) = delete;

  const std::filesystem::path& path() const { return path_; }

  AgentConfig snapshot() const {
    std::lock_guard lock(mu_);
    return config_;
  }

  // Calls `f` with the live record under the lock and returns what it returns.
  template <class F>
  decltype(auto) read(F&& f) const {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(config_);
  }

  // One change: holds the lock from `change()` until it goes out of scope.
  class Change {
   public:
    const AgentConfig& live() const { return owner_->config_; }
    // Saves `copy` and puts it in place; on failure nothing changes and the save error is
    // returned.
    Status commit(AgentConfig copy) {
      if (auto saved = save_config(owner_->path_, copy); !saved) return saved;
      owner_->config_ = std::move(copy);
      return {};
    }

   private:
    friend class LiveConfig;
    explicit Change(LiveConfig& owner) : owner_(&owner), lock_(owner.mu_) {}
    LiveConfig* owner_;
    std::unique_lock<std::mutex> lock_;
  };
  Change change() { return Change(*this); }

 private:
  const std::filesystem::path path_;
  mutable std::mutex mu_;
  AgentConfig config_;
};

}  // namespace velmora::state

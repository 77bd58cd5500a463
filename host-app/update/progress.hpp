// The phase of a self-update under way, shared between the update task and the tray.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace velmora::host::update {

struct Downloading {
  std::string version;
  std::optional<std::uint8_t> percent;  // none while the total size is unknown
  bool operator==(const Downloading&) const = default;
};
struct Waiting {
  std::string version;
  bool operator==(const Waiting&) const = default;
};
struct Installing {
  std::string version;
  bool operator==(const Installing&) const = default;
};
using UpdatePhase = std::variant<Downloading, Waiting, Installing>;

// Empty while no update is under way.
class Progress {
 public:
  std::optional<UpdatePhase> read() const {
    std::lock_guard lock(mu_);
    return phase_;
  }
  void set(std::optional<UpdatePhase> phase) {
    std::lock_guard lock(mu_);
    phase_ = std::move(phase);
  }

 private:
  mutable std::mutex mu_;
  std::optional<UpdatePhase> phase_;
};

inline std::optional<UpdatePhase> read_progress(const Progress& p) {
  return p.read();
}
inline void set_progress(Progress& p, std::optional<UpdatePhase> phase) {
  p.set(std::move(phase));
}

// The tray text of a phase.
std::string update_progress_text(const UpdatePhase& phase);

}  // namespace velmora::host::update

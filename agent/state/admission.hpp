// Admission gates for viewers: the allow list and session limits before a session is created,
// and the per-source limit on failed password proofs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.hpp"

namespace velmora::state {

enum class AdmissionRefusal : std::uint8_t { Forbidden, Busy, Limit };

// "forbidden", "busy" or "limit".
std::string_view refusal_code(AdmissionRefusal refusal) noexcept;

// One entry of the session registry as admission sees it.
struct SessionSource {
  std::string source;
  bool connected = false;
};

// Sessions not yet connected, in total and from one source, at which a request is refused.
inline constexpr std::size_t kMaxPendingSessions = 16;
inline constexpr std::size_t kMaxPendingPerSource = 4;

// Decides whether a connect request from `source` may proceed, given the allow list and the
// viewer limit of the current settings and the sessions registered now. A list that does not
// parse allows no source.
std::optional<AdmissionRefusal> admission_check(std::span<const std::string> allow_cidrs,
                                                std::uint32_t max_viewers,
                                                std::span<const SessionSource> sessions,
                                                std::string_view source);

// Failed password proofs per source. Not thread-safe; the owner guards it with a lock.
class AuthRateLimiter {
 public:
  using Clock = velmora::Clock;

  static constexpr std::size_t kMaxFailures = 5;
  static constexpr Clock::duration kWindow = std::chrono::seconds(60);
  static constexpr std::size_t kMaxSources = 4096;

  // True when 5 or more failures of the source are younger than 60 s at `now`.
  bool is_limited(std::string_view source, Clock::time_point now);

  // Records one failure of the source at `now`. When the table is full and a sweep of expired
  // failures frees no room, the source whose last failure is oldest is evicted.
  void record_failure(std::string_view source, Clock::time_point now);

  std::size_t source_count() const noexcept { return failures_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  using Queue = std::deque<Clock::time_point>;

  static void drop_old(Queue& q, Clock::time_point now);
  void make_room(Clock::time_point now);

  std::unordered_map<std::string, Queue, Hash, std::equal_to<>> failures_;
};

}  // namespace velmora::state

#include "agent/state/admission.hpp"

#include <algorithm>

#include "agent/state/cidr.hpp"
#include "platform/log.hpp"

namespace velmora::state {

std::string_view refusal_code(AdmissionRefusal refusal) noexcept {
  switch (refusal) {
    case AdmissionRefusal::Forbidden:
      return "forbidden";
    case AdmissionRefusal::Busy:
      return "busy";
    case AdmissionRefusal::Limit:
      return "limit";
  }
  return "forbidden";
}

std::optional<AdmissionRefusal> admission_check(std::span<const std::string> allow_cidrs,
                                                std::uint32_t max_viewers,
                                                std::span<const SessionSource> sessions,
                                                std::string_view source) {
  auto list = parse_cidr_list(allow_cidrs);
  if (!list || !cidr_allows(*list, source)) {
    log::warn("agent::state", "ALARM: connection from {} refused by the IP allow-list", source);
    return AdmissionRefusal::Forbidden;
  }
  if (sessions.size() >= max_viewers) return AdmissionRefusal::Busy;
  std::size_t pending = 0;
  std::size_t pending_here = 0;
  for (const auto& s : sessions) {
    if (s.connected) continue;
    ++pending;
    if (s.source == source) ++pending_here;
  }
  if (pending >= kMaxPendingSessions || pending_here >= kMaxPendingPerSource) {
    log::warn("agent::state", "ALARM: pre-auth limit reached for {}", source);
    return AdmissionRefusal::Limit;
  }
  return std::nullopt;
}

void AuthRateLimiter::drop_old(Queue& q, Clock::time_point now) {
  while (!q.empty() && now - q.front() >= kWindow)
    q.pop_front();
}

bool AuthRateLimiter::is_limited(std::string_view source, Clock::time_point now) {
  auto it = failures_.find(source);
  if (it == failures_.end()) return false;
  drop_old(it->second, now);
  return it->second.size() >= kMaxFailures;
}

void AuthRateLimiter::make_room(Clock::time_point now) {
  for (auto it = failures_.begin(); it != failures_.end();) {
    drop_old(it->second, now);
    it = it->second.empty() ? failures_.erase(it) : std::next(it);
  }
  if (failures_.size() < kMaxSources) return;
  // Dropping the new failure would leave every new source unlimited once the table is full;
  // the source that failed least recently gives way instead.
  auto oldest = std::min_element(
      failures_.begin(), failures_.end(),
      [](const auto& a, const auto& b) { return a.second.back() < b.second.back(); });
  failures_.erase(oldest);
}

void AuthRateLimiter::record_failure(std::string_view source, Clock::time_point now) {
  auto it = failures_.find(source);
  if (it == failures_.end()) {
    if (failures_.size() >= kMaxSources) make_room(now);
    it = failures_.emplace(std::string(source), Queue{}).first;
  }
  Queue& q = it->second;
  drop_old(q, now);
  q.push_back(now);
  // Only the newest failures can decide the limit; older ones beyond that are dead weight.
  while (q.size() > kMaxFailures)
    q.pop_front();
}

}  // namespace velmora::state

// The audit events an agent state recorded, caught through its record_audit hook.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::agent_testing {

struct Audits {
  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::json>> events;

  // A record_audit hook that keeps every event in `audits`.
  static std::function<void(std::string_view, nlohmann::json)> recorder(
      std::shared_ptr<Audits> audits) {
    return [audits = std::move(audits)](std::string_view kind, nlohmann::json detail) {
      std::lock_guard g(audits->mu);
      audits->events.emplace_back(std::string(kind), std::move(detail));
    };
  }
  std::vector<std::pair<std::string, nlohmann::json>> snapshot() {
    std::lock_guard g(mu);
    return events;
  }
  // The details of the events of one kind, in order.
  std::vector<nlohmann::json> of(std::string_view kind) {
    std::lock_guard g(mu);
    std::vector<nlohmann::json> out;
    for (const auto& [k, d] : events)
      if (k == kind) out.push_back(d);
    return out;
  }
};

}  // namespace velmora::agent_testing

/*
 * Builds a hook that hands audit events to a pool, so its caller does not wait for the write.
 */
#include "agent/link/agent_context.hpp"

#include <boost/asio/post.hpp>

namespace velmora::runtime {

std::function<void(std::string_view, nlohmann::json)> audit_recorder(
    std::shared_ptr<asio::thread_pool> pool, services::AuditQueue queue) {
  return [pool = std::move(pool), queue = std::move(queue)](std::string_view kind,
                                                            nlohmann::json detail) {
    // The kind is copied into a string because the viewed text may be gone when the handler runs.
    asio::post(*pool, [queue, kind = std::string(kind), detail = std::move(detail)]() mutable {
      services::record_audit_event(queue, std::move(kind), std::move(detail));
    });
  };
}

}  // namespace velmora::runtime

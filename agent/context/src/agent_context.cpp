/*
 * Builds the hook that takes audit writes off the caller's thread.
 */
#include "agent/context/agent_context.hpp"

#include <boost/asio/post.hpp>

namespace velmora::context {

std::function<void(std::string_view, nlohmann::json)> audit_recorder(
    std::shared_ptr<runtime::asio::thread_pool> pool, telemetry::AuditQueue queue) {
  return [pool = std::move(pool), queue = std::move(queue)](std::string_view kind,
                                                            nlohmann::json detail) {
    // The kind is copied into a string because the caller's view may be gone when the job runs;
    // mutable lets the job move both values out.
    runtime::asio::post(*pool,
                        [queue, kind = std::string(kind), detail = std::move(detail)]() mutable {
                          telemetry::record_audit_event(queue, std::move(kind), std::move(detail));
                        });
  };
}

}  // namespace velmora::context

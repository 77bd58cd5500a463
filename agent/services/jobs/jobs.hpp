// The server's device jobs: each runs its device service on the blocking pool and answers on the
// server link; a closed link drops the answer.
#pragma once

#include "agent/link/agent_context.hpp"
#include "protocol/signal.hpp"

namespace velmora::runtime {

Task<void> printer_check_job(protocol::ServerToAgent::PrinterCheck req, ServerLinkSender link,
                             std::shared_ptr<const AgentContext> ctx);
Task<void> printer_test_job(protocol::ServerToAgent::PrinterTest req, ServerLinkSender link,
                            std::shared_ptr<const AgentContext> ctx);
Task<void> program_control_job(protocol::ServerToAgent::ProgramControl req, ServerLinkSender link,
                               std::shared_ptr<const AgentContext> ctx);
Task<void> log_collect_job(protocol::ServerToAgent::LogCollect req, ServerLinkSender link,
                           std::shared_ptr<const AgentContext> ctx);
Task<void> wake_job(protocol::ServerToAgent::Wake req, ServerLinkSender link,
                    std::shared_ptr<const AgentContext> ctx);

}  // namespace velmora::runtime

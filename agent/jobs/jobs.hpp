// The server's device jobs: each runs its device service on the blocking pool and answers on the
// server link; a closed link drops the answer.
#pragma once

#include "agent/context/agent_context.hpp"
#include "protocol/signal.hpp"

namespace velmora::jobs {

runtime::Task<void> printer_check_job(protocol::ServerToAgent::PrinterCheck req,
                                      context::ServerLinkSender link,
                                      std::shared_ptr<const context::AgentContext> ctx);
runtime::Task<void> printer_test_job(protocol::ServerToAgent::PrinterTest req,
                                     context::ServerLinkSender link,
                                     std::shared_ptr<const context::AgentContext> ctx);
runtime::Task<void> program_control_job(protocol::ServerToAgent::ProgramControl req,
                                        context::ServerLinkSender link,
                                        std::shared_ptr<const context::AgentContext> ctx);
runtime::Task<void> log_collect_job(protocol::ServerToAgent::LogCollect req,
                                    context::ServerLinkSender link,
                                    std::shared_ptr<const context::AgentContext> ctx);
runtime::Task<void> wake_job(protocol::ServerToAgent::Wake req, context::ServerLinkSender link,
                             std::shared_ptr<const context::AgentContext> ctx);

}  // namespace velmora::jobs

// Runs arbitrary server messages through a registered connection's whole loop: decoding, the
// dispatch, the sessions' inboxes, the jobs and the state, with a link of its own in place of the
// WebSocket. An input holds one or more messages separated by NUL bytes (a connect_request then
// signals for its session, say); the loop must take each, then end at the link's end.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/context/agent_context.hpp"
#include "agent/signal_client/signal_loop.hpp"
#include "agent/state/config.hpp"
#include "agent/telemetry/audit.hpp"
#include "base/clock.hpp"
#include "platform/testing/files.hpp"

namespace {

using namespace velmora;
namespace asio = boost::asio;

// Gives the input's messages, then an orderly end; what the agent writes is dropped.
class FuzzLink final : public signal_client::TextLink {
 public:
  explicit FuzzLink(std::deque<std::string> frames) : frames_(std::move(frames)) {}
  runtime::Task<Status> write_text(std::string) override { co_return Status{}; }
  runtime::Task<Result<std::optional<std::string>>> read_text() override {
    if (frames_.empty()) co_return std::optional<std::string>{};
    std::string next = std::move(frames_.front());
    frames_.pop_front();
    co_return std::optional(std::move(next));
  }
  runtime::Task<void> close() override { co_return; }

 private:
  std::deque<std::string> frames_;
};

struct Agent {
  testing::TempDir dir{"velmora-fuzz-signal"};
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  std::shared_ptr<asio::thread_pool> pool = std::make_shared<asio::thread_pool>(2);
  std::shared_ptr<context::AgentContext> ctx = std::make_shared<context::AgentContext>();

  Agent() {
    ::setenv("HOME", dir.path().c_str(), 1);
    ::setenv("VELMORA_LOG_DIR", (dir.path() / "logs").c_str(), 1);
    auto signals = std::make_shared<context::AgentSignals>();
    auto audit = telemetry::load_audit_queue(dir.path() / "audit-queue.jsonl");
    auto clock = std::make_shared<ManualClock>();
    state::StateServices s;
    signals->wire(s);
    s.clock = clock;
    s.record_audit = context::audit_recorder(pool, audit);
    auto config = state::new_config();
    if (!config || !state::save_config(dir.path() / "agent.json", *config)) std::abort();
    auto st = state::new_agent_state(std::move(*config), dir.path() / "agent.json",
                                     "wss://127.0.0.1:9/ws/agent", {}, std::nullopt, std::move(s));
    if (!st) std::abort();
    ctx->state = std::move(*st);
    ctx->signals = signals;
    ctx->audit = audit;
    ctx->devices = std::make_shared<context::DeviceServices>();
    ctx->clock = clock;
    ctx->pool = pool.get();
    thread = std::thread([this] { io.run(); });
  }
};

Agent& agent() {
  static Agent& a = *new Agent();
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Agent& a = agent();
  std::deque<std::string> frames;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (;;) {
    const auto nul = input.find('\0');
    frames.emplace_back(input.substr(0, nul));
    if (nul == std::string_view::npos) break;
    input.remove_prefix(nul + 1);
  }
  auto link = std::make_shared<FuzzLink>(std::move(frames));
  auto strand = asio::make_strand(a.io);
  auto ended = asio::co_spawn(strand,
                              signal_client::serve_connection(
                                  link, a.ctx, "wss://127.0.0.1:9/ws/agent", a.io.get_executor()),
                              asio::use_future);
  // A server error ends the loop with a failure; anything else with the link's end.
  if (ended.wait_for(std::chrono::seconds(20)) != std::future_status::ready) std::abort();
  (void)ended.get();
  return 0;
}

// Runs arbitrary server messages through a registered connection's dispatch: the decoding, then
// what the agent does with each message (the sessions and their inboxes, the server's jobs, the
// state), with the agent's answers encoded and written to a link of its own in place of the
// WebSocket. An input holds messages separated by runs of NUL bytes (a connect_request then
// signals for its session, say). One agent serves every input, on the fuzzing thread alone: its io
// context and its blocking pool are worked off here, each input to its end, when every session
// the input started has ended and the audit events it recorded are written (and then
// acknowledged, so the queue stays as small as it was).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/context/agent_context.hpp"
#include "agent/signal_client/dispatch.hpp"
#include "agent/state/config.hpp"
#include "agent/telemetry/audit.hpp"
#include "base/clock.hpp"
#include "platform/log_setup.hpp"

namespace {

using namespace velmora;
namespace asio = boost::asio;

// Takes what the agent writes and drops it; the dispatch never reads from it.
class DropLink final : public signal_client::TextLink {
 public:
  runtime::Task<Status> write_text(std::string) override { co_return Status{}; }
  runtime::Task<Result<std::optional<std::string>>> read_text() override {
    co_return std::optional<std::string>{};
  }
  runtime::Task<void> close() override { co_return; }
};

// The agent's folder, in memory where the system has a memory file system: the state and the
// audit queue flush each change to disk.
std::filesystem::path agent_folder() {
  std::error_code ec;
  const std::filesystem::path shm = "/dev/shm";
  auto base = std::filesystem::is_directory(shm, ec) ? shm : std::filesystem::temp_directory_path();
  auto dir = base / ("velmora-fuzz-signal-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir);
  // The agent lives until the process ends; its folder goes then.
  static const std::filesystem::path folder = dir;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  });
  return dir;
}

// The pool's jobs run on the fuzzing thread too: a pool without threads of its own, whose queue
// the fuzzer works off itself.
class InlinePool {
 public:
  asio::thread_pool& pool() { return *pool_; }
  const std::shared_ptr<asio::thread_pool>& shared() const { return pool_; }
  // Runs what is queued now and what that queues; the count of jobs run.
  std::size_t poll() {
    boost::system::error_code ec;
    return queue_.poll(ec);
  }

 private:
  std::shared_ptr<asio::thread_pool> pool_ = std::make_shared<asio::thread_pool>(0);
  asio::detail::scheduler& queue_ = asio::use_service<asio::detail::scheduler>(*pool_);
};

struct Agent {
  std::filesystem::path dir = agent_folder();
  asio::io_context io{1};
  InlinePool pool;
  std::shared_ptr<context::AgentContext> ctx = std::make_shared<context::AgentContext>();
  std::shared_ptr<DropLink> link = std::make_shared<DropLink>();

  Agent() {
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("VELMORA_LOG_DIR", (dir / "logs").c_str(), 1);
    // What the dispatch logs is of no use here and would cost a write per line.
    if (!log::install({.filter = *log::Filter::parse("off")})) std::abort();
    auto signals = std::make_shared<context::AgentSignals>();
    auto audit = telemetry::load_audit_queue(dir / "audit-queue.jsonl");
    auto clock = std::make_shared<ManualClock>();
    state::StateServices s;
    signals->wire(s);
    s.clock = clock;
    s.record_audit = context::audit_recorder(pool.shared(), audit);
    auto config = state::new_config();
    if (!config || !state::save_config(dir / "agent.json", *config)) std::abort();
    auto st = state::new_agent_state(std::move(*config), dir / "agent.json",
                                     "wss://127.0.0.1:9/ws/agent", {}, std::nullopt, std::move(s));
    if (!st) std::abort();
    ctx->state = std::move(*st);
    ctx->signals = signals;
    ctx->audit = audit;
    ctx->devices = std::make_shared<context::DeviceServices>();
    ctx->clock = clock;
    ctx->pool = &pool.pool();
  }

  // One round of the io context's ready handlers and the pool's jobs; the count run.
  std::size_t step() {
    io.restart();
    const std::size_t n = io.poll();
    return n + pool.poll();
  }

  // Runs both until `done` is set.
  void run_until(const bool& done) {
    while (!done)
      if (step() == 0) std::abort();  // nothing can run, yet the message was not taken
  }

  // Runs both until neither has anything left to do.
  void settle() {
    while (step() != 0) {
    }
  }

  // The connection's part: each message in turn, then what the agent queued meanwhile is written
  // and the sessions that ended are taken, as the connection's loop does between reads.
  static runtime::Task<void> read_all(signal_client::ServerDispatch& dispatch,
                                      const std::vector<std::string_view>& frames, bool& done) {
    for (const auto frame : frames) {
      auto outcome = co_await dispatch.on_text(frame);
      while (auto message = dispatch.outgoing().try_recv()) {
        auto written = co_await dispatch.write(*message);
        (void)written;
      }
      while (auto gone = dispatch.ended().try_recv())
        dispatch.session_ended(*gone);
      if (outcome) break;
      // The sessions take what was put in their inboxes before the next message is read.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    done = true;
  }

  void serve(const std::vector<std::string_view>& frames) {
    signal_client::ServerDispatch dispatch(ctx, link, io.get_executor(), io.get_executor());
    bool done = false;
    asio::co_spawn(io, read_all(dispatch, frames, done), [](std::exception_ptr e) {
      if (e) std::abort();
    });
    run_until(done);
    dispatch.finish();
    // The sessions see their inboxes close and end, the jobs answer into the closed queue and the
    // audit events the input recorded are written.
    settle();
    // The server acknowledges them, so the queue stays as small as it was.
    std::vector<std::string> nonces;
    for (const auto& event : telemetry::pending_audit_events(ctx->audit))
      nonces.push_back(event.nonce);
    if (!nonces.empty() && !telemetry::ack_audit_events(ctx->audit, nonces)) std::abort();
  }
};

Agent& agent() {
  static Agent& a = *new Agent();
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string_view> frames;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (;;) {
    const auto nul = input.find('\0');
    // A run of NUL bytes separates two messages, as one does: an empty message would be read
    // and ignored like any other unreadable one.
    const auto message = input.substr(0, nul);
    if (!message.empty()) frames.push_back(message);
    if (nul == std::string_view::npos) break;
    input.remove_prefix(nul + 1);
  }
  agent().serve(frames);
  return 0;
}

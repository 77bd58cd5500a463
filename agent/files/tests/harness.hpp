// A session's file transfer on a real in-process data channel: two SCTP data-channel hosts of the
// project's stack joined by a pumping thread, the agent's end handed to the handler through the
// FileChannel interface, the viewer's end read by the test. A real agent state records the rows
// and audit events; files live in a temporary folder.
#pragma once

#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/files/handler.hpp"
#include "agent/http/client.hpp"
#include "agent/state/agent_state.hpp"
#include "agent/testing/audits.hpp"
#include "agent/testing/identity.hpp"
#include "platform/testing/child.hpp"
#include "platform/testing/event_log.hpp"
#include "platform/testing/files.hpp"
#include "rtc/src/datachannel_host.hpp"
#include "runtime/runtime.hpp"

namespace velmora::files::testing {

using Bytes = std::vector<std::uint8_t>;
namespace fm = protocol::file_msg;

// The agent's end of the stack's data channel as file transfer sends on it.
class RtcFileChannel final : public FileChannel {
 public:
  // `peer_max` is supplied by the caller and returned unchanged by max_message_size(), so the
  // handler sees the size the test chose without asking the channel.
  RtcFileChannel(std::shared_ptr<rtc::DataChannel> channel, std::size_t peer_max)
      : channel_(std::move(channel)), peer_max_(peer_max) {}
  Status send_binary(std::span<const std::uint8_t> message) override {
    return channel_->send_binary(message);
  }
  Result<std::size_t> buffered_amount() const override { return channel_->buffered_amount(); }
  std::size_t max_message_size() const override { return peer_max_; }
  // Any state other than Open counts as closed, so a channel that is still opening reports closed
  // too.
  bool is_closed() const override { return channel_->ready_state() != rtc::DataChannelState::Open; }

 private:
  std::shared_ptr<rtc::DataChannel> channel_;
  std::size_t peer_max_;
};

// Two data-channel hosts joined in memory, pumped on a thread of their own in real time.
class ChannelPair {
 public:
  // Brings the pair up in a fixed order: build both hosts, start the pump, wait until both are
  // connected, let the viewer open "file", then wait for the agent's host to announce that
  // channel. When it returns, both ends can be used.
  explicit ChannelPair(std::size_t viewer_accepts) {
    rtc::SctpOptions viewer_opt;
    viewer_opt.max_message_size = 4 * 1024 * 1024;
    viewer_opt.remote_max_message_size = 4 * 1024 * 1024;
    rtc::SctpOptions agent_opt;
    // `viewer_accepts` is a limit on the agent's side alone. The viewer's host keeps its own 4 *
    // 1024 * 1024 = 4194304 bytes, whatever the test passes.
    agent_opt.remote_max_message_size = viewer_accepts;
    auto now = rtc::SteadyClock::now();
    viewer_ = make(rtc::DtlsRole::Server, viewer_opt, viewer_out_, nullptr, now);
    agent_ = make(rtc::DtlsRole::Client, agent_opt, agent_out_, &announced_, now);
    // The pump dereferences both hosts, so it starts after both exist. It must run before the wait
    // below, since no packet moves without it.
    thread_ = std::thread([this] { pump(); });
    wait([&] { return agent_->connected() && viewer_->connected(); });
    {
      // Holding the lock across open() and set_event_handler() keeps the pump from delivering a
      // packet to a channel that has no handler yet.
      std::lock_guard l(*lock_);
      auto c = viewer_->open("file");
      EXPECT_TRUE(c);
      viewer_channel_ = *c;
      viewer_channel_->set_event_handler([this](rtc::DataChannelEvent e) {
        if (e.kind == rtc::DataChannelEvent::Kind::Message) inbox_.push(std::move(e.data));
      });
    }
    wait([&] { return !announced_.empty(); });
    std::lock_guard l(*lock_);
    agent_channel_ = announced_.front();
  }
  ~ChannelPair() {
    // The pump takes `lock_` on every pass, so it is joined before the lock is taken here; joining
    // under the lock would deadlock. The hosts are reset by hand because their send callbacks
    // refer to the packet queues, which are declared later and would otherwise be destroyed first.
    stop_ = true;
    thread_.join();
    std::lock_guard l(*lock_);
    agent_.reset();
    viewer_.reset();
  }

  std::shared_ptr<rtc::DataChannel> agent_channel() const { return agent_channel_; }

  // The viewer sends one binary message.
  void viewer_send(const Bytes& m) {
    std::lock_guard l(*lock_);
    EXPECT_TRUE(viewer_channel_->send_binary(m));
  }
  // Closes the association (the viewer's connection goes away).
  void close() {
    // Both ends close under one lock, so the pump cannot run between the two calls.
    std::lock_guard l(*lock_);
    viewer_->close();
    agent_->close();
  }
  // The next message the viewer received, waiting at most `within` (one reader).
  std::optional<Bytes> next(std::chrono::milliseconds within = std::chrono::seconds(10)) {
    // Older messages in `unread_` go first, which keeps arrival order. If three messages are
    // waiting in `inbox_`, one call moves all three over and returns the first, and the next two
    // calls return without waiting. `unread_` has no lock, hence the single reader.
    if (unread_.empty()) {
      if (!inbox_.wait_for(within, [](const std::vector<Bytes>& in) { return !in.empty(); }))
        return std::nullopt;
      for (auto& m : inbox_.take())
        unread_.push_back(std::move(m));
    }
    Bytes b = std::move(unread_.front());
    unread_.pop_front();
    return b;
  }
  // Limits what reaches the viewer to `bytes_per_second` (0: no limit), like a slow link.
  void set_rate(std::size_t bytes_per_second) { rate_ = bytes_per_second; }
  // Counts messages on both sides of the handover. It reads `unread_` without a lock, so it
  // belongs on the thread that calls next().
  std::size_t pending() { return unread_.size() + inbox_.size(); }

 private:
  // The host keeps a reference to `out` and the pointer `ann`, so both must outlive it. Sending
  // merely queues a copy of the packet; the pump delivers it later.
  std::unique_ptr<rtc::DataChannelHost> make(rtc::DtlsRole role, rtc::SctpOptions opt,
                                             std::deque<Bytes>& out,
                                             std::vector<std::shared_ptr<rtc::DataChannel>>* ann,
                                             rtc::TimePoint now) {
    auto h = rtc::DataChannelHost::create(
        role, opt,
        {.send = [&out](std::span<const std::uint8_t> p) { out.emplace_back(p.begin(), p.end()); },
         .on_channel =
             [ann](std::shared_ptr<rtc::DataChannel> c) {
               // The viewer's host is built with a null `ann`, as the viewer opens the channel
               // itself and needs no announcement.
               if (ann) ann->push_back(std::move(c));
             },
         .on_connected = [] {},
         .on_closed = [] {}},
        now, lock_);
    EXPECT_TRUE(h);
    return std::move(*h);
  }
  template <class F>
  void wait(F done) {
    // Polls up to 5000 times with a 1 ms sleep, so it gives up after about five seconds or a
    // little more. The condition is checked under the lock, and the sleep is outside it so that
    // the pump can make progress.
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard l(*lock_);
        if (done()) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "the data channels did not come up";
  }
  void pump() {
    double budget = 0;
    auto last = rtc::SteadyClock::now();
    while (!stop_) {
      bool idle = true;
      {
        std::lock_guard l(*lock_);
        auto now = rtc::SteadyClock::now();
        std::size_t rate = rate_;
        // Bytes allowed toward the viewer grow with elapsed time and are capped at 10 ms worth, so
        // a quiet spell cannot save up a burst. At 100000 bytes per second, 5 ms adds 500 bytes
        // and the cap is 1000. With no limit the budget goes back to 0 and is ignored below.
        budget = rate ? std::min(budget + std::chrono::duration<double>(now - last).count() * rate,
                                 double(rate) / 100)
                      : 0;
        last = now;
        // The bound on rounds limits how long one pass holds the lock when the two ends keep
        // answering each other.
        for (int round = 0; round < 64; ++round) {
          bool moved = false;
          // A packet goes out whole while the budget is above zero, which may push it negative.
          // With 100 left, a 1200-byte packet leaves -1100, and at 100000 bytes per second the
          // next one waits just over 11 ms. Packets from the viewer to the agent are not limited.
          while (!agent_out_.empty() && (!rate || budget > 0)) {
            auto p = std::move(agent_out_.front());
            agent_out_.pop_front();
            budget -= double(p.size());
            viewer_->handle_packet(p, now);
            moved = true;
          }
          // Takes the whole queue at once. The clear() is needed because a moved-from deque has no
          // guaranteed content.
          auto v = std::move(viewer_out_);
          viewer_out_.clear();
          for (auto& p : v)
            agent_->handle_packet(p, now);
          moved = moved || !v.empty();
          if (!moved) break;
          idle = false;
        }
        // Timers are driven on every pass, even when no packet moved, because the hosts' protocol
        // timers advance through these calls.
        agent_->handle_timeout(now);
        viewer_->handle_timeout(now);
      }
      // Sleeps outside the lock, and just when nothing moved, which includes packets held back by
      // the rate limit.
      if (idle) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }

  // Shared with both hosts and also guards the packet queues and `announced_`. It is recursive so
  // that code called while a thread holds it may lock it again.
  std::shared_ptr<std::recursive_mutex> lock_ = std::make_shared<std::recursive_mutex>();
  std::unique_ptr<rtc::DataChannelHost> agent_, viewer_;
  std::deque<Bytes> agent_out_, viewer_out_;
  std::vector<std::shared_ptr<rtc::DataChannel>> announced_;
  std::shared_ptr<rtc::DataChannel> agent_channel_, viewer_channel_;
  velmora::testing::EventLog<Bytes> inbox_;  // what reached the viewer, from the pump's thread
  std::deque<Bytes> unread_;                 // taken from `inbox_` by the reader, not yet read
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> rate_{0};
  std::thread thread_;
};

using agent_testing::Audits;

inline std::shared_ptr<state::AgentState> make_state(const std::filesystem::path& dir,
                                                     std::string server_url,
                                                     std::shared_ptr<Audits> audits) {
  state::AgentConfig c = agent_testing::identity_config();
  state::StateServices services;
  services.record_audit = Audits::recorder(std::move(audits));
  auto st = state::new_agent_state(std::move(c), dir / "agent.json", std::move(server_url), {},
                                   std::nullopt, std::move(services));
  EXPECT_TRUE(st) << st.error().full();
  return *st;
}

// One viewer session's file transfer, driven frame by frame as the session does.
class Session {
 public:
  struct Options {
    std::optional<std::string> root;
    // Used twice: as the agent host's limit for its peer and as the size the handler reads from
    // its FileChannel, so the two agree.
    std::size_t viewer_accepts = 262144;
    std::string server_url = "wss://127.0.0.1/ws/agent";
    std::shared_ptr<const http::Client> http;
    std::shared_ptr<state::AgentState> state;  // shared by "sessions" of one agent
    std::shared_ptr<Audits> audits;
    std::string id = "s1";
    boost::asio::thread_pool* pool = nullptr;  // of the file work; none: the blocking pool
  };

  // If `o.state` is given, `state_dir` and `server_url` are not used, and `audits` is not
  // connected to that state here. To see the events of a shared state, pass the Audits it was made
  // with as well.
  Session(runtime::Runtime& rt, const std::filesystem::path& state_dir, Options o)
      : rt_(rt), strand_(rt.make_strand()), pair_(o.viewer_accepts) {
    audits = o.audits ? o.audits : std::make_shared<Audits>();
    auto state = o.state ? o.state : make_state(state_dir, o.server_url, audits);
    const auto generation = state->register_session(o.id, "127.0.0.1", std::nullopt, std::nullopt,
                                                    [](state::HostCommand) { return true; });
    auto services = std::make_shared<FileServices>();
    services->pool = o.pool ? o.pool : &rt.blocking_pool();
    services->http = o.http;
    // Shorter than the ten-second default waits below, so a test can see the limit run out within
    // one such wait.
    services->stall_limit = std::chrono::seconds(3);
    // Records the folder instead of opening anything on the machine. `opened_mu_` guards this list
    // and `failures_`, since the callbacks may run on other threads than the test.
    services->open_folder = [this](runtime::Executor, const std::string& folder) -> Status {
      std::lock_guard l(opened_mu_);
      opened_.push_back(folder);
      return {};
    };
    link = FileLink{o.id,
                    std::make_shared<RtcFileChannel>(pair_.agent_channel(), o.viewer_accepts),
                    state,
                    services,
                    generation,
                    [this](Error e) {
                      std::lock_guard l(opened_mu_);
                      failures_.push_back(e.what());
                    }};
    files = session_table_new(o.root);
  }
  ~Session() { end(); }

  // Hands one frame to the handler and waits until it is handled.
  void frame(const Bytes& bytes) {
    // Runs the handler on the session's strand and blocks the caller, so it must not be called
    // from that strand. The coroutine owns a copy of the bytes, which stay valid even if the wait
    // times out.
    auto done = boost::asio::co_spawn(
        strand_,
        [this, bytes]() -> runtime::Task<void> {
          co_await handle_file_frame(files, link, gates, bytes, screenshot);
        },
        boost::asio::use_future);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // Rethrows in the test whatever the handler threw.
    done.get();
  }
  void send(const protocol::FileMsg& m) { frame(*protocol::encode_json_frame(m)); }
  void data(std::uint32_t job, std::span<const std::uint8_t> bytes) {
    frame(protocol::encode_data_frame(job, bytes));
  }
  // The next frame the viewer received.
  std::optional<protocol::FileFrame> next_frame(
      Bytes& storage, std::chrono::milliseconds within = std::chrono::seconds(10)) {
    // The caller owns `storage` because the decoded frame may refer to its bytes; leave it
    // unchanged while the frame is in use. An empty result means either a timeout or a frame that
    // did not decode, and the latter also fails the test.
    auto m = pair_.next(within);
    if (!m) return std::nullopt;
    storage = std::move(*m);
    auto f = protocol::decode_frame(storage);
    EXPECT_TRUE(f) << f.error().what();
    if (!f) return std::nullopt;
    return *f;
  }
  // The next message (data frames are skipped and counted into `data_bytes`).
  std::optional<protocol::FileMsg> next(
      std::chrono::milliseconds within = std::chrono::seconds(10)) {
    Bytes storage;
    // `within` starts anew for every frame, so data frames arriving nine seconds apart keep a
    // ten-second wait going.
    for (;;) {
      auto f = next_frame(storage, within);
      if (!f) return std::nullopt;
      if (auto* m = std::get_if<protocol::FileMsg>(&*f)) return *m;
    }
  }
  // Sends a request and returns its one reply.
  protocol::FileMsg ask(const protocol::FileMsg& m) {
    // The next unread message is taken as the reply, so read earlier messages before asking.
    send(m);
    auto r = next();
    EXPECT_TRUE(r) << "no reply";
    return r ? *r : protocol::FileMsg{};
  }
  template <class T>
  T ask_as(const protocol::FileMsg& m) {
    // A reply of another type fails the test but still yields a default T, so the test runs on.
    auto r = ask(m);
    EXPECT_TRUE(std::holds_alternative<T>(r.value))
        << protocol::json::to_string(r) << " for " << protocol::json::to_string(m);
    return std::holds_alternative<T>(r.value) ? std::get<T>(r.value) : T{};
  }
  fm::ErrorReply ask_error(const protocol::FileMsg& m) { return ask_as<fm::ErrorReply>(m); }

  void end() {
    // A test may end the session early; the destructor's call then does nothing. end_transfers()
    // runs on the strand, so it cannot overlap a frame being handled there.
    if (ended_) return;
    ended_ = true;
    auto done = boost::asio::co_spawn(
        strand_,
        [this]() -> runtime::Task<void> {
          end_transfers(files, link);
          co_return;
        },
        boost::asio::use_future);
    done.wait_for(std::chrono::seconds(10));
  }
  std::vector<state::TransferInfo> rows() {
    // An unknown session and one without transfers both give an empty list.
    auto v = link.state->session_snapshot(link.session_id);
    return v ? v->transfers : std::vector<state::TransferInfo>{};
  }
  std::optional<state::TransferInfo> row(std::uint32_t job) {
    for (auto& r : rows())
      if (r.job == job) return r;
    return std::nullopt;
  }
  // Waits until the row of `job` has `status`.
  bool wait_status(std::uint32_t job, state::TransferStatus status,
                   std::chrono::milliseconds within = std::chrono::seconds(10)) {
    // A missing row counts as not there yet. Each check takes a fresh snapshot, so a status held
    // briefly between two checks can be missed.
    return velmora::testing::eventually(
        [&] {
          auto r = row(job);
          return r && r->status == status;
        },
        within);
  }
  std::vector<std::string> opened() {
    std::lock_guard l(opened_mu_);
    return opened_;
  }
  // The errors the link ended the session with.
  std::vector<std::string> failures() {
    std::lock_guard l(opened_mu_);
    return failures_;
  }
  ChannelPair& channel() { return pair_; }

  FileSession files;
  FileLink link;
  // Passed to the handler with every frame, so a test can change it between two frame() calls.
  FileGates gates{true, false, true};
  ScreenshotJob screenshot;
  std::shared_ptr<Audits> audits;

 private:
  runtime::Runtime& rt_;
  runtime::Executor strand_;
  ChannelPair pair_;
  std::mutex opened_mu_;
  std::vector<std::string> opened_;
  std::vector<std::string> failures_;
  bool ended_ = false;
};

}  // namespace velmora::files::testing

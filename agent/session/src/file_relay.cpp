/*
 * Runs a viewer's file transfers in a task of their own, so slow file work does not hold up the
 * session. The first attach creates Shared and starts the task; later ones swap the channel under
 * the running transfers. Frames reach the task through the inbound queue, and the session's
 * requests are flags in Shared followed by a wake-up.
 */
#include "agent/session/file_relay.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <utility>

#include "agent/session/inbound.hpp"
#include "runtime/select.hpp"

namespace velmora::session {

// The session's file channel as the transfers send on it: always the viewer's latest, closed for
// good once the relay stops.
class FileRelay::LinkedChannel final : public files::FileChannel {
 public:
  LinkedChannel(std::shared_ptr<PeerChannel> channel, std::size_t peer_max)
      : channel_(std::move(channel)), peer_max_(peer_max) {}

  void replace(std::shared_ptr<PeerChannel> channel, std::size_t peer_max) {
    std::lock_guard lock(mutex_);
    channel_ = std::move(channel);
    peer_max_ = peer_max;
  }
  void shut() { shut_.store(true); }

  Status send_binary(std::span<const std::uint8_t> message) override {
    if (shut_.load()) return fail("the session has ended");
    return current()->send_binary(message);
  }
  Result<std::size_t> buffered_amount() const override { return current()->buffered_amount(); }
  std::size_t max_message_size() const override {
    std::lock_guard lock(mutex_);
    return peer_max_;
  }
  bool is_closed() const override {
    return shut_.load() || current()->ready_state() != rtc::DataChannelState::Open;
  }

 private:
  std::shared_ptr<PeerChannel> current() const {
    // The pointer is copied under the lock and used outside it. A slow send does not hold up
    // replace, and the old channel stays alive until the call on it returns.
    std::lock_guard lock(mutex_);
    return channel_;
  }

  // Guards channel_ and peer_max_, which change together; shut_ is atomic and needs no lock.
  mutable std::mutex mutex_;
  std::shared_ptr<PeerChannel> channel_;
  std::size_t peer_max_;
  std::atomic<bool> shut_{false};
};

// What the relay's task shares with the session; apart from the queue, the channel and the
// wake-up, touched only on the session's executor.
struct FileRelay::Shared {
  Inbound in{"file"};
  std::shared_ptr<LinkedChannel> channel;
  std::unique_ptr<FileTransfers> transfers;
  std::function<ScreenshotJob(std::uint32_t)> screenshot;
  FileGates gates;
  std::uint32_t display = 0;
  runtime::Notify wake;  // end_requested or stopped changed
  bool end_requested = false;
  bool stopped = false;
};

FileRelay::FileRelay(std::shared_ptr<FileFacility> facility, Context context, runtime::Executor ex)
    : facility_(facility ? std::move(facility) : files::null_file_facility()),
      context_(std::move(context)),
      ex_(std::move(ex)) {}

FileRelay::~FileRelay() {
  stop();
}

std::shared_ptr<PeerChannel> FileRelay::attach(std::shared_ptr<PeerChannel> channel,
                                               std::size_t peer_max) {
  // The earlier channel goes back to the caller; it is neither closed here nor has its handler
  // removed.
  auto earlier = std::exchange(current_, channel);
  if (shared_) {
    shared_->channel->replace(std::move(channel), peer_max);
    return earlier;
  }
  shared_ = std::make_shared<Shared>();
  shared_->channel = std::make_shared<LinkedChannel>(std::move(channel), peer_max);
  shared_->transfers =
      facility_->open(FileLink{context_.session_id, shared_->channel, context_.state, nullptr,
                               context_.generation, context_.fail_session});
  shared_->screenshot = context_.screenshot;
  runtime::spawn_detached(ex_, relay(shared_), "file relay " + context_.session_id);
  return earlier;
}

std::function<void(rtc::DataChannelEvent)> FileRelay::feeder(
    const std::shared_ptr<PeerChannel>& channel) {
  // There is no queue to feed before the first attach, so attach has to come first.
  if (!shared_) return {};
  return shared_->in.feeder(channel);
}

void FileRelay::set_gates(FileGates gates, std::uint32_t display) {
  if (!shared_) return;
  // The task reads the gates as it handles each frame, so frames already queued are judged by the
  // new gates.
  shared_->gates = gates;
  shared_->display = display;
}

void FileRelay::end_transfers() {
  if (!shared_) return;
  shared_->end_requested = true;
  shared_->wake.notify();
}

void FileRelay::stop() {
  if (current_) current_->set_event_handler({});
  // The destructor calls stop again after an explicit one; the second call finds stopped set and
  // leaves the task alone.
  if (!shared_ || shared_->stopped) return;
  shared_->stopped = true;
  shared_->end_requested = true;
  // Sending fails from here on, even though the task may still be busy with a frame. stop does not
  // wait for it.
  shared_->channel->shut();
  shared_->wake.notify();
}

// Holds its own share of Shared, which therefore lasts until the task ends, even if the FileRelay
// is gone by then.
runtime::Task<void> FileRelay::relay(std::shared_ptr<Shared> s) {
  runtime::Wake wake(s->wake);
  runtime::Recv<rtc::DataChannelEvent> frames(s->in.queue.receiver);
  std::array<runtime::Source*, 2> sources{&wake, &frames};
  runtime::Selector select;
  for (;;) {
    // The session's requests go first, never behind the viewer's frames.
    runtime::Source* ready = co_await select.select(sources, 1);
    // Comes before the check of stopped, because stop sets both flags and running transfers have
    // to be ended before the loop is left.
    if (std::exchange(s->end_requested, false)) s->transfers->end_transfers();
    if (s->stopped) break;
    if (ready != &frames) continue;
    if (!frames.value) break;
    rtc::DataChannelEvent ev = std::move(*frames.value);
    // An optional still counts as full after its value is moved out, so it is emptied by hand.
    frames.value.reset();
    // Counted off before the filter below, so that skipped events release their share of the
    // backlog too.
    s->in.taken(ev);
    if (ev.kind != rtc::DataChannelEvent::Kind::Message || !ev.binary) continue;
    auto op = s->transfers->handle_frame(std::move(ev.data), s->gates, s->screenshot(s->display));
    // Frames are handled one at a time and in order; a request made meanwhile is seen after this
    // one.
    co_await std::move(op);
  }
  s->transfers.reset();
}

}  // namespace velmora::session

#include "agent/video/encoder_thread.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include "agent/video/convert.hpp"
#include "agent/video/h264_encoder.hpp"
#include "platform/log.hpp"

namespace velmora::video {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {
constexpr std::string_view kTarget = "agent::capture";
constexpr auto kRetry = 500ms;
constexpr auto kIdleWait = 100ms;
// The longest wait for a picture once the screen is still.
constexpr auto kIdleLimit = 1s;
// A still screen whose key frame was refused by a full channel tries again after this long.
constexpr auto kFullBackoff = 250ms;
constexpr std::uint8_t kCoverPixel[4] = {31, 35, 43, 255};
}  // namespace

struct CommandQueue {
  std::mutex m;
  std::condition_variable cv;
  std::deque<EncoderCommand> items;
  bool closed = false;
  bool poked = false;  // a new picture was stored

  void close() {
    {
      std::lock_guard lock(m);
      closed = true;
      items.clear();
    }
    cv.notify_all();
  }
  // A queued command, waiting at most `wait`; nothing on time-out or when closed.
  std::optional<EncoderCommand> pop(SteadyClock::duration wait = {}) {
    std::unique_lock lock(m);
    cv.wait_for(lock, wait, [&] { return closed || !items.empty(); });
    if (items.empty()) return std::nullopt;
    EncoderCommand c = std::move(items.front());
    items.pop_front();
    return c;
  }
  bool is_closed() {
    std::lock_guard lock(m);
    return closed;
  }
  void poke() {
    {
      std::lock_guard lock(m);
      poked = true;
    }
    cv.notify_all();
  }
  // Waits at most `d` for a command, a poke or the close.
  void wait_for_work(SteadyClock::duration d) {
    std::unique_lock lock(m);
    cv.wait_for(lock, d, [&] { return closed || poked || !items.empty(); });
    poked = false;
  }
  // Sleeps unless the queue closes first; false when it closed.
  bool sleep_for(SteadyClock::duration d) {
    std::unique_lock lock(m);
    return !cv.wait_for(lock, d, [&] { return closed; });
  }
};

struct EncoderThread::Counters {
  std::atomic<std::uint64_t> encoded{0}, keyframes{0}, opens{0}, dropped{0};
};

bool KeyframeSchedule::take(bool new_encoder, SteadyClock::time_point now) {
  const bool key = new_encoder || requested_ ||
                   std::chrono::duration_cast<std::chrono::seconds>(now - last_).count() > 1;
  if (key) {
    requested_ = false;
    last_ = now;
  }
  return key;
}

bool EncoderSender::send(EncoderCommand command) const {
  if (!queue_) return false;
  {
    std::lock_guard lock(queue_->m);
    if (queue_->closed) return false;
    queue_->items.push_back(std::move(command));
  }
  queue_->cv.notify_one();
  return true;
}

namespace {

// The picture to encode: the flat cover at a size, or a captured picture.
struct Shown {
  bool cover = false;
  Size size;
  VideoFramePtr frame;
};

class EncoderLoop {
 public:
  EncoderLoop(std::shared_ptr<CaptureHub> hub, std::shared_ptr<CommandQueue> queue, FrameSink sink,
              std::shared_ptr<EncoderThread::Counters> counters)
      : hub_(std::move(hub)),
        queue_(std::move(queue)),
        sink_(std::move(sink)),
        counters_(std::move(counters)) {}

  void run();
  // Refuses further commands once the thread is done.
  void close() { queue_->close(); }

 private:
  void apply(EncoderCommand command);
  void subscribe(std::uint64_t display);
  // False when the thread is to end.
  bool encode(Size size, SteadyClock::time_point frame_time);
  void relist() { displays_ = strip_monitors(list_displays(hub_->source())); }
  std::span<const std::uint8_t> bytes(const Shown& s) const {
    return s.cover ? std::span<const std::uint8_t>(cover_i420_) : s.frame->i420;
  }
  bool same_picture(const Shown& a, const Shown& b) const;
  // How long the loop may wait for a picture or a command before its next tick.
  SteadyClock::duration idle_for() const;

  std::shared_ptr<CaptureHub> hub_;
  std::shared_ptr<CommandQueue> queue_;
  FrameSink sink_;
  std::shared_ptr<EncoderThread::Counters> counters_;

  std::vector<ScreenDisplay> displays_;
  std::uint64_t display_ = 0;
  HubSubscription subscription_;
  Rate rate_;
  bool started_ = false;
  bool dirty_ = false;
  bool cover_ = false;
  std::uint32_t extra_encodes_ = 0;
  VideoFramePtr last_frame_;
  std::vector<std::uint8_t> cover_i420_;
  Shown shown_;
  std::optional<Shown> previous_;
  std::optional<H264Encoder> encoder_;
  KeyframeSchedule keyframes_{SteadyClock::now()};
  SteadyClock::time_point still_retry_at_{};
};

void EncoderLoop::subscribe(std::uint64_t display) {
  display_ = display;
  HubSubscription fresh = subscribe_display(hub_, display);
  subscription_ = std::move(fresh);  // the old one goes after the new one is taken
  subscription_.on_new_frame([queue = queue_.get()] { queue->poke(); });
  last_frame_.reset();
  keyframes_.request();
}

void EncoderLoop::apply(EncoderCommand command) {
  std::visit(
      [&](auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, StartCommand>) {
          started_ = true;
          rate_ = c.rate;
          subscribe(c.display);
        } else if constexpr (std::is_same_v<T, SwitchDisplayCommand>) {
          subscribe(c.display);
        } else if constexpr (std::is_same_v<T, SetRateCommand>) {
          rate_ = c.rate;
        } else if constexpr (std::is_same_v<T, KeyframeCommand>) {
          keyframes_.request();
        } else if constexpr (std::is_same_v<T, CoverCommand>) {
          if (c.on != cover_) {
            cover_ = c.on;
            dirty_ = true;
            keyframes_.request();
          }
        }
      },
      command);
}

bool EncoderLoop::encode(Size size, SteadyClock::time_point frame_time) {
  auto failed = [&](const Error& e) {
    log::error(kTarget, "encode failed: {}", e.full());
    return queue_->sleep_for(kRetry);
  };
  bool key = false;
  if (!encoder_ || encoder_->size() != size) {
    auto opened = H264Encoder::open(size.width, size.height, rate_);
    if (!opened) return failed(opened.error());
    encoder_ = std::move(*opened);
    counters_->opens.fetch_add(1);
    key = true;
  } else if (encoder_->rate() != rate_) {
    if (auto ok = encoder_->set_rate(rate_); !ok) {
      auto opened = H264Encoder::open(size.width, size.height, rate_);
      if (!opened) return failed(opened.error());
      encoder_ = std::move(*opened);
      counters_->opens.fetch_add(1);
      key = true;
    }
  }
  key = keyframes_.take(key, SteadyClock::now());
  auto data = encoder_->encode_i420(bytes(shown_), key);
  if (!data) {
    keyframes_.lost(key);
    return failed(data.error());
  }
  if (data->empty()) {  // skipped by the encoder
    keyframes_.lost(key);
    return true;
  }
  switch (sink_(EncodedFrame{std::move(*data), key, frame_time})) {
    case SinkResult::Sent:
      counters_->encoded.fetch_add(1);
      if (key) counters_->keyframes.fetch_add(1);
      return true;
    case SinkResult::Full:
      counters_->dropped.fetch_add(1);
      keyframes_.request();
      still_retry_at_ = SteadyClock::now() + kFullBackoff;
      return true;
    case SinkResult::Closed:
      return false;
  }
  return true;
}

void EncoderLoop::run() {
  relist();
  for (;;) {
    while (auto c = queue_->pop())
      apply(std::move(*c));
    if (queue_->is_closed()) return;
    if (!started_) {
      if (auto c = queue_->pop(kIdleWait)) apply(std::move(*c));
      continue;
    }
    const auto tick = SteadyClock::now();
    if (display_ >= displays_.size()) {
      log::error(kTarget, "display {} not available", display_);
      if (!queue_->sleep_for(kRetry)) return;
      relist();  // monitors may have come back
      continue;
    }
    if (VideoFramePtr f = subscription_.take_latest_frame(); f && f != last_frame_) {
      // Consecutive pictures of the capture always differ; others are compared.
      const bool same = last_frame_ && f->serial != last_frame_->serial + 1 &&
                        last_frame_->size == f->size && last_frame_->i420 == f->i420;
      if (!same) {
        last_frame_ = std::move(f);
        dirty_ = true;
      }
    }
    // The picture's own size wins over the list: the monitor may have been resized.
    const ScreenDisplay& d = displays_[display_];
    const Size size =
        last_frame_ ? last_frame_->size : encoded_size(d.capture_width, d.capture_height);

    bool have_picture = true;
    bool rescaled = false;
    if (cover_) {
      if (!shown_.cover || shown_.size != size) {
        cover_i420_.assign(std::size_t{size.width} * size.height * 3 / 2, 0);
        const std::size_t luma = std::size_t{size.width} * size.height;
        std::uint8_t flat[16], y[4], u, v;
        for (int i = 0; i < 4; ++i)
          std::memcpy(flat + 4 * i, kCoverPixel, 4);
        rgba_to_i420(flat, 2, 2, y, {&u, 1}, {&v, 1});
        std::memset(cover_i420_.data(), y[0], luma);
        std::memset(cover_i420_.data() + luma, u, luma / 4);
        std::memset(cover_i420_.data() + luma + luma / 4, v, luma / 4);
        shown_ = {true, size, nullptr};
        rescaled = true;
      }
    } else if (!last_frame_) {
      have_picture = false;
    } else if (dirty_ || shown_.cover || shown_.frame != last_frame_) {
      shown_ = {false, last_frame_->size, last_frame_};
      dirty_ = false;
      rescaled = true;
    }

    // The flat picture's buffer goes once neither shown nor compared against.
    if (!shown_.cover && !(previous_ && previous_->cover) && !cover_i420_.empty()) cover_i420_ = {};

    bool encode_now = false;
    auto frame_time = SteadyClock::now();
    if (have_picture) {
      if (rescaled && !(previous_ && same_picture(shown_, *previous_))) {
        extra_encodes_ = 3;
        previous_ = shown_;
        encode_now = true;
        if (shown_.frame) frame_time = shown_.frame->captured_at;
      } else if (extra_encodes_ > 0) {
        --extra_encodes_;
        encode_now = true;
      } else {
        // A still screen is encoded again only when a key frame is asked for.
        encode_now = keyframes_.requested() && SteadyClock::now() >= still_retry_at_;
      }
    }
    if (encode_now && !encode(size, frame_time)) return;

    const auto interval = rate_.fps >= 2 ? std::chrono::milliseconds(1000 / rate_.fps)
                                         : std::chrono::milliseconds(1000);
    const auto spent = SteadyClock::now() - tick;
    if (spent < interval && !queue_->sleep_for(interval - spent)) return;
    // Nothing due: the next tick starts when a picture or a command arrives.
    if (const auto idle = idle_for(); idle > SteadyClock::duration::zero())
      queue_->wait_for_work(idle);
  }
}

bool EncoderLoop::same_picture(const Shown& a, const Shown& b) const {
  if (a.size != b.size) return false;
  if (a.cover && b.cover) return true;
  if (a.frame && b.frame) {
    if (a.frame == b.frame) return true;
    if (a.frame->serial == b.frame->serial + 1 || b.frame->serial == a.frame->serial + 1)
      return false;
  }
  return std::ranges::equal(bytes(a), bytes(b));
}

SteadyClock::duration EncoderLoop::idle_for() const {
  if (extra_encodes_ > 0 || dirty_ || subscription_.has_new_frame()) return {};
  if (keyframes_.requested())
    return std::max(SteadyClock::duration{}, still_retry_at_ - SteadyClock::now());
  return kIdleLimit;
}

}  // namespace

EncoderThread::EncoderThread(EncoderThread&&) noexcept = default;

EncoderThread& EncoderThread::operator=(EncoderThread&& other) noexcept {
  if (this != &other) {
    stop();
    queue_ = std::move(other.queue_);
    counters_ = std::move(other.counters_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

EncoderThread::~EncoderThread() {
  stop();
}

void EncoderThread::stop() {
  if (queue_) queue_->close();
  if (thread_.joinable()) thread_.join();
}

EncoderStats EncoderThread::stats() const {
  if (!counters_) return {};
  return {counters_->encoded.load(), counters_->keyframes.load(), counters_->opens.load(),
          counters_->dropped.load()};
}

EncoderThread start_encoder_thread(std::shared_ptr<CaptureHub> hub, FrameSink sink) {
  EncoderThread t;
  t.queue_ = std::make_shared<CommandQueue>();
  t.counters_ = std::make_shared<EncoderThread::Counters>();
  try {
    t.thread_ = std::thread([loop = std::make_shared<EncoderLoop>(std::move(hub), t.queue_,
                                                                  std::move(sink), t.counters_)] {
      pthread_setname_np(pthread_self(), "encoder");
      loop->run();
      loop->close();
    });
  } catch (const std::system_error& e) {
    log::error(kTarget, "cannot start encoder thread: {}", e.what());
    t.queue_->close();
  }
  return t;
}

}  // namespace velmora::video

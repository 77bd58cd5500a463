/*
 * Records the default sink's monitor through PulseAudio's threaded main loop and pushes the sound
 * into a chunk ring as float samples. Starting runs on the caller's thread under the loop's lock:
 * it sends a request, then sleeps until a callback on PulseAudio's thread stores the answer and
 * signals. A repeating timer ends those sleeps on a deadline or a stop request. Once started, the
 * read callback feeds the ring on its own, and the first failure of the context or stream goes to
 * the restart function. Teardown also handles a start that ended halfway.
 */
#include "agent/audio/detail/capture.hpp"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

#include "platform/log.hpp"

namespace velmora::audio::detail {

namespace {

// Bound on connecting and on each question to the server while starting.
constexpr pa_usec_t kStartTimeout = 5 * PA_USEC_PER_SEC;
// How often a start-up wait looks at the stop request.
constexpr pa_usec_t kStartTick = 50 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kFragment = 20 * PA_USEC_PER_MSEC;

// Holds the main loop's lock for a scope. Callbacks already run with this lock held on the loop's
// own thread, so they must not take it again.
class MainloopLock {
 public:
  explicit MainloopLock(pa_threaded_mainloop* m) : m_(m) { pa_threaded_mainloop_lock(m_); }
  ~MainloopLock() { pa_threaded_mainloop_unlock(m_); }
  MainloopLock(const MainloopLock&) = delete;
  MainloopLock& operator=(const MainloopLock&) = delete;

 private:
  pa_threaded_mainloop* m_;
};

// Copies of what the sink query returns, because PulseAudio's own structure is valid only during
// the callback.
struct SinkInfo {
  std::string name;
  std::string description;
  std::string monitor;
  pa_sample_spec spec{};
  pa_channel_map map{};
};

}  // namespace

// Everything the callbacks reach through their user pointer. The starting thread and PulseAudio's
// thread share the plain fields under the main loop's lock. The ring is held by reference and must
// outlive this object.
struct LoopbackCapture::Impl {
  Impl(ChunkRing& r, RestartSender s, std::function<bool()> stop)
      : ring(r), restart(std::move(s)), stopping(std::move(stop)) {}
  ~Impl();

  Status start();
  // Waits (lock held) until `done` holds or the start-up deadline passes.
  template <class Pred>
  bool wait(Pred done);
  Status wait_operation(pa_operation* op, const char* what);
  // Waits (lock held) until a context or stream is ready or has failed.
  template <class GetState, class St>
  Status settle(GetState state, St ready, int (*good)(St), const char* what) {
    // The good test also holds for the states in between, such as connecting, so the wait goes on
    // through them and ends on ready or on failure.
    if (!wait([&] { return state() == ready || !good(state()); }))
      return std::unexpected(unsettled(what));
    if (state() != ready) return std::unexpected(server_error(what));
    return {};
  }
  Error server_error(std::string what) const {
    // The context keeps only its latest error, so this must be read before another call on the
    // context can replace it.
    return Error(std::move(what), Error(pa_strerror(pa_context_errno(context))));
  }
  void report(std::string why);
  // Why a start-up wait ended unfinished.
  Error unsettled(const char* what) const {
    return Error(fmt::format("{}: {}", what, stopped ? "stopped" : "timed out"));
  }

  static void on_context_state(pa_context* c, void* self);
  static void on_stream_state(pa_stream* s, void* self);
  static void on_read(pa_stream* s, std::size_t, void* self);
  static void on_moved(pa_stream* s, void* self);
  static void on_overflow(pa_stream* s, void* self);
  static void on_tick(pa_mainloop_api*, pa_time_event* e, const struct timeval*, void* self);

  ChunkRing& ring;
  RestartSender restart;
  std::function<bool()> stopping;
  pa_threaded_mainloop* mainloop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  pa_time_event* timer = nullptr;
  pa_sample_spec spec{};
  // On the pa_rtclock_now scale, like the times the timer uses.
  pa_usec_t deadline = 0;
  bool timed_out = false;
  bool stopped = false;  // the pipeline stopped while starting
  bool running = false;  // started; ends are reported from here on
  // Latches the first report, so a failing context and its failing stream lead to one restart.
  std::atomic<bool> reported{false};
  std::optional<std::string> default_sink;
  std::optional<SinkInfo> sink;
  bool sink_failed = false;
};

// Each handle is checked, so this undoes a start that stopped at any step.
LoopbackCapture::Impl::~Impl() {
  if (!mainloop) return;
  {
    MainloopLock lock(mainloop);
    // From here on report() does nothing, so the teardown is not taken for a lost stream.
    running = false;
    if (timer) pa_threaded_mainloop_get_api(mainloop)->time_free(timer);
    if (stream) {
      // The callbacks go before the disconnect, since the disconnect changes the state and would
      // otherwise call into an object being destroyed.
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_set_read_callback(stream, nullptr, nullptr);
      pa_stream_set_moved_callback(stream, nullptr, nullptr);
      pa_stream_set_overflow_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
    }
    if (context) {
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
  }
  // Stopping waits for the loop's thread, which may need the lock to finish, so the locked block
  // has to end first.
  pa_threaded_mainloop_stop(mainloop);
  pa_threaded_mainloop_free(mainloop);
}

void LoopbackCapture::Impl::report(std::string why) {
  // The order matters: a failure during start-up is returned by start() and must not use up the
  // single report.
  if (!running || reported.exchange(true)) return;
  restart(std::move(why));
}

void LoopbackCapture::Impl::on_context_state(pa_context* c, void* self) {
  auto* me = static_cast<Impl*>(self);
  const pa_context_state_t st = pa_context_get_state(c);
  if (st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED)
    me->report(pa_strerror(pa_context_errno(c)));
  pa_threaded_mainloop_signal(me->mainloop, 0);
}

void LoopbackCapture::Impl::on_stream_state(pa_stream* s, void* self) {
  auto* me = static_cast<Impl*>(self);
  const pa_stream_state_t st = pa_stream_get_state(s);
  if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED)
    me->report(pa_strerror(pa_context_errno(me->context)));
  pa_threaded_mainloop_signal(me->mainloop, 0);
}

void LoopbackCapture::Impl::on_read(pa_stream* s, std::size_t, void* self) {
  auto* me = static_cast<Impl*>(self);
  // One call may find several fragments waiting, so the loop drains them all.
  while (pa_stream_readable_size(s) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(s, &data, &bytes) < 0) {
      me->report(pa_strerror(pa_context_errno(me->context)));
      return;
    }
    // Zero bytes means the buffer is empty, and there is nothing to drop in that case.
    if (bytes == 0) return;
    if (data) {  // null data is a hole in the stream: nothing to copy
      const auto* first = static_cast<const float*>(data);
      AudioChunk chunk;
      // The byte count covers all channels: 7680 bytes are 1920 floats, or 960 stereo frames.
      chunk.samples.assign(first, first + bytes / sizeof(float));
      chunk.channels = me->spec.channels;
      chunk.rate = me->spec.rate;
      // Pushing never waits, so a slow encoder loses old chunks instead of holding up PulseAudio's
      // thread.
      me->ring.push(std::move(chunk));
    }
    // Holes are dropped too; otherwise the same hole would stay in front and the loop would not
    // get past it.
    pa_stream_drop(s);
  }
}

// The stream keeps recording after a move, so this is logged and not reported as an end.
void LoopbackCapture::Impl::on_moved(pa_stream* s, void*) {
  const char* to = pa_stream_get_device_name(s);
  log::debug(kCaptureTarget, "system audio capture: {}",
             fmt::format("stream moved to {}", to ? to : "another device"));
}

void LoopbackCapture::Impl::on_overflow(pa_stream*, void*) {
  log::debug(kCaptureTarget, "system audio capture: {}", "buffer overrun");
}

void LoopbackCapture::Impl::on_tick(pa_mainloop_api*, pa_time_event* e, const struct timeval*,
                                    void* self) {
  auto* me = static_cast<Impl*>(self);
  const pa_usec_t now = pa_rtclock_now();
  me->timed_out = now >= me->deadline;
  // The stop request is asked for on PulseAudio's thread, so the function given must be callable
  // from there.
  me->stopped = me->stopping();
  // The timer fires once per arming. It is not armed again after a deadline or stop, so the flag
  // that ended the start stays set.
  if (!me->timed_out && !me->stopped) pa_context_rttime_restart(me->context, e, now + kStartTick);
  pa_threaded_mainloop_signal(me->mainloop, 0);
}

template <class Pred>
bool LoopbackCapture::Impl::wait(Pred done) {
  // The condition is tested before the flags, so an answer that arrives together with the deadline
  // still counts.
  while (!done()) {
    if (timed_out || stopped) return false;
    // Sleeping gives up the lock, which lets the callbacks run, and takes it back on waking. Ticks
    // wake it as well, hence the loop.
    pa_threaded_mainloop_wait(mainloop);
  }
  return true;
}

Status LoopbackCapture::Impl::wait_operation(pa_operation* op, const char* what) {
  // A null operation means the request could not be issued, so there is nothing to wait for or
  // release.
  if (!op) return std::unexpected(server_error(what));
  const bool finished = wait([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
  // The state has to be read before the reference is given up on the next line.
  const bool cancelled = pa_operation_get_state(op) == PA_OPERATION_CANCELLED;
  pa_operation_unref(op);
  if (!finished) return std::unexpected(unsettled(what));
  if (cancelled) return std::unexpected(server_error(what));
  return {};
}

// Runs once per object. An early return leaves whatever was made so far for the destructor to
// release.
Status LoopbackCapture::Impl::start() {
  mainloop = pa_threaded_mainloop_new();
  if (!mainloop) return fail("cannot make the sound server's event loop");
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop);
  context = pa_context_new(api, "Velmora");
  if (!context) return fail("cannot make a sound server context");
  pa_context_set_state_callback(context, &Impl::on_context_state, this);
  if (pa_threaded_mainloop_start(mainloop) < 0)
    return fail("cannot start the sound server's thread");

  // The loop's thread runs from here on, so the rest needs the lock. It is held until return,
  // except while a wait sleeps.
  MainloopLock lock(mainloop);
  // Set once, so connecting, both queries and the stream's start share these 5 seconds.
  deadline = pa_rtclock_now() + kStartTimeout;
  timer = pa_context_rttime_new(context, pa_rtclock_now() + kStartTick, &Impl::on_tick, this);
  // A null server name picks the default server, and the flag keeps the client library from
  // launching one that is not running.
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return std::unexpected(server_error("cannot connect to the sound server"));
  if (auto up = settle([&] { return pa_context_get_state(context); }, PA_CONTEXT_READY,
                       &PA_CONTEXT_IS_GOOD, "cannot connect to the sound server");
      !up)
    return up;

  auto server_done =
      wait_operation(pa_context_get_server_info(
                         context,
                         [](pa_context*, const pa_server_info* info, void* self) {
                           auto* me = static_cast<Impl*>(self);
                           // Assigning makes a copy, as the text is gone after the callback. A
                           // missing or empty name leaves the field unset, which is handled once
                           // the query has finished.
                           if (info && info->default_sink_name && *info->default_sink_name)
                             me->default_sink = info->default_sink_name;
                           pa_threaded_mainloop_signal(me->mainloop, 0);
                         },
                         this),
                     "cannot read the sound server's information");
  if (!server_done) return server_done;
  if (!default_sink) return fail("no output device");

  auto sink_done =
      wait_operation(pa_context_get_sink_info_by_name(
                         context, default_sink->c_str(),
                         [](pa_context*, const pa_sink_info* info, int eol, void* self) {
                           auto* me = static_cast<Impl*>(self);
                           // A negative value is an error, zero comes with an entry, and a
                           // positive one marks the end of the list, so a successful query calls
                           // this twice.
                           if (eol < 0) me->sink_failed = true;
                           if (info && eol == 0) {
                             SinkInfo s;
                             s.name = info->name ? info->name : "";
                             s.description = info->description ? info->description : "";
                             s.monitor = info->monitor_source_name ? info->monitor_source_name : "";
                             s.spec = info->sample_spec;
                             s.map = info->channel_map;
                             me->sink = std::move(s);
                           }
                           pa_threaded_mainloop_signal(me->mainloop, 0);
                         },
                         this),
                     "cannot read the output device");
  if (!sink_done) return sink_done;
  if (sink_failed || !sink)
    return std::unexpected(
        server_error(fmt::format("cannot read output device {}", *default_sink)));

  log::info(kCaptureTarget, "audio loopback device {}: {} ch, {} Hz, {}", sink->description,
            sink->spec.channels, sink->spec.rate, pa_sample_format_to_string(sink->spec.format));

  // The server converts from whatever the sink holds.
  spec = pa_sample_spec{PA_SAMPLE_FLOAT32LE, sink->spec.rate, sink->spec.channels};
  // Turns away a rate or channel count PulseAudio cannot handle, and a sink that has no monitor to
  // record from.
  if (!pa_sample_spec_valid(&spec) || sink->monitor.empty())
    return fail("output device {} cannot be recorded", sink->name);
  // The channel map comes from the same sink as the channel count, so the two agree.
  stream = pa_stream_new(context, "system audio", &spec, &sink->map);
  if (!stream) return std::unexpected(server_error("cannot make the capture stream"));
  pa_stream_set_state_callback(stream, &Impl::on_stream_state, this);
  pa_stream_set_read_callback(stream, &Impl::on_read, this);
  pa_stream_set_moved_callback(stream, &Impl::on_moved, this);
  pa_stream_set_overflow_callback(stream, &Impl::on_overflow, this);

  pa_buffer_attr attr{};
  // The largest 32-bit value leaves a setting to the server. Of these fields only the total length
  // and the fragment size matter for recording.
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  // At 48000 Hz in stereo, 20 ms are 960 frames of 8 bytes, so 7680 bytes.
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragment, &spec));
  if (pa_stream_connect_record(stream, sink->monitor.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
    return std::unexpected(server_error("cannot start the capture stream"));
  if (auto up = settle([&] { return pa_stream_get_state(stream); }, PA_STREAM_READY,
                       &PA_STREAM_IS_GOOD, "cannot start the capture stream");
      !up)
    return up;

  // No start-up wait is left to bound. Clearing the pointer keeps the destructor from freeing the
  // timer a second time.
  api->time_free(timer);
  timer = nullptr;
  // Set while the lock is still held, so no callback can run between the ready check and this
  // switch from returned errors to reported ones.
  running = true;
  return {};
}

LoopbackCapture::LoopbackCapture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because the unique_ptr needs the complete Impl to delete it.
LoopbackCapture::~LoopbackCapture() = default;

Result<std::unique_ptr<LoopbackCapture>> start_loopback_capture(ChunkRing& ring,
                                                                RestartSender restart,
                                                                std::function<bool()> stopping) {
  auto impl =
      std::make_unique<LoopbackCapture::Impl>(ring, std::move(restart), std::move(stopping));
  // On failure the local Impl is destroyed on return, which ends the thread and closes the
  // connection before the caller sees the error.
  if (auto started = impl->start(); !started) return std::unexpected(std::move(started.error()));
  return std::make_unique<LoopbackCapture>(std::move(impl));
}

}  // namespace velmora::audio::detail

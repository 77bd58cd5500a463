// A session's encoder thread: takes the selected display's pictures from the capture hub
// (already I420 at the encoded size), encodes the changed ones as H.264 and hands them on.
//
// Interface:
//   start_encoder_thread(hub, sink) -> the thread "encoder", idle until Start. The sink gets
//     every encoded picture and must not wait: Full drops the picture (the next one is then a
//     key frame), Closed ends the thread.
//   EncoderThread::commands(): a copyable, thread-safe sender of EncoderCommand (Start,
//     SwitchDisplay, SetRate, Keyframe, Cover); sends to an ended thread are lost. Keyframe is
//     what a PLI/FIR from the viewer maps to.
//   Destroying the EncoderThread disconnects the commands and joins the thread.
//   Behaviour: a changed picture is encoded and then three more times on the next ticks; a still
//     screen then costs nothing, except that a pending key-frame request forces an encode of the
//     current picture. A rate change applies in place; the encoder is opened again only for a
//     new picture size (that picture is a key frame). Pacing is 1000 / fps ms (1 s below 2 fps);
//     with nothing due, the next tick waits for the hub's next picture (or a command).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <variant>
#include <vector>

#include "agent/video/encoder_io.hpp"
#include "agent/video/hub.hpp"

namespace velmora::video {

enum class SinkResult { Sent, Full, Closed };

// When a picture must be a key frame: on request, for a new encoder, and when the last one is
// two whole seconds old. A key frame that never reached the sink stays due.
class KeyframeSchedule {
 public:
  explicit KeyframeSchedule(std::chrono::steady_clock::time_point start) : last_(start) {}
  void request() noexcept { requested_ = true; }
  bool requested() const noexcept { return requested_; }
  // Decides for the picture about to be encoded; a key frame clears the request.
  bool take(bool new_encoder, std::chrono::steady_clock::time_point now);
  // The picture was skipped by the encoder, failed or was refused by the sink.
  void lost(bool was_key) noexcept { requested_ = requested_ || was_key; }

 private:
  bool requested_ = true;
  std::chrono::steady_clock::time_point last_;
};
using FrameSink = std::function<SinkResult(EncodedFrame&&)>;

// Counters of the thread's work, readable from any thread.
struct EncoderStats {
  std::uint64_t encoded = 0;  // pictures handed to the sink
  std::uint64_t keyframes = 0;
  std::uint64_t opens = 0;    // encoder instances created
  std::uint64_t dropped = 0;  // refused by a full sink
};

struct CommandQueue;

class EncoderSender {
 public:
  EncoderSender() = default;
  explicit EncoderSender(std::shared_ptr<CommandQueue> queue) : queue_(std::move(queue)) {}
  // False when the thread has ended (the command is dropped).
  bool send(EncoderCommand command) const;

 private:
  std::shared_ptr<CommandQueue> queue_;
};

class EncoderThread {
 public:
  EncoderThread(EncoderThread&&) noexcept;
  EncoderThread& operator=(EncoderThread&&) noexcept;
  ~EncoderThread();

  EncoderSender commands() const { return EncoderSender(queue_); }
  EncoderStats stats() const;

  struct Counters;

 private:
  friend EncoderThread start_encoder_thread(std::shared_ptr<CaptureHub>, FrameSink);
  EncoderThread() = default;
  void stop();

  std::shared_ptr<CommandQueue> queue_;
  std::shared_ptr<Counters> counters_;
  std::thread thread_;
};

// Failure to start the thread is logged ("cannot start encoder thread: ..."); the returned
// handle then drops every command.
EncoderThread start_encoder_thread(std::shared_ptr<CaptureHub> hub, FrameSink sink);

}  // namespace velmora::video

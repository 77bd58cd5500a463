// What a viewer session asks of the agent's media and device facilities. Each facility is an
// interface; a session given none behaves as the agent does without it (see Facilities).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent/audio/audio.hpp"
#include "agent/desktop/clipboard.hpp"
#include "agent/desktop/input.hpp"
#include "agent/files/facility.hpp"
#include "agent/files/room.hpp"
#include "agent/session/media_rules.hpp"
#include "agent/state/status.hpp"
#include "agent/video/display.hpp"
#include "agent/video/encoder_io.hpp"
#include "base/error.hpp"
#include "protocol/control.hpp"
#include "protocol/session.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

namespace velmora::state {
class AgentState;
}

namespace velmora::session {

// --- Displays and capture.

// A display as the viewer sees it, with its place on the desktop.
struct Display {
  protocol::DisplayInfo info;
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Display&) const = default;
};

// The displays of the capture's list as the viewer sees them, each named by its place in it.
std::vector<Display> viewer_displays(const std::vector<video::ScreenDisplay>& listed);

// A picture of a display: the capture's own.
using video::CapturedFrame;

// The encoder thread's own commands and pictures.
using video::EncodedFrame;
using video::EncoderCommand;

// A running encoder thread; destroying it stops the thread.
class Encoder {
 public:
  virtual ~Encoder() = default;
  // Never waits; commands after the thread ended are dropped.
  virtual void command(EncoderCommand c) = 0;
};

class ScreenFacility {
 public:
  virtual ~ScreenFacility() = default;
  // Blocking. The displays (with the flag, the single test-pattern display); empty when they
  // cannot be enumerated.
  virtual std::vector<Display> list_displays(bool test_pattern) = 0;
  // Blocking. One picture of a display.
  virtual Result<CapturedFrame> capture(const Display& display) = 0;
  // Blocking. A count that moves whenever the displays may have changed (a RandR change), so that
  // a session lists them again; the same count while they stay as they are.
  virtual std::uint64_t display_generation(bool test_pattern) {
    (void)test_pattern;
    return 0;
  }
  // Starts the session's "encoder" thread, which offers encoded frames on `frames` (room for 2)
  // without waiting.
  virtual Result<std::unique_ptr<Encoder>> start_encoder(bool test_pattern,
                                                         runtime::Sender<EncodedFrame> frames) = 0;
};

// Blocking. The displays of `screen` with the count they were listed at; without a screen, the
// test-pattern mode's one display (count 0) and nothing otherwise.
std::pair<std::uint64_t, std::vector<Display>> listed_displays(ScreenFacility* screen,
                                                               bool test_pattern);

// --- Input.

// The injector's own events.
using desktop::InputEvent;

// The host pointer's desktop position, reported by the input thread.
using desktop::PointerPos;

// The session's "input" thread; destroying it stops the thread.
class InputSink {
 public:
  virtual ~InputSink() = default;
  // Never waits; false when the thread has ended.
  virtual bool push(InputEvent event) = 0;
};

class InputFacility {
 public:
  virtual ~InputFacility() = default;
  virtual Result<std::unique_ptr<InputSink>> start(bool dry_run,
                                                   runtime::Sender<PointerPos> cursor) = 0;
};

// --- Clipboard.

// The clipboard thread's reports (a changed host value, or one that was not sent) and its
// answer to a write.
using desktop::ClipboardReply;
using desktop::ClipboardUpdate;

// The session's clipboard thread; destroying it stops the thread.
class ClipboardSink {
 public:
  virtual ~ClipboardSink() = default;
  // Queues a write answered once on `reply`; false when the thread has ended.
  virtual bool write(ClipboardValue value, runtime::Sender<ClipboardReply> reply) = 0;
  // Read the host clipboard every 50 ms for the next 2 s.
  virtual void poll_soon() = 0;
};

class ClipboardFacility {
 public:
  virtual ~ClipboardFacility() = default;
  // `changes` has room for 8.
  virtual Result<std::unique_ptr<ClipboardSink>> start(
      runtime::Sender<ClipboardUpdate> changes) = 0;
};

// --- Sound.

// The audio pipeline's own packets.
using audio::OpusPacket;

// A running audio pipeline; destroying it stops its threads.
class AudioPipeline {
 public:
  virtual ~AudioPipeline() = default;
};

class AudioFacility {
 public:
  virtual ~AudioFacility() = default;
  // Captured sound, or the test tone; packets are forwarded only while `enabled` is true. The
  // encoder's FEC follows the viewer's receiver reports gathered in `loss`.
  virtual Result<std::unique_ptr<AudioPipeline>> start(
      bool test_tone, std::shared_ptr<std::atomic<bool>> enabled,
      std::shared_ptr<const audio::ReceiverLoss> loss, runtime::Sender<OpusPacket> packets) = 0;
};

// --- Files.

// The session's file transfers are those of agent/files: the session links its "file" channel
// and hands the frames on with its gates.
using files::FileFacility;
using files::FileGates;
using files::FileLink;
using files::FileTransfers;
using files::ScreenshotJob;
// The job behind the viewer's "screenshot" request: the picture of display `index` as PNG.
ScreenshotJob screenshot_job(std::shared_ptr<ScreenFacility> screen, bool test_pattern,
                             std::uint32_t index);

using files::kChannelBufferCap;

// --- Ctrl+Alt+Del.

enum class SasError : std::uint8_t {
  Unsupported,
  ServiceUnavailable,
  BadRequest,
  NotConsoleSession,
  RateLimited,
  Failed,
};
std::string_view sas_error_word(SasError e);

// Success, or an error with the client's message for Failed.
struct SasOutcome {
  std::optional<SasError> error;
  std::string message;
};

class SasClient {
 public:
  virtual ~SasClient() = default;
  // Blocking; returns by `deadline` (a Failed "timed out" then): the client bounds its own
  // socket waits, so an unanswered request never holds a pool thread past it.
  virtual SasOutcome send(std::chrono::steady_clock::time_point deadline) = 0;
};

// --- Financial-window guard.

using state::FinCategory;
using state::GuardLevel;

struct WindowScan {
  std::optional<FinCategory> found;
  bool complete = true;  // false when the window walk failed part way
};

class WindowScanner {
 public:
  virtual ~WindowScanner() = default;
  // Blocking; shared between sessions (the scanner keeps its own short cache). An error, or an
  // incomplete walk that found nothing, leaves the windows unknown: a session whose guard covers
  // is covered until a scan answers.
  virtual Result<WindowScan> scan() = 0;
};

// --- Device services.

class DeviceControl {
 public:
  virtual ~DeviceControl() = default;
  virtual Status restart_computer(bool dry_run) = 0;
  // `holder` names the asking session: one control serves every session, and input stays
  // blocked while any of them holds the block.
  virtual Status block_input(std::string_view holder, bool on, bool dry_run) = 0;
};

// What a session is given. An absent facility: no screen facility lists the test-pattern display
// with the flag and nothing otherwise and starts no encoder (no video); no input facility drops
// input; no clipboard answers the viewer's writes "host_unavailable" once; no audio logs "audio
// unavailable"; no file facility is the null one (files::null_file_facility); no SAS client gives
// "unsupported"; no scanner, no guard; no device control fails restart and block input unless
// in dry run.
struct Facilities {
  std::shared_ptr<ScreenFacility> screen;
  std::shared_ptr<InputFacility> input;
  std::shared_ptr<ClipboardFacility> clipboard;
  std::shared_ptr<AudioFacility> audio;
  std::shared_ptr<FileFacility> files;
  std::shared_ptr<SasClient> sas;
  std::shared_ptr<WindowScanner> scanner;
  std::shared_ptr<DeviceControl> device;
};

}  // namespace velmora::session

// The session's loop: one viewer's session, which sets up, routes each event of its select loop to
// the concern it belongs to, and tears down. Its admission and the viewer's control messages are
// in session_admission.cpp.
#pragma once

#include "agent/session/session.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/session/admission.hpp"
#include "agent/session/audio_sender.hpp"
#include "agent/session/clipboard_relay.hpp"
#include "agent/session/control_channel.hpp"
#include "agent/session/file_relay.hpp"
#include "agent/session/guard_tracker.hpp"
#include "agent/session/host_actions.hpp"
#include "agent/session/input_relay.hpp"
#include "agent/session/peer.hpp"
#include "agent/session/peer_inflow.hpp"
#include "agent/session/peer_signalling.hpp"
#include "agent/session/queue_source.hpp"
#include "agent/session/video_sender.hpp"
#include "agent/state/grant.hpp"
#include "platform/log.hpp"
#include "platform/os.hpp"
#include "protocol/proof.hpp"
#include "protocol/wire.hpp"
#include "runtime/job.hpp"
#include "runtime/select.hpp"

namespace velmora::session::detail {

using protocol::ControlMessage;
using runtime::Channel;
using runtime::Task;
using velmora::Clock;
namespace cm = protocol::control_message;

inline constexpr std::string_view kTarget = "agent::session";
inline constexpr auto kAdmissionLimit = std::chrono::seconds(180);
inline constexpr auto kLivenessLimit = std::chrono::seconds(30);
inline constexpr auto kUnarmed = std::chrono::seconds(86400);

// The viewer's PLI or FIR.
struct KeyframeRequest {};

// The viewer stopped reading the "file" channel: the session ends with the error.
struct FileLinkFailed {
  Error error;
};

struct PeerEvent {
  std::variant<rtc::PeerConnectionState, rtc::CandidateInit, std::shared_ptr<PeerChannel>,
               KeyframeRequest, FileLinkFailed>
      value;
};

// The outcomes of the session's own jobs, which come back to the loop as messages.
// What an admission waits for before the viewer is let in: the guard's scan (none without one)
// and the displays with the count they were listed at.
struct AdmissionFacts {
  std::optional<Result<WindowScan>> scan;
  std::pair<std::uint64_t, std::vector<Display>> listed;
};
struct Admitting {
  std::string_view via;
  Result<AdmissionFacts> facts;
};
struct WindowsScanned {
  Result<WindowScan> scan;
};
// The displays listed again; none when their count had not moved.
struct DisplaysListed {
  Result<std::optional<std::pair<std::uint64_t, std::vector<Display>>>> listed;
};
using JobDone = std::variant<Admitting, WindowsScanned, DisplaysListed>;

// A job the loop's ticks start, one at a time: a tick while it runs asks for one more after it.
struct TickJob {
  bool running = false;
  bool again = false;
  // Whether to start one now.
  bool tick() {
    again = running;
    running = true;
    return !again;
  }
  // The job ended: whether to start the next at once.
  bool done() {
    running = again;
    again = false;
    return running;
  }
};

// nullopt: go on; a value: end with it (success or the session's error).
using Verdict = std::optional<Status>;
inline const Verdict kGoOn = std::nullopt;
inline Verdict end_ok() {
  return Status{};
}

class Session {
 public:
  Session(context::SessionTaskArgs& args, std::shared_ptr<const SessionOptions> options,
          runtime::Executor ex)
      : args_(args),
        opt_(std::move(options)),
        fac_(opt_->facilities),
        st_(*args.state),
        clock_(opt_->clock ? opt_->clock : real_clock()),
        ex_(std::move(ex)),
        peer_events_(PeerInflow::kQueueRoom),
        jobs_(kJobsRoom),
        control_(ex_, clock_),
        files_(fac_.files,
               FileRelay::Context{args.session_id, args.generation, args.state,
                                  [tx = peer_events_.sender](Error e) mutable {
                                    (void)tx.try_send(PeerEvent{FileLinkFailed{std::move(e)}});
                                  },
                                  [screen = fac_.screen, state = args.state](std::uint32_t index) {
                                    return screenshot_job(screen, state->test_pattern(), index);
                                  }},
               ex_),
        actions_(HostActions::Context{args.session_id, args.generation, args.state, fac_.device,
                                      fac_.sas, opt_->pool, opt_->logind_pool, clock_,
                                      [this](const ControlMessage& m) { send_control(m); }},
                 ex_),
        clipboard_(args.session_id, clock_, ex_,
                   [this](const ControlMessage& m) { send_control(m); }),
        audio_(args.session_id, args.state, fac_.audio),
        signalling_({args.session_id, args.state, args.link, admission_}) {}

  Task<Status> run();

 private:
  // --- Set-up and signalling.
  Status set_up();
  Task<Verdict> on_inbox();
  Task<Verdict> on_peer_event();
  Task<Verdict> on_data_channel(std::shared_ptr<PeerChannel> channel);

  // --- Loop branches.
  Task<Verdict> on_control_event();
  Task<Verdict> on_control_room();
  Task<Verdict> on_action_done();
  Task<Verdict> on_job_done();
  Task<Verdict> on_clipboard_answer();
  Task<Verdict> on_host_command();
  Task<Verdict> on_cursor();
  Task<Verdict> on_video();
  Task<Verdict> on_audio();
  Task<Verdict> on_clipboard_change();
  Task<Verdict> on_fin_tick();
  Task<Verdict> on_display_tick();
  Task<Verdict> on_admission_deadline();
  Task<Verdict> on_liveness();
  Task<Verdict> on_idle();

  // --- Admission.
  Task<Verdict> admit_viewer();
  // Carries out a step of the admission.
  Task<Verdict> admission_step(AdmissionStep step);
  Task<Verdict> check_proof(const cm::AuthProof& proof);
  // The viewer is let in once the guard's scan and the displays are in.
  Task<Verdict> on_admitted(std::string_view method);
  Task<Verdict> admitted(Admitting done);
  void publish();
  void leave_session();

  // --- Control messages.
  Task<Verdict> handle_control(ControlMessage msg);
  void select_display(std::uint32_t index);
  void send_session_info();
  void send_control(const ControlMessage& m) { control_.send(m); }

  // --- Media, input and devices.
  bool admitted() const { return admitted_; }
  bool covered() const { return guard_.covered(); }
  void release_all_input() { input_.release_all(); }
  std::optional<Clock::time_point> idle_deadline() const;

  // --- Guard and displays.
  // Whether the session's guard scans for financial windows.
  bool scans_windows() const;
  // The guard state a scan leads to; when the scan says nothing sure, the current one, or a cover
  // for a session whose guard covers.
  std::optional<state::SessionGuard> after_scan(Result<WindowScan> scan,
                                                std::optional<std::string_view> via);
  void apply_fin_guard(std::optional<state::SessionGuard> next, bool encoder_covered = false);
  void start_scan();
  void start_listing();
  void displays_listed(DisplaysListed done);

  // Runs `f` on the pool; its result, made a message by `wrap`, comes back through jobs_.
  template <class F, class Wrap>
  void start_job(F f, Wrap wrap, std::string name) {
    runtime::start_job(ex_, *opt_->pool, std::move(f), jobs_.sender, std::move(wrap),
                       std::move(name));
  }

  // --- Files.
  // The relay's gates follow the session's state.
  void update_file_gates();

  Task<void> end_session();

  template <class F>
  auto blocking(F f, std::string_view name) {
    return runtime::run_blocking(*opt_->pool, std::move(f), name);
  }
  std::vector<log::Field> fields() const { return {{"session", args_.session_id}}; }

  context::SessionTaskArgs& args_;
  std::shared_ptr<const SessionOptions> opt_;
  const Facilities& fac_;
  state::AgentState& st_;
  std::shared_ptr<Clock> clock_;
  runtime::Executor ex_;

  std::shared_ptr<Peer> pc_;
  std::optional<VideoSender> video_;

  Channel<PeerEvent> peer_events_;
  // One admission, one scan and one listing at a time.
  static constexpr std::size_t kJobsRoom = 4;
  Channel<JobDone> jobs_;
  std::unique_ptr<runtime::Recv<JobDone>> jobs_source_;
  TickJob scan_;
  TickJob listing_;
  std::shared_ptr<PeerInflow> inflow_ = std::make_shared<PeerInflow>(args_.session_id, clock_);
  ControlChannel control_;
  std::unique_ptr<runtime::Recv<PeerEvent>> peer_source_;
  std::unique_ptr<runtime::Recv<protocol::SignalPayload>> inbox_source_;
  std::unique_ptr<runtime::Recv<state::HostCommand>> host_source_;

  OptionalQueue<PointerPos> cursor_;
  OptionalQueue<EncodedFrame> frames_;
  std::unique_ptr<runtime::Timer> fin_ticker_;
  std::unique_ptr<runtime::Timer> display_ticker_;
  std::unique_ptr<runtime::Timer> admission_deadline_;
  std::unique_ptr<runtime::Timer> liveness_;
  std::unique_ptr<runtime::Timer> idle_;
  Never never_;

  // Signalling and admission.
  Admission admission_;

  // Rights and flags.
  protocol::Permissions perms_;
  bool recording_ = false;
  bool follow_cursor_ = false;
  bool admitted_ = false;
  GuardTracker guard_;

  FileRelay files_;
  HostActions actions_;
  ClipboardRelay clipboard_;

  Clock::time_point last_control_;
  CursorImage cursor_shape_;
  InputRelay input_;

  AudioSender audio_;
  PeerSignalling signalling_;
  bool ended_ok_ = true;
};

}  // namespace velmora::session::detail

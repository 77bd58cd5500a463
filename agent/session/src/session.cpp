#include "agent/session/session.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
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
#include "agent/session/offer.hpp"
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
#include "rtc/sdp.hpp"
#include "runtime/select.hpp"

namespace velmora::session {

namespace {

using namespace std::chrono_literals;
using protocol::ControlMessage;
using runtime::Channel;
using runtime::Task;
using velmora::Clock;
namespace cm = protocol::control_message;

constexpr std::string_view kTarget = "agent::session";
constexpr auto kAdmissionLimit = 180s;
constexpr auto kLivenessLimit = 30s;
constexpr auto kUnarmed = 86400s;
constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

std::uint32_t random_ssrc() {
  std::uint32_t v = 0;
  if (!platform::fill_random(std::span(reinterpret_cast<std::uint8_t*>(&v), sizeof v)))
    std::abort();
  return v | 1u;
}

std::string_view close_reason_log_name(protocol::CloseReason r) {
  static constexpr std::array<std::string_view, 11> names{
      "Ended", "Timeout",      "AuthFailed", "RateLimited", "Busy",    "ScopeViolation",
      "Error", "ClosedByHost", "Idle",       "Rejected",    "Handover"};
  return names[static_cast<std::size_t>(r)];
}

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

// nullopt: go on; a value: end with it (success or the session's error).
using Verdict = std::optional<Status>;
const Verdict kGoOn = std::nullopt;
Verdict end_ok() {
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
  Task<Verdict> on_admitted(std::string_view method);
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

  // --- Guard.
  // The guard state a scan leads to; when the scan says nothing sure, the current one, or a cover
  // for a session whose guard covers.
  Task<std::optional<state::SessionGuard>> check_fin_window(std::optional<std::string_view> via);
  void apply_fin_guard(std::optional<state::SessionGuard> next, bool encoder_covered = false);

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

// --- Set-up.

Status Session::set_up() {
  PeerConfig config;
  for (const auto& s : args_.ice_servers)
    config.ice_servers.push_back(rtc::IceServerConfig{s.urls, s.username, s.credential});
  config.host_addresses = opt_->host_addresses;
  config.video_ssrc = random_ssrc();
  config.audio_ssrc = random_ssrc();
  PeerHandler handler;
  handler.on_data_channel = [tx = peer_events_.sender,
                             in = inflow_](std::shared_ptr<PeerChannel> c) mutable {
    if (in->admit_channel(*c) && !tx.try_send(PeerEvent{c})) in->refuse(*c);
  };
  handler.on_ice_candidate = [tx = peer_events_.sender](const rtc::CandidateInit& c) mutable {
    (void)tx.try_send(PeerEvent{c});
  };
  handler.on_state = [tx = peer_events_.sender](rtc::PeerConnectionState s) mutable {
    (void)tx.try_send(PeerEvent{s});
  };
  handler.on_keyframe_request = [tx = peer_events_.sender, in = inflow_]() mutable {
    if (in->ask_keyframe() && !tx.try_send(PeerEvent{KeyframeRequest{}})) in->keyframe_taken();
  };
  std::uint16_t first_seq = 0;
  std::uint32_t first_ts = 0;
  (void)platform::fill_random(std::span(reinterpret_cast<std::uint8_t*>(&first_seq), 2));
  (void)platform::fill_random(std::span(reinterpret_cast<std::uint8_t*>(&first_ts), 4));
  video_.emplace(config.video_ssrc, first_seq, first_ts);
  auto pc = opt_->peers ? opt_->peers(std::move(config), std::move(handler))
                        : connect_rtc_peer(std::move(config), std::move(handler));
  if (!pc) return std::unexpected(std::move(pc.error()));
  pc_ = std::move(*pc);
  signalling_.set_peer(pc_);

  if (fac_.input) {
    Channel<PointerPos> cursor(64);
    auto sink = fac_.input->start(st_.dry_run(), cursor.sender);
    if (sink) {
      input_.set_sink(std::move(*sink));
      cursor_.set(std::move(cursor.receiver));
    } else {
      log::event(log::Level::Warn, kTarget, fields(), "cannot start input thread: {:#}",
                 sink.error());
    }
  }

  perms_ = st_.settings_snapshot().default_permissions;
  auto shape = default_cursor_shape();
  if (!shape) return std::unexpected(std::move(shape.error()));
  cursor_shape_ = std::move(*shape);

  last_control_ = clock_->now();
  input_.stamp(last_control_);
  fin_ticker_ = std::make_unique<runtime::Timer>(ex_, *clock_, 1s);
  display_ticker_ = std::make_unique<runtime::Timer>(ex_, *clock_, 3s);
  admission_deadline_ = std::make_unique<runtime::Timer>(ex_, *clock_);
  admission_deadline_->set(clock_->now() + kAdmissionLimit);
  liveness_ = std::make_unique<runtime::Timer>(ex_, *clock_);
  idle_ = std::make_unique<runtime::Timer>(ex_, *clock_);

  peer_source_ = std::make_unique<runtime::Recv<PeerEvent>>(peer_events_.receiver);
  inbox_source_ = std::make_unique<runtime::Recv<protocol::SignalPayload>>(args_.inbox);
  host_source_ = std::make_unique<runtime::Recv<state::HostCommand>>(args_.control);
  return {};
}

// --- The loop.

Task<Status> Session::run() {
  if (auto s = set_up(); !s) {
    if (pc_) {
      auto pc = pc_;
      auto op = blocking([pc] { pc->close(); }, "close peer connection");
      co_await std::move(op);
    }
    co_return s;
  }

  // The loop's sources paired with their handlers, in branch order.
  struct Branch {
    runtime::Source* source;
    Task<Verdict> (Session::*handle)();
  };
  runtime::Selector select;
  Status result;
  for (;;) {
    const auto now = clock_->now();
    const bool in = admitted();
    liveness_->set(in ? last_control_ + kLivenessLimit : now + kUnarmed);
    const auto idle = idle_deadline();
    idle_->set(idle ? *idle : now + kUnarmed);

    control_.prepare(now);

    // The host's commands and the admission deadline go first, never behind the viewer.
    constexpr std::size_t kFirst = 2;
    std::array<Branch, 16> branches{{
        {host_source_.get(), &Session::on_host_command},
        {admission_deadline_.get(), &Session::on_admission_deadline},
        {inbox_source_.get(), &Session::on_inbox},
        {peer_source_.get(), &Session::on_peer_event},
        {&control_.events(), &Session::on_control_event},
        {&actions_.source(), &Session::on_action_done},
        {&clipboard_.answers(), &Session::on_clipboard_answer},
        {cursor_ ? static_cast<runtime::Source*>(cursor_.source.get()) : &never_,
         &Session::on_cursor},
        {frames_ ? static_cast<runtime::Source*>(frames_.source.get()) : &never_,
         &Session::on_video},
        {audio_.packets().or_never(never_), &Session::on_audio},
        {clipboard_.changes().or_never(never_), &Session::on_clipboard_change},
        {fin_ticker_.get(), &Session::on_fin_tick},
        {display_ticker_.get(), &Session::on_display_tick},
        {liveness_.get(), &Session::on_liveness},
        {idle_.get(), &Session::on_idle},
        {&control_.room(), &Session::on_control_room},
    }};
    if (cursor_) cursor_.source->enabled = in;
    fin_ticker_->enabled = in;
    display_ticker_->enabled = in;
    admission_deadline_->enabled = !in;
    liveness_->enabled = in;
    idle_->enabled = idle.has_value();

    std::array<runtime::Source*, branches.size()> sources;
    for (std::size_t i = 0; i < branches.size(); ++i)
      sources[i] = branches[i].source;
    runtime::Source* ready = co_await select.select(sources, kFirst);
    const auto branch = std::ranges::find(branches, ready, &Branch::source);
    Verdict verdict = co_await (this->*branch->handle)();
    update_file_gates();
    if (verdict) {
      result = std::move(*verdict);
      break;
    }
  }
  ended_ok_ = result.has_value();
  co_await end_session();
  co_return result;
}

// --- Signalling.

Task<Verdict> Session::on_inbox() {
  auto& value = inbox_source_->value;
  if (!value) co_return end_ok();
  protocol::SignalPayload payload = std::move(*value);
  value.reset();
  co_return co_await signalling_.on_signal(std::move(payload));
}

Task<Verdict> Session::on_peer_event() {
  auto& value = peer_source_->value;
  if (!value) co_return kGoOn;  // the session keeps a sender; cannot close
  PeerEvent ev = std::move(*value);
  value.reset();
  if (auto* s = std::get_if<rtc::PeerConnectionState>(&ev.value))
    co_return signalling_.on_state(*s);
  if (auto* c = std::get_if<rtc::CandidateInit>(&ev.value)) {
    co_await signalling_.on_candidate(std::move(*c));
    co_return kGoOn;
  }
  if (std::holds_alternative<KeyframeRequest>(ev.value)) {
    inflow_->keyframe_taken();
    video_->keyframe();
    co_return kGoOn;
  }
  if (auto* f = std::get_if<FileLinkFailed>(&ev.value)) co_return std::unexpected(f->error);
  auto channel = std::get<std::shared_ptr<PeerChannel>>(std::move(ev.value));
  inflow_->channel_taken();
  co_return co_await on_data_channel(std::move(channel));
}

Task<Verdict> Session::on_data_channel(std::shared_ptr<PeerChannel> peer_channel) {
  if (peer_channel->label() == "control") {
    if (control_.attach(std::move(peer_channel))) co_return co_await admit_viewer();
    co_return kGoOn;
  }
  if (peer_channel->label() == "file") {
    if (auto earlier = files_.attach(peer_channel, signalling_.max_message())) {
      earlier->set_event_handler({});
      earlier->close();
    }
    peer_channel->set_event_handler(files_.feeder(peer_channel));
  }
  co_return kGoOn;
}

// --- Control channel events.

Task<Verdict> Session::on_control_event() {
  auto taken = control_.take();
  if (!taken) co_return kGoOn;
  rtc::DataChannelEvent ev = std::move(*taken);
  switch (ev.kind) {
    case rtc::DataChannelEvent::Kind::Open:
      co_return co_await admit_viewer();
    case rtc::DataChannelEvent::Kind::Close:
      co_return end_ok();
    case rtc::DataChannelEvent::Kind::Message:
      break;
  }
  last_control_ = clock_->now();
  if (ev.binary && ev.data.empty()) co_return kGoOn;
  auto msg = ControlMessage::deserialize(
      std::string_view(reinterpret_cast<const char*>(ev.data.data()), ev.data.size()));
  if (!msg) {
    log::event(log::Level::Debug, kTarget, fields(), "ignoring malformed control message: {}",
               msg.error());
    co_return kGoOn;
  }
  ControlMessage message = std::move(*msg);
  co_return co_await handle_control(std::move(message));
}

Task<Verdict> Session::on_control_room() {
  if (auto s = control_.flush(); !s) co_return std::unexpected(std::move(s.error()));
  co_return kGoOn;
}

// --- Admission.

Task<Verdict> Session::admit_viewer() {
  const auto settings = st_.settings_snapshot();
  if (admission_.grant() && !signalling_.bound_to_peer()) {
    admission_.drop_grant();
    signalling_.grant_dropped();
  }
  Admission::Challenge random{};
  if (auto s = platform::fill_random(random); !s) co_return std::unexpected(std::move(s.error()));
  auto step =
      admission_.open({settings.approval, st_.has_auth_secret(settings.verification)}, random);
  if (!step) co_return kGoOn;
  send_control(
      ControlMessage{cm::Hello{protocol::kControlVersion, std::string(protocol::kPlatform)}});
  auto op = admission_step(std::move(*step));
  co_return co_await std::move(op);
}

Task<Verdict> Session::admission_step(AdmissionStep step) {
  namespace as = admission_step;
  if (std::holds_alternative<as::Wait>(step)) co_return kGoOn;
  if (std::holds_alternative<as::Challenge>(step)) {
    send_control(ControlMessage{cm::AuthChallenge{protocol::base64_encode(admission_.challenge()),
                                                  protocol::base64_encode(st_.auth_salt()),
                                                  protocol::kPasswordIterations}});
    co_return kGoOn;
  }
  if (auto* ask = std::get_if<as::AskHost>(&step)) {
    log::event(log::Level::Info, kTarget, {{"session", args_.session_id}, {"source", args_.source}},
               "waiting for host approval ({})", ask->reason);
    send_control(ControlMessage{cm::Pending{std::move(ask->reason)}});
    publish();
    co_return kGoOn;
  }
  if (auto* admit = std::get_if<as::Admit>(&step)) {
    if (admit->via == "grant")
      log::event(log::Level::Info, kTarget,
                 {{"session", args_.session_id}, {"user", admission_.grant()->user}},
                 "admitting by managed-access grant");
    co_return co_await on_admitted(admit->via);
  }
  auto& refuse = std::get<as::Refuse>(step);
  if (refuse.reason == "rejected")
    log::event(log::Level::Info, kTarget, fields(), "rejected by host");
  if (refuse.leave) leave_session();
  send_control(ControlMessage{cm::AuthResult{false, std::move(refuse.reason)}});
  if (refuse.close) send_control(ControlMessage{cm::Close{*refuse.close}});
  co_return end_ok();
}

void Session::publish() {
  state::SessionUpdate u;
  u.connected = admitted();
  u.status = admitted()                    ? state::SessionStatus::Connected
             : admission_.pending_reason() ? state::SessionStatus::Pending
                                           : state::SessionStatus::Connecting;
  u.pending_reason = admission_.pending_reason();
  u.admitted_via = admission_.admitted_via();
  u.permissions = perms_;
  u.recording = recording_;
  u.guard = guard_.current();
  st_.update_session_entry(args_.session_id, args_.generation, std::move(u));
  update_file_gates();
}

void Session::leave_session() {
  if (st_.unregister_session(args_.session_id, args_.generation)) args_.left_registry = true;
}

Task<Verdict> Session::check_proof(const cm::AuthProof& proof) {
  if (!admission_.takes_proof()) co_return kGoOn;
  if (st_.auth_rate_limited(args_.source)) {
    auto op = admission_step(admission_.rate_limited());
    co_return co_await std::move(op);
  }
  auto decoded = protocol::base64_decode(proof.proof);
  const std::vector<std::uint8_t> bytes =
      decoded ? std::move(*decoded) : std::vector<std::uint8_t>{};
  if (!admission_.fingerprints_known()) co_return end_ok();
  if (!signalling_.bound_to_peer()) {
    log::event(log::Level::Warn, kTarget, fields(),
               "the offer's fingerprint does not name the viewer's DTLS certificate");
    co_return end_ok();
  }
  const auto settings = st_.settings_snapshot();
  const bool match = admission_.proof_matches(st_.auth_secrets(settings.verification), bytes);
  if (match) {
    if (auto r = st_.rotate_otp(); !r) co_return std::unexpected(std::move(r.error()));
    log::info(log::kTargetLocal, "viewer authenticated with a password; one-time password rotated");
  } else {
    st_.note_auth_failure(args_.source);
    auto rotated = st_.note_otp_failure();
    if (!rotated) co_return std::unexpected(std::move(rotated.error()));
    log::event(log::Level::Warn, kTarget, {{"session", args_.session_id}, {"source", args_.source}},
               "authentication failed{}", *rotated ? "; one-time password rotated" : "");
    st_.record_audit(
        "auth_fail",
        {{"session", args_.session_id}, {"method", "password"}, {"source", args_.source}});
  }
  auto op = admission_step(admission_.proof_checked(match, settings.approval));
  co_return co_await std::move(op);
}

Task<Verdict> Session::on_admitted(std::string_view method) {
  const auto probe = co_await check_fin_window(method);
  const bool test_pattern = st_.test_pattern();
  auto screen = fac_.screen;
  auto op = blocking([screen, test_pattern] { return listed_displays(screen.get(), test_pattern); },
                     "list displays job");
  auto listed = co_await std::move(op);
  Status streaming;
  if (!listed)
    streaming = std::unexpected(std::move(listed.error()).context("list displays"));
  else if (listed->second.empty())
    streaming = fail("no display available");
  if (!streaming) {
    log::event(log::Level::Error, kTarget, fields(), "cannot start streaming: {:#}",
               streaming.error());
    send_control(ControlMessage{cm::AuthResult{false, "error"}});
    // The viewer was let in but gets nothing: the session ends with the error.
    co_return std::unexpected(std::move(streaming.error()).context("cannot start streaming"));
  }

  std::unique_ptr<Encoder> encoder;
  if (screen) {
    Channel<EncodedFrame> frames(2);
    auto started = screen->start_encoder(test_pattern, frames.sender);
    if (started) {
      encoder = std::move(*started);
      frames_.set(std::move(frames.receiver));
    } else {
      log::event(log::Level::Error, kTarget, fields(), "cannot start encoder thread: {:#}",
                 started.error());
    }
  }
  if (fac_.clipboard) clipboard_.start(*fac_.clipboard);
  video_->start(std::move(listed->second), listed->first, std::move(encoder),
                probe && probe->level == GuardLevel::Cover);
  admitted_ = true;
  update_file_gates();
  const std::string_view via = *admission_.admitted_via();

  send_control(ControlMessage{cm::AuthResult{true, std::nullopt}});
  send_control(ControlMessage{cm::Permissions{perms_}});
  send_session_info();
  send_control(ControlMessage{cm::CursorShape{
      cursor_shape_.hash, cursor_shape_.width, cursor_shape_.height, cursor_shape_.hotspot_x,
      cursor_shape_.hotspot_y, protocol::base64_encode(cursor_shape_.png)}});
  co_await actions_.block_input(perms_.block_input);
  audio_.update(perms_.audio, admitted());
  st_.record_audit("auth_ok", {{"session", args_.session_id}, {"method", via}});
  // The encoder's cover, if any, is already on.
  apply_fin_guard(probe, /*encoder_covered=*/true);
  input_.stamp(clock_->now());
  publish();
  log::event(log::Level::Info, kTarget, fields(), "admitted via {}", via);
  co_return kGoOn;
}

// --- Control messages.

Task<Verdict> Session::handle_control(ControlMessage msg) {
  auto& v = msg.value;
  if (!admitted()) {
    if (std::holds_alternative<cm::Close>(v)) co_return end_ok();
    if (auto* p = std::get_if<cm::AuthProof>(&v)) co_return co_await check_proof(*p);
    co_return kGoOn;
  }
  const bool input_message = is_input_message(msg);
  if (covered() && (input_message || std::holds_alternative<cm::Action>(v) ||
                    std::holds_alternative<cm::ClipboardText>(v)))
    co_return kGoOn;
  if (input_message) {
    st_.note_remote_input();
    const auto out =
        input_.handle(msg, perms_.input, video_->current(), video_->encoded(), clock_->now());
    if (out.copy_shortcut && perms_.clipboard) clipboard_.poll_soon();
    co_return kGoOn;
  }
  if (auto* f = std::get_if<cm::SetFollowCursor>(&v)) {
    follow_cursor_ = f->enabled;
  } else if (auto* a = std::get_if<cm::Action>(&v)) {
    actions_.handle(a->name, perms_);
  } else if (auto* r = std::get_if<cm::RecordingState>(&v)) {
    if (r->active && !perms_.recording) {
      send_control(action_result("recording", "permission_denied"));
      co_return kGoOn;
    }
    if (r->active != recording_) {
      recording_ = r->active;
      publish();
    }
    if (r->active) send_control(action_result("recording", std::nullopt));
  } else if (std::holds_alternative<cm::ReleaseAll>(v)) {
    release_all_input();
  } else if (auto* c = std::get_if<cm::ClipboardText>(&v)) {
    if (perms_.clipboard) clipboard_.from_viewer(*c);
  } else if (auto* s = std::get_if<cm::SelectDisplay>(&v)) {
    select_display(s->index);
  } else if (auto* q = std::get_if<cm::SetQuality>(&v)) {
    video_->set_quality(q->preset);
  } else if (auto* st = std::get_if<cm::Stats>(&v)) {
    video_->stats(clock_->now(), st->jitter_buffer_ms);
  } else if (std::holds_alternative<cm::RequestKeyframe>(v)) {
    video_->keyframe();
  } else if (auto* p = std::get_if<cm::Ping>(&v)) {
    send_control(ControlMessage{cm::Pong{p->t}});
  } else if (auto* cl = std::get_if<cm::Close>(&v)) {
    log::event(log::Level::Info, kTarget, fields(), "viewer closed: {}",
               close_reason_log_name(cl->reason));
    co_return end_ok();
  }
  co_return kGoOn;
}

Task<Verdict> Session::on_clipboard_answer() {
  clipboard_.take_answer();
  co_return kGoOn;
}

void Session::select_display(std::uint32_t index) {
  if (!admitted_ || !video_->select(index)) return;
  send_session_info();
}

void Session::send_session_info() {
  if (!admitted_) return;
  send_control(ControlMessage{video_->session_info()});
}

// --- Input, devices and sound.

std::optional<Clock::time_point> Session::idle_deadline() const {
  if (!admitted()) return std::nullopt;
  const auto minutes = st_.settings_snapshot().idle_minutes;
  if (minutes == 0) return std::nullopt;
  return input_.last_input() + std::chrono::minutes(minutes);
}

// --- Financial-window guard.

Task<std::optional<state::SessionGuard>> Session::check_fin_window(
    std::optional<std::string_view> via) {
  if (st_.login_screen_mode() || !st_.settings_snapshot().fin_guard || !fac_.scanner)
    co_return std::nullopt;
  auto scanner = fac_.scanner;
  auto op = blocking([scanner] { return scanner->scan(); }, "window scan");
  auto scan = co_await std::move(op);
  const bool via_grant = via && *via == "grant";
  auto next = guard_.after_scan(scan ? std::move(*scan) : std::unexpected(std::move(scan.error())),
                                via_grant);
  if (next.failure)
    log::event(log::Level::Warn, kTarget,
               {{"session", args_.session_id},
                {"level", std::string(protocol::json::name_of(via_grant ? GuardLevel::Warn
                                                                        : GuardLevel::Cover))}},
               "financial window scan failed: {:#}", *next.failure);
  co_return std::move(next.guard);
}

void Session::apply_fin_guard(std::optional<state::SessionGuard> next, bool encoder_covered) {
  bool cover_changed = false;
  if (!guard_.apply(next, &cover_changed)) return;
  const bool now = covered();
  if (cover_changed) {
    if (!encoder_covered) video_->cover(now);
    if (now) release_all_input();
  }
  auto report = guard_.report(args_.session_id);
  if (!report.message.active)
    log::event(log::Level::Info, kTarget, fields(), "financial window gone");
  else
    log::event(log::Level::Info, kTarget,
               {{"session", args_.session_id},
                {"level", *report.message.level},
                {"category", *report.message.category}},
               "financial window on screen");
  send_control(ControlMessage{report.message});
  st_.record_audit("fin_guard", std::move(report.audit));
  publish();
}

Task<Verdict> Session::on_action_done() {
  actions_.take();
  co_return kGoOn;
}

// --- Host commands.

Task<Verdict> Session::on_host_command() {
  auto& value = host_source_->value;
  if (!value) co_return end_ok();
  state::HostCommand cmd = std::move(*value);
  value.reset();
  namespace hc = state::host_command;
  if (std::holds_alternative<hc::Accept>(cmd) || std::holds_alternative<hc::Reject>(cmd)) {
    auto op = admission_step(std::holds_alternative<hc::Accept>(cmd) ? admission_.host_accepted()
                                                                     : admission_.host_rejected());
    co_return co_await std::move(op);
  }
  if (std::holds_alternative<hc::Disconnect>(cmd)) {
    send_control(ControlMessage{cm::Close{protocol::CloseReason::ClosedByHost}});
    co_return end_ok();
  }
  if (std::holds_alternative<hc::Handover>(cmd)) {
    log::event(log::Level::Info, kTarget, fields(), "handing the session over");
    send_control(ControlMessage{cm::Close{protocol::CloseReason::Handover}});
    co_return end_ok();
  }
  const auto next = std::get<hc::SetPermissions>(cmd).perms;
  if (perms_.input && !next.input) release_all_input();
  if (perms_.file && !next.file) files_.end_transfers();
  const bool stop_recording = recording_ && !next.recording;
  perms_ = next;
  update_file_gates();
  audio_.update(perms_.audio, admitted());
  // Local input is blocked only for an admitted viewer, never for one still waiting.
  co_await actions_.block_input(perms_.block_input && admitted());
  if (stop_recording) {
    recording_ = false;
    send_control(ControlMessage{cm::RecordingState{false}});
  }
  if (admitted()) send_control(ControlMessage{cm::Permissions{perms_}});
  publish();
  co_return kGoOn;
}

// --- Media and host events.

Task<Verdict> Session::on_cursor() {
  auto& value = cursor_.source->value;
  if (!value) {
    // The input thread has ended: its branch is switched off for good.
    cursor_.reset();
    co_return kGoOn;
  }
  const PointerPos pos = *value;
  value.reset();
  if (covered() || !admitted_) co_return kGoOn;
  const auto move = video_->map_cursor(pos, follow_cursor_);
  if (move.select)
    select_display(*move.select);
  else if (move.pos)
    send_control(ControlMessage{*move.pos});
  co_return kGoOn;
}

Task<Verdict> Session::on_video() {
  auto& value = frames_.source->value;
  if (!value) {
    frames_.reset();
    co_return std::unexpected(Error("video encoder stopped"));
  }
  EncodedFrame frame = std::move(*value);
  value.reset();
  if (!signalling_.connected()) co_return kGoOn;
  for (const auto& packet : video_->packetize(frame)) {
    if (auto s = pc_->write_video(packet); !s) {
      log::event(log::Level::Debug, kTarget, fields(), "video write failed: {:#}", s.error());
      break;
    }
  }
  co_return kGoOn;
}

Task<Verdict> Session::on_audio() {
  audio_.take(*pc_, perms_.audio && signalling_.connected());
  co_return kGoOn;
}

Task<Verdict> Session::on_clipboard_change() {
  clipboard_.take_change(perms_.clipboard, covered());
  co_return kGoOn;
}

Task<Verdict> Session::on_fin_tick() {
  apply_fin_guard(co_await check_fin_window(admission_.admitted_via()));
  co_return kGoOn;
}

Task<Verdict> Session::on_display_tick() {
  if (!admitted_ || !fac_.screen) co_return kGoOn;
  // The displays are listed again only after the capture side saw them change.
  auto screen = fac_.screen;
  const bool test_pattern = st_.test_pattern();
  const std::uint64_t known = video_->generation();
  auto op = blocking(
      [screen, test_pattern,
       known]() -> std::optional<std::pair<std::uint64_t, std::vector<Display>>> {
        const std::uint64_t generation = screen->display_generation(test_pattern);
        if (generation == known) return std::nullopt;
        return std::pair{generation, screen->list_displays(test_pattern)};
      },
      "list displays job");
  auto listed = co_await std::move(op);
  if (!listed || !*listed || !admitted_) co_return kGoOn;
  if (video_->replace_displays(std::move((*listed)->second), (*listed)->first)) {
    log::event(log::Level::Info, kTarget, fields(), "displays changed: {} listed",
               video_->displays().size());
    send_session_info();
  }
  co_return kGoOn;
}

Task<Verdict> Session::on_admission_deadline() {
  auto op = admission_step(admission_.deadline());
  co_return co_await std::move(op);
}

Task<Verdict> Session::on_liveness() {
  send_control(ControlMessage{cm::Close{protocol::CloseReason::Timeout}});
  co_return end_ok();
}

Task<Verdict> Session::on_idle() {
  log::event(log::Level::Info, kTarget, fields(), "idle timeout");
  send_control(ControlMessage{cm::Close{protocol::CloseReason::Idle}});
  co_return end_ok();
}

// --- The file channel.

void Session::update_file_gates() {
  files_.set_gates(FileGates{admitted(), covered(), perms_.file},
                   admitted_ ? video_->selected() : 0);
}

// --- The end.

Task<void> Session::end_session() {
  release_all_input();
  co_await actions_.block_input(false);
  leave_session();
  st_.record_audit("close", {{"session", args_.session_id}, {"ok", ended_ok_}});
  files_.stop();
  if (admitted() && perms_.input && st_.settings_snapshot().lock_on_end) {
    co_await actions_.lock_now();
  }
  // What still waits goes out while the viewer reads, for a short while at most.
  audio_.stop();
  co_await control_.drain();
  auto pc = pc_;
  auto op = blocking([pc] { pc->close(); }, "close peer connection");
  co_await std::move(op);
  // Threads stop as their handles go.
  input_.close();
  clipboard_.stop();
  admitted_ = false;
}

}  // namespace

// --- Entry points.

runtime::Task<Status> run_session(context::SessionTaskArgs& args,
                                  std::shared_ptr<const SessionOptions> options) {
  auto ex = co_await boost::asio::this_coro::executor;
  Session session(args, std::move(options), ex);
  co_return co_await session.run();
}

context::SessionStarter session_starter(std::shared_ptr<const SessionOptions> options) {
  return [options](runtime::Executor ex, context::SessionTaskArgs args) {
    auto name = "session " + args.session_id;
    runtime::spawn_detached(
        ex,
        [args = std::move(args), options]() mutable -> runtime::Task<void> {
          return signal_client::session_task(
              std::move(args),
              [options](context::SessionTaskArgs& a) { return run_session(a, options); });
        },
        std::move(name));
  };
}

}  // namespace velmora::session

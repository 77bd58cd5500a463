/*
 * Takes a viewer from first contact to a running session, then acts on the control messages it
 * sends. Each admission decision comes back from admission_ as a step, and admission_step turns
 * that step into messages, a job or the end of the session. An admit step starts a pool job; its
 * facts return as an Admitting message, and admitted() uses them to start video and set admitted_.
 * Until that flag is set, handle_control listens to a close or a password proof and drops the
 * rest. A handler returns kGoOn to keep the loop running, or a status that ends the session.
 */
#include "session_impl.hpp"

namespace velmora::session::detail {

namespace {

// The enum's numeric value is the index, so the names must stay in the order of the enumerators
// and the value must lie between 0 and 10. A new reason needs its name added at the matching
// place.
std::string_view close_reason_log_name(protocol::CloseReason r) {
  static constexpr std::array<std::string_view, 11> names{
      "Ended", "Timeout",      "AuthFailed", "RateLimited", "Busy",    "ScopeViolation",
      "Error", "ClosedByHost", "Idle",       "Rejected",    "Handover"};
  return names[static_cast<std::size_t>(r)];
}

}  // namespace

// --- Admission.

Task<Verdict> Session::admit_viewer() {
  const auto settings = st_.settings_snapshot();
  // A grant counts only while signalling is bound to the peer. It has to go before open() picks
  // the first step, or that step could still rest on it.
  if (admission_.grant() && !signalling_.bound_to_peer()) {
    admission_.drop_grant();
    signalling_.grant_dropped();
  }
  Admission::Challenge random{};
  if (auto s = platform::fill_random(random); !s) co_return std::unexpected(std::move(s.error()));
  auto step =
      admission_.open({settings.approval, st_.has_auth_secret(settings.verification)}, random);
  // With no step from open() there is nothing to carry out yet, and not even the hello is sent.
  if (!step) co_return kGoOn;
  // The hello goes out before the step runs, so it precedes any challenge, pending notice or
  // result.
  send_control(
      ControlMessage{cm::Hello{protocol::kControlVersion, std::string(protocol::kPlatform)}});
  auto op = admission_step(std::move(*step));
  co_return co_await std::move(op);
}

// Wait, Challenge and AskHost leave the session running for a later event to move it on. Admit
// hands over to the job in on_admitted, and whatever remains is a Refuse, which ends the session.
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
    // The log reads the reason before the next statement moves it into the message.
    log::event(log::Level::Info, kTarget, {{"session", args_.session_id}, {"source", args_.source}},
               "waiting for host approval ({})", ask->reason);
    send_control(ControlMessage{cm::Pending{std::move(ask->reason)}});
    publish();
    co_return kGoOn;
  }
  if (auto* admit = std::get_if<as::Admit>(&step)) {
    // The log dereferences the grant, so a step admitted via "grant" relies on admission_ still
    // holding one.
    if (admit->via == "grant")
      log::event(log::Level::Info, kTarget,
                 {{"session", args_.session_id}, {"user", admission_.grant()->user}},
                 "admitting by managed-access grant");
    co_return co_await on_admitted(admit->via);
  }
  auto& refuse = std::get<as::Refuse>(step);
  if (refuse.reason == "rejected")
    log::event(log::Level::Info, kTarget, fields(), "rejected by host");
  // The registry entry goes first, then the viewer gets its result, then the optional close
  // reason. The session ends with success, since a refusal is a normal outcome.
  if (refuse.leave) leave_session();
  send_control(ControlMessage{cm::AuthResult{false, std::move(refuse.reason)}});
  if (refuse.close) send_control(ControlMessage{cm::Close{*refuse.close}});
  co_return end_ok();
}

// Being admitted outranks a pending reason when the status is chosen, and with neither the session
// shows as connecting. The file gates are refreshed in the same call, so they follow the state
// just published.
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
  // left_registry is set only if this call removed the entry. args_ is a reference, so the code
  // that started the session sees the flag too.
  if (st_.unregister_session(args_.session_id, args_.generation)) args_.left_registry = true;
}

Task<Verdict> Session::check_proof(const cm::AuthProof& proof) {
  // A proof that arrives when none is expected is ignored and does not count as a failure.
  if (!admission_.takes_proof()) co_return kGoOn;
  // The limit is checked before the proof is decoded or compared, so a limited source learns
  // nothing about its password and adds no further failure.
  if (st_.auth_rate_limited(args_.source)) {
    auto op = admission_step(admission_.rate_limited());
    co_return co_await std::move(op);
  }
  auto decoded = protocol::base64_decode(proof.proof);
  // A proof that is not valid base64 becomes an empty one and goes through the same checks as a
  // wrong password.
  const std::vector<std::uint8_t> bytes =
      decoded ? std::move(*decoded) : std::vector<std::uint8_t>{};
  // Both fingerprint checks come before the comparison. Failing either ends the session without an
  // AuthResult and without counting a password failure.
  if (!admission_.fingerprints_known()) co_return end_ok();
  if (!signalling_.bound_to_peer()) {
    log::event(log::Level::Warn, kTarget, fields(),
               "the offer's fingerprint does not name the viewer's DTLS certificate");
    co_return end_ok();
  }
  const auto settings = st_.settings_snapshot();
  // The comparison uses the secrets as they are before the rotation below. The same settings
  // snapshot supplies the verification mode here and the approval mode for the next step.
  const bool match = admission_.proof_matches(st_.auth_secrets(settings.verification), bytes);
  if (match) {
    // The one-time password is replaced before the viewer moves on, so a failed rotation ends the
    // session instead of admitting on a password that is still current.
    if (auto r = st_.rotate_otp(); !r) co_return std::unexpected(std::move(r.error()));
    log::info(log::kTargetLocal, "viewer authenticated with a password; one-time password rotated");
  } else {
    // A failure is counted twice: against the source, and against the one-time password, which
    // that count may rotate.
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

// Scanning and listing run on the pool, so the loop keeps handling events meanwhile. The job
// captures what it needs by value and does not touch the session. The text behind method must
// outlive the job, because only a view of it travels in Admitting.
Task<Verdict> Session::on_admitted(std::string_view method) {
  start_job(
      [scanner = scans_windows() ? fac_.scanner : nullptr, screen = fac_.screen,
       test_pattern = st_.test_pattern()] {
        AdmissionFacts facts;
        if (scanner) facts.scan = scanner->scan();
        facts.listed = listed_displays(screen.get(), test_pattern);
        return facts;
      },
      [method](Result<AdmissionFacts>& r) {
        return JobDone{Admitting{method, std::move(r)}};
      },
      "admission job");
  co_return kGoOn;
}

Task<Verdict> Session::admitted(Admitting done) {
  // A job that failed scanned nothing: the scan proves nothing.
  std::optional<state::SessionGuard> probe;
  // A finished job yields a probe if it scanned. A failed job yields one if this session scans
  // windows, and after_scan then receives the job's error. That error is copied here because the
  // listing below moves it.
  if (done.facts ? done.facts->scan.has_value() : scans_windows())
    probe = after_scan(
        done.facts ? std::move(*done.facts->scan) : std::unexpected(done.facts.error()), done.via);
  const bool test_pattern = st_.test_pattern();
  auto screen = fac_.screen;
  auto listed =
      done.facts
          ? Result<std::pair<std::uint64_t, std::vector<Display>>>(std::move(done.facts->listed))
          : std::unexpected(std::move(done.facts.error()));
  // A failed listing and an empty one both stop the admission, before any encoder, clipboard or
  // video is started.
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
  // A failed encoder start is logged but does not end the session: video_ then gets a null
  // encoder, and the viewer is still admitted.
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
  // The cover is requested as part of the start, before the viewer hears that it is in.
  video_->start(std::move(listed->second), listed->first, std::move(encoder),
                probe && probe->level == GuardLevel::Cover);
  // This has to follow the video start, because control messages now reach video_, and precede
  // send_session_info, which returns early while the flag is unset.
  admitted_ = true;
  update_file_gates();
  const std::string_view via = *admission_.admitted_via();
  // The admission is on record before the viewer hears of it.
  st_.record_audit("auth_ok", {{"session", args_.session_id}, {"method", via}});

  send_control(ControlMessage{cm::AuthResult{true, std::nullopt}});
  send_control(ControlMessage{cm::Permissions{perms_}});
  send_session_info();
  send_control(ControlMessage{cm::CursorShape{
      cursor_shape_.hash, cursor_shape_.width, cursor_shape_.height, cursor_shape_.hotspot_x,
      cursor_shape_.hotspot_y, protocol::base64_encode(cursor_shape_.png)}});
  actions_.block_input(perms_.block_input);
  audio_.update(perms_.audio, admitted());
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
  // While the guard covers the screen, input, actions and clipboard text are dropped without a
  // reply. Other messages still reach the branches below.
  if (covered() && (input_message || std::holds_alternative<cm::Action>(v) ||
                    std::holds_alternative<cm::ClipboardText>(v)))
    co_return kGoOn;
  if (input_message) {
    // Remote input is noted even without the input permission; input_.handle gets that permission
    // and the current display with its encoded size.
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
    // Starting needs the permission, while stopping is accepted without it. A repeated start
    // publishes nothing new but is still confirmed; a stop gets no reply.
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

// An index outside the display list changes nothing. After a switch the viewer is sent the new
// selection and frame size.
void Session::select_display(std::uint32_t index) {
  if (!admitted_ || !video_->select(index)) return;
  send_session_info();
}

void Session::send_session_info() {
  if (!admitted_) return;
  send_control(ControlMessage{video_->session_info()});
}

}  // namespace velmora::session::detail

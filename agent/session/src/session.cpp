/*
 * Runs one remote session from set-up to clean-up. Callbacks from the peer connection only queue
 * events; a single loop waits for the next ready source and awaits its handler to the end before
 * it selects again, so two handlers never overlap. Slow work such as window scans goes out as jobs
 * whose results return through another queue. A handler's verdict lets the loop go on or ends it,
 * and the closing steps then run in a fixed order, with queued messages drained before the
 * connection closes.
 */
#include "session_impl.hpp"

namespace velmora::session {

namespace detail {

namespace {

using namespace std::chrono_literals;

// Setting the lowest bit keeps the result from being zero: 0 becomes 1 and 6 becomes 7. Without
// random bytes the process aborts rather than use a predictable number.
std::uint32_t random_ssrc() {
  std::uint32_t v = 0;
  if (!platform::fill_random(std::span(reinterpret_cast<std::uint8_t*>(&v), sizeof v)))
    std::abort();
  return v | 1u;
}

}  // namespace

// --- Set-up.

Status Session::set_up() {
  PeerConfig config;
  for (const auto& s : args_.ice_servers)
    config.ice_servers.push_back(rtc::IceServerConfig{s.urls, s.username, s.credential});
  config.host_addresses = opt_->host_addresses;
  config.video_ssrc = random_ssrc();
  config.audio_ssrc = random_ssrc();
  PeerHandler handler;
  // The handlers own copies of the sender and of inflow_ and do not capture the session, so they
  // touch none of its other state from wherever the peer calls them.
  handler.on_data_channel = [tx = peer_events_.sender,
                             in = inflow_](std::shared_ptr<PeerChannel> c) mutable {
    // An admitted channel already holds a place. If the queue does not take it, refuse gives the
    // place back and closes the channel.
    if (in->admit_channel(*c) && !tx.try_send(PeerEvent{c})) in->refuse(*c);
  };
  handler.on_ice_candidate = [tx = peer_events_.sender](const rtc::CandidateInit& c) mutable {
    (void)tx.try_send(PeerEvent{c});
  };
  handler.on_state = [tx = peer_events_.sender](rtc::PeerConnectionState s) mutable {
    (void)tx.try_send(PeerEvent{s});
  };
  handler.on_keyframe_request = [tx = peer_events_.sender, in = inflow_]() mutable {
    // When the request cannot be queued, on_peer_event will not see it, so keyframe_taken has to
    // be called here instead.
    if (in->ask_keyframe() && !tx.try_send(PeerEvent{KeyframeRequest{}})) in->keyframe_taken();
  };
  // Loss reports skip the event queue and go straight to the object shared with audio_.
  handler.on_audio_loss = [loss = audio_.loss()](double fraction) { loss->report(fraction); };
  std::uint16_t first_seq = 0;
  std::uint32_t first_ts = 0;
  (void)platform::fill_random(std::span(reinterpret_cast<std::uint8_t*>(&first_seq), 2));
  (void)platform::fill_random(std::span(reinterpret_cast<std::uint8_t*>(&first_ts), 4));
  // The SSRC is read here because config is moved into the peer factory next.
  video_.emplace(config.video_ssrc, first_seq, first_ts);
  auto pc = opt_->peers ? opt_->peers(std::move(config), std::move(handler))
                        : connect_rtc_peer(std::move(config), std::move(handler));
  if (!pc) return std::unexpected(std::move(pc.error()));
  // Stored before the remaining steps that can fail, so that run can close the connection if one
  // of them does.
  pc_ = std::move(*pc);
  signalling_.set_peer(pc_);

  // Input is optional: without a factory, or when the thread does not start, the session goes on
  // and the cursor branch of the loop stays idle.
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

  // From here perms_ is the session's own copy; later host commands replace it without touching
  // the defaults.
  perms_ = st_.settings_snapshot().default_permissions;
  auto shape = default_cursor_shape();
  if (!shape) return std::unexpected(std::move(shape.error()));
  cursor_shape_ = std::move(*shape);

  // The liveness and idle deadlines are worked out from these times, so both need a starting value
  // before the loop runs.
  last_control_ = clock_->now();
  input_.stamp(last_control_);
  fin_ticker_ = std::make_unique<runtime::Timer>(ex_, *clock_, 1s);
  display_ticker_ = std::make_unique<runtime::Timer>(ex_, *clock_, 3s);
  admission_deadline_ = std::make_unique<runtime::Timer>(ex_, *clock_);
  // Set once, so the time allowed for admission counts from set-up and other events do not extend
  // it.
  admission_deadline_->set(clock_->now() + kAdmissionLimit);
  liveness_ = std::make_unique<runtime::Timer>(ex_, *clock_);
  idle_ = std::make_unique<runtime::Timer>(ex_, *clock_);

  // The loop finds its handlers by the address of these sources, so they are made once and kept
  // rather than built each turn.
  peer_source_ = std::make_unique<runtime::Recv<PeerEvent>>(peer_events_.receiver);
  inbox_source_ = std::make_unique<runtime::Recv<protocol::SignalPayload>>(args_.inbox);
  host_source_ = std::make_unique<runtime::Recv<state::HostCommand>>(args_.control);
  jobs_source_ = std::make_unique<runtime::Recv<JobDone>>(jobs_.receiver);
  return {};
}

// --- The loop.

Task<Status> Session::run() {
  if (auto s = set_up(); !s) {
    // After a failed set-up end_session does not run, so only the connection is closed here, and
    // only if it was made.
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
    // Deadlines are worked out anew each turn, so a control message, fresh input or a changed
    // setting moves them without any handler touching the timers.
    liveness_->set(in ? last_control_ + kLivenessLimit : now + kUnarmed);
    const auto idle = idle_deadline();
    idle_->set(idle ? *idle : now + kUnarmed);

    control_.prepare(now);

    // The host's commands and the admission deadline go first, never behind the viewer.
    constexpr std::size_t kFirst = 2;
    // The size must equal the number of entries, as a missing one would leave a null source.
    // Absent sources are replaced by never_, which several entries may share; the lookup below
    // would find the first of them, so it must never become ready.
    std::array<Branch, 17> branches{{
        {host_source_.get(), &Session::on_host_command},
        {admission_deadline_.get(), &Session::on_admission_deadline},
        {inbox_source_.get(), &Session::on_inbox},
        {peer_source_.get(), &Session::on_peer_event},
        {&control_.events(), &Session::on_control_event},
        {&actions_.source(), &Session::on_action_done},
        {jobs_source_.get(), &Session::on_job_done},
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
    // Before admission the pointer, the two tickers, liveness and idle are switched off and only
    // the admission deadline runs; admission turns this round.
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
    // A handler may have changed admission, cover, permissions or the selected display, and the
    // file gates depend on all of these, so they are refreshed after each one.
    update_file_gates();
    // An empty verdict means go on; a Status inside it, good or bad, is the session's result.
    if (verdict) {
      result = std::move(*verdict);
      break;
    }
  }
  // Must be set before end_session, which writes it to the audit.
  ended_ok_ = result.has_value();
  co_await end_session();
  co_return result;
}

// --- Signalling.

Task<Verdict> Session::on_inbox() {
  auto payload = inbox_source_->take();
  // A closed inbox is an ordinary end, not an error.
  if (!payload) co_return end_ok();
  co_return co_await signalling_.on_signal(std::move(*payload));
}

Task<Verdict> Session::on_peer_event() {
  auto taken = peer_source_->take();
  if (!taken) co_return kGoOn;  // the session keeps a sender; cannot close
  PeerEvent ev = std::move(*taken);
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
  // Whatever was not handled above must be a channel. A new kind of event needs its own branch
  // before this, or std::get throws.
  auto channel = std::get<std::shared_ptr<PeerChannel>>(std::move(ev.value));
  // Settles the place that admit_channel counted, now that the channel has reached the session.
  inflow_->channel_taken();
  co_return co_await on_data_channel(std::move(channel));
}

Task<Verdict> Session::on_data_channel(std::shared_ptr<PeerChannel> peer_channel) {
  if (peer_channel->label() == "control") {
    // Admission starts here when attach returns true, and otherwise from the channel's Open event.
    if (control_.attach(std::move(peer_channel))) co_return co_await admit_viewer();
    co_return kGoOn;
  }
  if (peer_channel->label() == "file") {
    // A new file channel replaces the earlier one. The old handler is removed before the close, so
    // the closing channel can no longer report into the session.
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
  // Stamped before the message is looked at, so even an empty or malformed one shows that the
  // viewer is alive.
  last_control_ = clock_->now();
  // An empty binary message has no other effect than the stamp above.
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
  // A failed flush ends the session with that error, unlike a malformed message, which is only
  // skipped.
  if (auto s = control_.flush(); !s) co_return std::unexpected(std::move(s.error()));
  co_return kGoOn;
}

// --- Input, devices and sound.

std::optional<Clock::time_point> Session::idle_deadline() const {
  // No deadline before admission or with the setting at 0. With 15 minutes and the last input at
  // 10:00 the session ends at 10:15, unless new input moves it.
  if (!admitted()) return std::nullopt;
  const auto minutes = st_.settings_snapshot().idle_minutes;
  if (minutes == 0) return std::nullopt;
  return input_.last_input() + std::chrono::minutes(minutes);
}

// --- Financial-window guard.

bool Session::scans_windows() const {
  return !st_.login_screen_mode() && st_.settings_snapshot().fin_guard && fac_.scanner;
}

std::optional<state::SessionGuard> Session::after_scan(Result<WindowScan> scan,
                                                       std::optional<std::string_view> via) {
  // The way the viewer was admitted decides how a failed scan is logged: Warn after a grant, Cover
  // in any other case, including when it is not known.
  const bool via_grant = via && *via == "grant";
  auto next = guard_.after_scan(std::move(scan), via_grant);
  if (next.failure)
    log::event(log::Level::Warn, kTarget,
               {{"session", args_.session_id},
                {"level", std::string(protocol::json::name_of(via_grant ? GuardLevel::Warn
                                                                        : GuardLevel::Cover))}},
               "financial window scan failed: {:#}", *next.failure);
  return std::move(next.guard);
}

// Brings the guard to the given state, where an empty one means no financial window. If nothing
// changed it returns early, so repeated scans with the same result send no message and write no
// audit entry. With encoder_covered set, the call that covers or uncovers the video is left out.
void Session::apply_fin_guard(std::optional<state::SessionGuard> next, bool encoder_covered) {
  bool cover_changed = false;
  if (!guard_.apply(next, &cover_changed)) return;
  const bool now = covered();
  if (cover_changed) {
    if (!encoder_covered) video_->cover(now);
    // Keys and buttons held as the cover comes on are let go, so none stays pressed behind it.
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
  // The result itself is not needed; taking it clears the source.
  actions_.take();
  co_return kGoOn;
}

Task<Verdict> Session::on_job_done() {
  auto taken = jobs_source_->take();
  if (!taken) co_return kGoOn;  // the session keeps a sender; cannot close
  JobDone done = std::move(*taken);
  if (auto* a = std::get_if<Admitting>(&done)) co_return co_await admitted(std::move(*a));
  if (auto* w = std::get_if<WindowsScanned>(&done)) {
    // Called for each finished scan, even one whose result is dropped below, so that scan_ knows
    // the job is over and can ask for another.
    if (scan_.done()) start_scan();
    // A scan that ended after the guard was switched off leaves no guard.
    if (!admitted_) co_return kGoOn;
    // The guard setting is read again here because it may have changed while the scan ran.
    apply_fin_guard(scans_windows() ? after_scan(std::move(w->scan), admission_.admitted_via())
                                    : std::nullopt);
    co_return kGoOn;
  }
  displays_listed(std::get<DisplaysListed>(std::move(done)));
  co_return kGoOn;
}

// --- Host commands.

Task<Verdict> Session::on_host_command() {
  auto taken = host_source_->take();
  if (!taken) co_return end_ok();
  state::HostCommand cmd = std::move(*taken);
  namespace hc = state::host_command;
  if (std::holds_alternative<hc::Accept>(cmd) || std::holds_alternative<hc::Reject>(cmd)) {
    auto op = admission_step(std::holds_alternative<hc::Accept>(cmd) ? admission_.host_accepted()
                                                                     : admission_.host_rejected());
    co_return co_await std::move(op);
  }
  if (std::holds_alternative<hc::Disconnect>(cmd)) {
    // This only queues the message; end_session drains the control channel before it closes the
    // connection. The other closing messages rely on the same order.
    send_control(ControlMessage{cm::Close{protocol::CloseReason::ClosedByHost}});
    co_return end_ok();
  }
  if (std::holds_alternative<hc::Handover>(cmd)) {
    log::event(log::Level::Info, kTarget, fields(), "handing the session over");
    send_control(ControlMessage{cm::Close{protocol::CloseReason::Handover}});
    co_return end_ok();
  }
  const auto next = std::get<hc::SetPermissions>(cmd).perms;
  // Old and new permissions are compared before perms_ is replaced: a permission just withdrawn
  // also ends what was under way, such as held keys or running transfers.
  if (perms_.input && !next.input) release_all_input();
  if (perms_.file && !next.file) files_.end_transfers();
  const bool stop_recording = recording_ && !next.recording;
  perms_ = next;
  update_file_gates();
  audio_.update(perms_.audio, admitted());
  // Local input is blocked only for an admitted viewer, never for one still waiting.
  actions_.block_input(perms_.block_input && admitted());
  if (stop_recording) {
    recording_ = false;
    send_control(ControlMessage{cm::RecordingState{false}});
  }
  // A viewer still waiting is told nothing, but the new permissions are already stored.
  if (admitted()) send_control(ControlMessage{cm::Permissions{perms_}});
  publish();
  co_return kGoOn;
}

// --- Media and host events.

Task<Verdict> Session::on_cursor() {
  // Once the input thread has ended, its branch is switched off for good.
  const auto taken = cursor_.take();
  if (!taken) co_return kGoOn;
  const PointerPos pos = *taken;
  // Positions are taken from the queue but dropped while the screen is covered, so the pointer's
  // movement is not shown either.
  if (covered() || !admitted_) co_return kGoOn;
  const auto move = video_->map_cursor(pos, follow_cursor_);
  // A move leads to a display switch or a position message, not both.
  if (move.select)
    select_display(*move.select);
  else if (move.pos)
    send_control(ControlMessage{*move.pos});
  co_return kGoOn;
}

Task<Verdict> Session::on_video() {
  auto taken = frames_.take();
  // The encoder's end is an error and ends the session, as there would be no picture left to send.
  if (!taken) co_return std::unexpected(Error("video encoder stopped"));
  EncodedFrame frame = std::move(*taken);
  if (!signalling_.connected()) co_return kGoOn;
  for (const auto& packet : video_->packetize(frame)) {
    // After one failed packet the rest of the frame is given up, but the session goes on with the
    // next frame.
    if (auto s = pc_->write_video(packet); !s) {
      log::event(log::Level::Debug, kTarget, fields(), "video write failed: {:#}", s.error());
      break;
    }
  }
  co_return kGoOn;
}

Task<Verdict> Session::on_audio() {
  // The flag is worked out for each packet, so a withdrawn permission takes effect with the next
  // one.
  audio_.take(*pc_, perms_.audio && signalling_.connected());
  co_return kGoOn;
}

Task<Verdict> Session::on_clipboard_change() {
  clipboard_.take_change(perms_.clipboard, covered());
  co_return kGoOn;
}

Task<Verdict> Session::on_fin_tick() {
  // With the guard switched off, a guard still in force is lifted on this tick without waiting for
  // a scan.
  if (!scans_windows()) {
    apply_fin_guard(std::nullopt);
    co_return kGoOn;
  }
  if (scan_.tick()) start_scan();
  co_return kGoOn;
}

void Session::start_scan() {
  // The job holds its own copy of the scanner and does not use the session. A failed job is turned
  // into a failed scan, so on_job_done still sees it and the bookkeeping in scan_ stays right.
  start_job([scanner = fac_.scanner] { return WindowsScanned{scanner->scan()}; },
            [](Result<WindowsScanned>& r) -> JobDone {
              if (r) return std::move(*r);
              return WindowsScanned{std::unexpected(std::move(r.error()))};
            },
            "window scan");
}

Task<Verdict> Session::on_display_tick() {
  // The order of the tests matters: tick is called only when a listing could really start.
  if (admitted_ && fac_.screen && listing_.tick()) start_listing();
  co_return kGoOn;
}

void Session::start_listing() {
  // The displays are listed again only after the capture side saw them change.
  start_job(
      [screen = fac_.screen, test_pattern = st_.test_pattern(), known = video_->generation()]()
          -> std::optional<std::pair<std::uint64_t, std::vector<Display>>> {
        // Read before the list is made. If the displays change from generation 5 to 6 during the
        // listing, the result carries 5, and the next check sees 6 and lists again.
        const std::uint64_t generation = screen->display_generation(test_pattern);
        if (generation == known) return std::nullopt;
        return std::pair{generation, screen->list_displays(test_pattern)};
      },
      [](auto& r) { return JobDone{DisplaysListed{std::move(r)}}; }, "list displays job");
}

void Session::displays_listed(DisplaysListed done) {
  auto& listed = done.listed;
  // Three outcomes arrive here: an error, an empty value for unchanged displays, and a new list.
  // Only a list that replace_displays accepts is announced to the viewer.
  if (listed && *listed && admitted_ &&
      video_->replace_displays(std::move((*listed)->second), (*listed)->first)) {
    log::event(log::Level::Info, kTarget, fields(), "displays changed: {} listed",
               video_->displays().size());
    send_session_info();
  }
  // Stands outside the condition so that a failed or unchanged listing is also counted as
  // finished.
  if (listing_.done()) start_listing();
}

Task<Verdict> Session::on_admission_deadline() {
  auto op = admission_step(admission_.deadline());
  co_return co_await std::move(op);
}

Task<Verdict> Session::on_liveness() {
  // Reached when an admitted viewer has sent nothing on the control channel for kLivenessLimit.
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
  // The selected display is asked for only after admission; until then 0 is passed.
  files_.set_gates(FileGates{admitted(), covered(), perms_.file},
                   admitted_ ? video_->selected() : 0);
}

// --- The end.

Task<void> Session::end_session() {
  // Input is released first, while the sink is still open; input_ is closed only near the end.
  release_all_input();
  leave_session();
  st_.record_audit("close", {{"session", args_.session_id}, {"ok", ended_ok_}});
  co_await actions_.unblock_input();
  files_.stop();
  // The machine is locked only if an admitted viewer was allowed input and the setting asks for
  // it. This relies on admitted_ being cleared last.
  if (admitted() && perms_.input && st_.settings_snapshot().lock_on_end) {
    co_await actions_.lock_now();
  }
  // What still waits goes out while the viewer reads, for a short while at most.
  audio_.stop();
  co_await control_.drain();
  auto pc = pc_;
  // The closure holds its own pointer, so the peer stays alive until close returns. Closing before
  // the drain would lose the messages still waiting.
  auto op = blocking([pc] { pc->close(); }, "close peer connection");
  co_await std::move(op);
  // Threads stop as their handles go.
  input_.close();
  clipboard_.stop();
  admitted_ = false;
}

}  // namespace detail

// --- Entry points.

runtime::Task<Status> run_session(context::SessionTaskArgs& args,
                                  std::shared_ptr<const SessionOptions> options) {
  auto ex = co_await boost::asio::this_coro::executor;
  // The session lives in this coroutine's frame and ends with it; args is taken by reference, so
  // the caller must keep it alive until the task completes.
  detail::Session session(args, std::move(options), ex);
  co_return co_await session.run();
}

}  // namespace velmora::session

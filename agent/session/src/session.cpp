#include "agent/session/session.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/runtime/select.hpp"
#include "agent/session/grant.hpp"
#include "platform/log.hpp"
#include "platform/os.hpp"
#include "protocol/proof.hpp"
#include "protocol/wire.hpp"
#include "rtc/h264.hpp"
#include "rtc/peer_connection.hpp"
#include "rtc/sdp.hpp"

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
constexpr auto kSasDeadline = 5s;
constexpr auto kClipboardReplyWait = 300ms;
constexpr std::size_t kClipboardInLimit = 1048576;
constexpr std::size_t kClipboardOutLimit = 262144;
constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();
constexpr std::uint8_t kVideoPayloadType = 102;

std::uint32_t random_ssrc() {
  std::uint32_t v = 0;
  if (!platform::fill_random(std::span(reinterpret_cast<std::uint8_t*>(&v), sizeof v)))
    std::abort();
  return v | 1u;
}

std::string_view peer_state_name(rtc::PeerConnectionState s) {
  switch (s) {
    case rtc::PeerConnectionState::New:
      return "new";
    case rtc::PeerConnectionState::Connecting:
      return "connecting";
    case rtc::PeerConnectionState::Connected:
      return "connected";
    case rtc::PeerConnectionState::Disconnected:
      return "disconnected";
    case rtc::PeerConnectionState::Failed:
      return "failed";
    case rtc::PeerConnectionState::Closed:
      return "closed";
    case rtc::PeerConnectionState::Unspecified:
      break;
  }
  return "unspecified";
}

std::string_view close_reason_log_name(protocol::CloseReason r) {
  static constexpr std::array<std::string_view, 11> names{
      "Ended", "Timeout",      "AuthFailed", "RateLimited", "Busy",    "ScopeViolation",
      "Error", "ClosedByHost", "Idle",       "Rejected",    "Handover"};
  return names[static_cast<std::size_t>(r)];
}

// The viewer's PLI or FIR.
struct KeyframeRequest {};

struct PeerEvent {
  std::variant<rtc::PeerConnectionState, rtc::CandidateInit, std::shared_ptr<rtc::DataChannel>,
               KeyframeRequest>
      value;
};

// Events of one data channel on their way to the loop, with the bytes they hold, so a viewer
// that floods the channel cannot make the session buffer without limit.
struct Inbound {
  explicit Inbound(std::string_view name) : name(name), queue(kUnbounded) {}
  std::string_view name;
  Channel<rtc::DataChannelEvent> queue;
  std::shared_ptr<std::atomic<std::size_t>> bytes = std::make_shared<std::atomic<std::size_t>>(0);

  std::function<void(rtc::DataChannelEvent)> feeder() {
    return [tx = queue.sender, bytes = bytes, name = name](rtc::DataChannelEvent ev) mutable {
      const std::size_t n = ev.data.size();
      if (n > 0 && bytes->load() + n > kChannelBufferCap) {
        log::debug(kTarget, "{} channel backlog over {} bytes; message dropped", name,
                   kChannelBufferCap);
        return;
      }
      bytes->fetch_add(n);
      if (!tx.try_send(std::move(ev))) bytes->fetch_sub(n);
    };
  }
  void taken(const rtc::DataChannelEvent& ev) { bytes->fetch_sub(ev.data.size()); }
};

// A source that never fires, standing in for a queue that does not exist.
class Never final : public runtime::Source {
 public:
  Never() { enabled = false; }
  bool poll() override { return false; }
  void arm(const std::shared_ptr<runtime::Notify>&) override {}
  void disarm() override {}
};

// A queue the session may or may not have, with its source for the loop.
template <class T>
struct Optional {
  std::optional<runtime::Receiver<T>> rx;
  std::unique_ptr<runtime::Recv<T>> source;

  void set(runtime::Receiver<T> r) {
    source.reset();
    rx.emplace(std::move(r));
    source = std::make_unique<runtime::Recv<T>>(*rx);
  }
  void reset() {
    source.reset();
    rx.reset();
  }
  explicit operator bool() const { return rx.has_value(); }
};

// nullopt: go on; a value: end with it (success or the session's error).
using Verdict = std::optional<Status>;
const Verdict kGoOn = std::nullopt;
Verdict end_ok() {
  return Status{};
}

struct Media {
  std::vector<Display> displays;
  std::uint32_t selected = 0;
  RateState rate;
  std::unique_ptr<Encoder> encoder;
  std::unique_ptr<ClipboardSink> clipboard;
  bool refresh_displays = false;
};

class Session {
 public:
  Session(runtime::SessionTaskArgs& args, std::shared_ptr<const SessionOptions> options,
          runtime::Executor ex)
      : args_(args),
        opt_(std::move(options)),
        fac_(opt_->facilities),
        st_(*args.state),
        clock_(opt_->clock ? opt_->clock : real_clock()),
        ex_(std::move(ex)),
        peer_events_(kUnbounded),
        control_in_("control"),
        file_in_("file"),
        sas_(kUnbounded) {}

  Task<Status> run();

 private:
  // --- Set-up and signalling.
  Status set_up();
  Task<Verdict> on_inbox();
  Task<Verdict> on_offer(const protocol::SignalPayload::Sdp& sdp);
  void on_grant(const protocol::SignalPayload::SignedGrant& g);
  void check_grant_against_offer();
  Task<void> signal(protocol::SignalPayload payload);
  Task<Verdict> on_peer_event();
  Task<Verdict> on_data_channel(std::shared_ptr<rtc::DataChannel> channel);

  // --- Loop branches.
  Task<Verdict> on_control_event();
  Task<Verdict> on_file_event();
  Task<Verdict> on_sas_result();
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
  void wait_for_approval(std::string reason);
  Task<Verdict> check_proof(const cm::AuthProof& proof);
  Task<Verdict> on_admitted(std::string_view method);
  void publish();
  void leave_session();

  // --- Control messages.
  Task<Verdict> handle_control(ControlMessage msg);
  void handle_key(const cm::Key& key);
  Task<void> handle_action(const std::string& name);
  Task<void> handle_clipboard(const cm::ClipboardText& c);
  void clipboard_failure(ClipboardFailure reason);
  void select_display(std::uint32_t index);
  void send_session_info();
  void set_quality(protocol::QualityPreset preset);
  void send_control(const ControlMessage& m);
  void action_result(std::string action, std::optional<std::string_view> reason);

  // --- Media, input and devices.
  bool admitted() const { return media_.has_value(); }
  bool covered() const { return guard_ && guard_->level == GuardLevel::Cover; }
  Size encoded_frame_size() const;
  void queue_input(InputEvent e);
  void queue_mouse_move(protocol::PointerMode mode, std::int32_t x, std::int32_t y);
  void release_all_input();
  void note_input_activity();
  std::optional<Clock::time_point> idle_deadline() const;
  Task<void> apply_block_input(bool on);
  void start_session_audio();
  void encoder_command(EncoderCommand c) {
    if (media_ && media_->encoder) media_->encoder->command(std::move(c));
  }

  // --- Guard and Ctrl+Alt+Del.
  // The guard state a scan leads to; when the scan says nothing sure, the current one, or a cover
  // for a session whose guard covers.
  Task<std::optional<state::SessionGuard>> check_fin_window(std::optional<std::string_view> via);
  void apply_fin_guard(std::optional<state::SessionGuard> next, bool encoder_covered = false);
  void start_sas_request();
  // Logs, audits and answers one outcome: nothing for success, else its word.
  void report_sas_result(std::optional<std::string_view> word);

  // --- Files.
  void file_error(std::uint32_t req, std::string_view code, std::string_view message);
  ScreenshotJob screenshot_job() const;

  Task<void> end_session();

  template <class F>
  auto blocking(F f, std::string_view name) {
    return runtime::run_blocking(*opt_->pool, std::move(f), name);
  }
  std::vector<log::Field> fields() const { return {{"session", args_.session_id}}; }

  runtime::SessionTaskArgs& args_;
  std::shared_ptr<const SessionOptions> opt_;
  const Facilities& fac_;
  state::AgentState& st_;
  std::shared_ptr<Clock> clock_;
  runtime::Executor ex_;

  std::shared_ptr<rtc::PeerConnection> pc_;
  std::shared_ptr<rtc::VideoTrack> video_;
  std::shared_ptr<rtc::AudioTrack> audio_;
  std::optional<rtc::RtpPacketizer> packetizer_;
  std::optional<Clock::time_point> first_frame_;
  std::uint32_t ts_offset_ = 0;

  Channel<PeerEvent> peer_events_;
  Inbound control_in_;
  Inbound file_in_;
  Channel<SasOutcome> sas_;
  std::unique_ptr<runtime::Recv<PeerEvent>> peer_source_;
  std::unique_ptr<runtime::Recv<rtc::DataChannelEvent>> control_source_;
  std::unique_ptr<runtime::Recv<rtc::DataChannelEvent>> file_source_;
  std::unique_ptr<runtime::Recv<SasOutcome>> sas_source_;
  std::unique_ptr<runtime::Recv<protocol::SignalPayload>> inbox_source_;
  std::unique_ptr<runtime::Recv<state::HostCommand>> host_source_;

  Optional<CursorPosition> cursor_;
  Optional<EncodedFrame> frames_;
  Optional<AudioPacket> audio_rx_;
  Optional<ClipboardChange> clip_rx_;
  std::unique_ptr<runtime::Timer> fin_ticker_;
  std::unique_ptr<runtime::Timer> display_ticker_;
  std::unique_ptr<runtime::Timer> admission_deadline_;
  std::unique_ptr<runtime::Timer> liveness_;
  std::unique_ptr<runtime::Timer> idle_;
  Never never_;

  // Signalling and admission.
  bool answered_ = false;
  std::vector<rtc::CandidateInit> early_candidates_;
  std::optional<std::string> offer_fp_;
  std::optional<std::string> answer_fp_;
  std::optional<protocol::Grant> grant_;
  bool hello_sent_ = false;
  bool challenged_ = false;
  std::array<std::uint8_t, 32> challenge_{};
  std::optional<std::string> pending_reason_;
  std::optional<std::string_view> admitted_via_;

  // Rights and flags.
  protocol::Permissions perms_;
  bool recording_ = false;
  bool follow_cursor_ = false;
  bool peer_connected_ = false;
  bool sas_in_progress_ = false;
  bool scan_failing_ = false;  // one warning for a run of failed window scans
  bool clipboard_unavailable_sent_ = false;
  bool block_input_ = false;
  std::optional<Media> media_;
  std::optional<state::SessionGuard> guard_;
  std::vector<std::string> host_problems_;

  std::shared_ptr<rtc::DataChannel> control_;
  std::optional<FileLink> file_link_;
  std::size_t peer_max_message_ = 65536;  // the viewer's a=max-message-size
  std::unique_ptr<FileTransfers> transfers_;

  Clock::time_point last_input_;
  Clock::time_point last_control_;
  std::vector<std::string> held_keys_;
  std::vector<protocol::PointerButton> held_buttons_;
  CursorImage cursor_shape_;
  std::unique_ptr<InputSink> input_;

  std::shared_ptr<std::atomic<bool>> audio_switch_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<AudioPipeline> audio_pipeline_;
  bool encoder_started_ = false;
  bool ended_ok_ = true;
};

// --- Set-up.

Status Session::set_up() {
  rtc::PeerConnectionConfig config;
  for (const auto& s : args_.ice_servers)
    config.ice_servers.push_back(rtc::IceServerConfig{s.urls, s.username, s.credential});
  config.host_addresses = opt_->host_addresses;
  rtc::PeerConnectionHandler handler;
  handler.on_data_channel = [tx =
                                 peer_events_.sender](std::shared_ptr<rtc::DataChannel> c) mutable {
    (void)tx.try_send(PeerEvent{std::move(c)});
  };
  handler.on_ice_candidate = [tx = peer_events_.sender](const rtc::CandidateInit& c) mutable {
    (void)tx.try_send(PeerEvent{c});
  };
  handler.on_state = [tx = peer_events_.sender](rtc::PeerConnectionState s) mutable {
    (void)tx.try_send(PeerEvent{s});
  };
  handler.on_keyframe_request = [tx = peer_events_.sender]() mutable {
    (void)tx.try_send(PeerEvent{KeyframeRequest{}});
  };
  auto pc = rtc::PeerConnection::create(std::move(config), std::move(handler));
  if (!pc) return std::unexpected(std::move(pc.error()).context("build peer connection"));
  pc_ = std::move(*pc);

  const std::uint32_t video_ssrc = random_ssrc();
  std::uint16_t first_seq = 0;
  (void)platform::fill_random(std::span(reinterpret_cast<std::uint8_t*>(&first_seq), 2));
  (void)platform::fill_random(std::span(reinterpret_cast<std::uint8_t*>(&ts_offset_), 4));
  packetizer_.emplace(1200, kVideoPayloadType, video_ssrc, first_seq, 90000, ts_offset_);
  auto video = pc_->add_video_track(video_ssrc);
  if (!video) return std::unexpected(std::move(video.error()).context("add track"));
  video_ = std::move(*video);
  auto audio = pc_->add_audio_track(random_ssrc());
  if (!audio) return std::unexpected(std::move(audio.error()).context("add audio track"));
  audio_ = std::move(*audio);

  if (fac_.input) {
    Channel<CursorPosition> cursor(64);
    auto sink = fac_.input->start(st_.dry_run(), cursor.sender);
    if (sink) {
      input_ = std::move(*sink);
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

  last_input_ = last_control_ = clock_->now();
  fin_ticker_ = std::make_unique<runtime::Timer>(ex_, *clock_, 1s);
  display_ticker_ = std::make_unique<runtime::Timer>(ex_, *clock_, 3s);
  admission_deadline_ = std::make_unique<runtime::Timer>(ex_, *clock_);
  admission_deadline_->set(clock_->now() + kAdmissionLimit);
  liveness_ = std::make_unique<runtime::Timer>(ex_, *clock_);
  idle_ = std::make_unique<runtime::Timer>(ex_, *clock_);

  peer_source_ = std::make_unique<runtime::Recv<PeerEvent>>(peer_events_.receiver);
  control_source_ =
      std::make_unique<runtime::Recv<rtc::DataChannelEvent>>(control_in_.queue.receiver);
  file_source_ = std::make_unique<runtime::Recv<rtc::DataChannelEvent>>(file_in_.queue.receiver);
  sas_source_ = std::make_unique<runtime::Recv<SasOutcome>>(sas_.receiver);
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

    std::array<Branch, 15> branches{{
        {inbox_source_.get(), &Session::on_inbox},
        {peer_source_.get(), &Session::on_peer_event},
        {control_source_.get(), &Session::on_control_event},
        {file_source_.get(), &Session::on_file_event},
        {sas_source_.get(), &Session::on_sas_result},
        {host_source_.get(), &Session::on_host_command},
        {cursor_ ? static_cast<runtime::Source*>(cursor_.source.get()) : &never_,
         &Session::on_cursor},
        {frames_ ? static_cast<runtime::Source*>(frames_.source.get()) : &never_,
         &Session::on_video},
        {audio_rx_ ? static_cast<runtime::Source*>(audio_rx_.source.get()) : &never_,
         &Session::on_audio},
        {clip_rx_ ? static_cast<runtime::Source*>(clip_rx_.source.get()) : &never_,
         &Session::on_clipboard_change},
        {fin_ticker_.get(), &Session::on_fin_tick},
        {display_ticker_.get(), &Session::on_display_tick},
        {admission_deadline_.get(), &Session::on_admission_deadline},
        {liveness_.get(), &Session::on_liveness},
        {idle_.get(), &Session::on_idle},
    }};
    if (cursor_) cursor_.source->enabled = in;
    fin_ticker_->enabled = in;
    display_ticker_->enabled = in;
    admission_deadline_->enabled = !in;
    liveness_->enabled = in;
    idle_->enabled = idle.has_value();

    std::array<runtime::Source*, 15> sources;
    for (std::size_t i = 0; i < branches.size(); ++i)
      sources[i] = branches[i].source;
    runtime::Source* ready = co_await select.select(sources);
    const auto branch = std::ranges::find(branches, ready, &Branch::source);
    Verdict verdict = co_await (this->*branch->handle)();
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

Task<void> Session::signal(protocol::SignalPayload payload) {
  protocol::AgentToServer msg{
      protocol::AgentToServer::Signal{args_.session_id, std::move(payload)}};
  co_await args_.link.send(std::move(msg));
}

Task<Verdict> Session::on_inbox() {
  auto& value = inbox_source_->value;
  if (!value) co_return end_ok();
  protocol::SignalPayload payload = std::move(*value);
  value.reset();
  if (auto* sdp = std::get_if<protocol::SignalPayload::Sdp>(&payload.value)) {
    if (sdp->sdp_type != "offer") co_return kGoOn;
    co_return co_await on_offer(*sdp);
  }
  if (auto* g = std::get_if<protocol::SignalPayload::SignedGrant>(&payload.value)) {
    on_grant(*g);
    co_return kGoOn;
  }
  if (auto* ice = std::get_if<protocol::SignalPayload::Ice>(&payload.value)) {
    if (auto s = pc_->add_ice_candidate(
            rtc::CandidateInit{ice->candidate, ice->sdp_mid, ice->sdp_mline_index, std::nullopt});
        !s)
      log::event(log::Level::Debug, kTarget, fields(), "ignoring remote candidate: {}", s.error());
    co_return kGoOn;
  }
  co_return end_ok();  // "bye"
}

Task<Verdict> Session::on_offer(const protocol::SignalPayload::Sdp& sdp) {
  auto parsed = rtc::parse_sdp(sdp.sdp);
  if (!parsed) co_return std::unexpected(Error(fmt::format("bad offer: {}", parsed.error())));
  // DTLS checks the viewer's certificate against the fingerprint of the first offer; a later
  // offer must not name another certificate.
  const auto offer_fp = protocol::sdp_fingerprint(sdp.sdp);
  if (offer_fp_ && offer_fp && !fingerprint_eq(*offer_fp_, *offer_fp))
    co_return std::unexpected(Error("a later offer changes the DTLS fingerprint"));
  if (auto s = pc_->set_remote_description(sdp.sdp); !s)
    co_return std::unexpected(std::move(s.error()).context("set remote description"));
  if (auto max = rtc::data_channel_max_message_size(*parsed))
    peer_max_message_ = static_cast<std::size_t>(
        std::min<std::uint64_t>(*max, std::numeric_limits<std::size_t>::max()));
  auto answer = pc_->create_answer();
  if (!answer) co_return std::unexpected(std::move(answer.error()).context("create answer"));
  if (auto s = pc_->set_local_description(*answer); !s)
    co_return std::unexpected(std::move(s.error()).context("set local description"));
  const auto local = pc_->local_description();
  if (!local) co_return std::unexpected(Error("no local description"));
  const auto remote = pc_->remote_description();
  if (!remote) co_return std::unexpected(Error("no remote description"));
  auto remote_fp = protocol::sdp_fingerprint(*remote);
  if (!remote_fp) co_return std::unexpected(Error("offer has no fingerprint"));
  auto local_fp = protocol::sdp_fingerprint(*local);
  if (!local_fp) co_return std::unexpected(Error("answer has no fingerprint"));
  if (!offer_fp_) {
    offer_fp_ = std::move(*remote_fp);
    answer_fp_ = std::move(*local_fp);
  }
  check_grant_against_offer();
  protocol::SignalPayload reply{protocol::SignalPayload::Sdp{"answer", *local}};
  co_await signal(std::move(reply));
  answered_ = true;
  for (auto& c : std::exchange(early_candidates_, {})) {
    protocol::SignalPayload ice{
        protocol::SignalPayload::Ice{c.candidate, c.sdp_mid, c.sdp_mline_index}};
    co_await signal(std::move(ice));
  }
  co_return kGoOn;
}

void Session::check_grant_against_offer() {
  if (!grant_ || !offer_fp_ || fingerprint_eq(grant_->viewer_fp, *offer_fp_)) return;
  log::event(log::Level::Warn, kTarget, fields(), "grant does not match the offer; ignored");
  st_.record_audit("alarm",
                   {{"reason", "grant_fingerprint_mismatch"}, {"session", args_.session_id}});
  grant_.reset();
}

void Session::on_grant(const protocol::SignalPayload::SignedGrant& g) {
  auto verified = st_.verify_viewer_grant(g.grant, g.signature);
  if (!verified) {
    log::event(log::Level::Warn, kTarget, fields(), "managed-access grant rejected: {}",
               verified.error());
    st_.record_audit("alarm",
                     {{"reason", "grant_" + verified.error()}, {"session", args_.session_id}});
    return;
  }
  log::event(log::Level::Info, kTarget, {{"session", args_.session_id}, {"user", verified->user}},
             "managed-access grant accepted");
  grant_ = std::move(*verified);
  check_grant_against_offer();
}

Task<Verdict> Session::on_peer_event() {
  auto& value = peer_source_->value;
  if (!value) co_return kGoOn;  // the session keeps a sender; cannot close
  PeerEvent ev = std::move(*value);
  value.reset();
  if (auto* s = std::get_if<rtc::PeerConnectionState>(&ev.value)) {
    log::event(log::Level::Info, kTarget, fields(), "peer state: {}", peer_state_name(*s));
    switch (*s) {
      case rtc::PeerConnectionState::Connected:
        peer_connected_ = true;
        break;
      case rtc::PeerConnectionState::Disconnected:
      case rtc::PeerConnectionState::Failed:
      case rtc::PeerConnectionState::Closed:
        co_return end_ok();
      default:
        break;
    }
    co_return kGoOn;
  }
  if (auto* c = std::get_if<rtc::CandidateInit>(&ev.value)) {
    if (!answered_) {
      early_candidates_.push_back(std::move(*c));
      co_return kGoOn;
    }
    protocol::SignalPayload ice{
        protocol::SignalPayload::Ice{c->candidate, c->sdp_mid, c->sdp_mline_index}};
    co_await signal(std::move(ice));
    co_return kGoOn;
  }
  if (std::holds_alternative<KeyframeRequest>(ev.value)) {
    encoder_command(encoder_command::Keyframe{});
    co_return kGoOn;
  }
  auto channel = std::get<std::shared_ptr<rtc::DataChannel>>(std::move(ev.value));
  co_return co_await on_data_channel(std::move(channel));
}

Task<Verdict> Session::on_data_channel(std::shared_ptr<rtc::DataChannel> channel) {
  if (channel->label() == "control") {
    if (control_) control_->set_event_handler({});
    control_ = channel;
    control_->set_event_handler(control_in_.feeder());
    if (control_->ready_state() == rtc::DataChannelState::Open) co_return co_await admit_viewer();
    co_return kGoOn;
  }
  if (channel->label() == "file") {
    if (file_link_) file_link_->channel->set_event_handler({});
    file_link_ =
        FileLink{args_.session_id, args_.generation, channel, args_.state, peer_max_message_};
    channel->set_event_handler(file_in_.feeder());
    if (fac_.files && !transfers_) transfers_ = fac_.files->open(*file_link_);
  }
  co_return kGoOn;
}

// --- Control channel events.

Task<Verdict> Session::on_control_event() {
  auto& value = control_source_->value;
  if (!value) co_return kGoOn;
  rtc::DataChannelEvent ev = std::move(*value);
  value.reset();
  control_in_.taken(ev);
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

void Session::send_control(const ControlMessage& m) {
  if (!control_) return;
  std::string text;
  text.reserve(128);
  m.serialize(text);
  if (control_->buffered_amount() + text.size() > kChannelBufferCap) {
    log::event(log::Level::Debug, kTarget, fields(), "control send failed: {} bytes buffered",
               control_->buffered_amount());
    return;
  }
  if (auto s = control_->send_text(text); !s)
    log::event(log::Level::Debug, kTarget, fields(), "control send failed: {}", s.error());
}

void Session::action_result(std::string action, std::optional<std::string_view> reason) {
  send_control(ControlMessage{cm::ActionResult{
      std::move(action), !reason, reason ? std::optional<std::string>(*reason) : std::nullopt}});
}

// --- Admission.

Task<Verdict> Session::admit_viewer() {
  if (hello_sent_) co_return kGoOn;
  hello_sent_ = true;
  send_control(
      ControlMessage{cm::Hello{protocol::kControlVersion, std::string(protocol::kPlatform)}});
  const auto settings = st_.settings_snapshot();
  if (grant_) {
    if (settings.approval == protocol::Approval::Click) {
      wait_for_approval("approval_required");
      co_return kGoOn;
    }
    log::event(log::Level::Info, kTarget, {{"session", args_.session_id}, {"user", grant_->user}},
               "admitting by managed-access grant");
    co_return co_await on_admitted("grant");
  }
  const bool secret = st_.has_auth_secret(settings.verification);
  if (settings.approval == protocol::Approval::Click ||
      (settings.approval == protocol::Approval::Both && !secret)) {
    wait_for_approval("approval_required");
    co_return kGoOn;
  }
  if (!secret) {
    send_control(ControlMessage{cm::AuthResult{false, "no_password"}});
    co_return end_ok();
  }
  if (auto s = platform::fill_random(challenge_); !s)
    co_return std::unexpected(std::move(s.error()));
  challenged_ = true;
  send_control(ControlMessage{cm::AuthChallenge{protocol::base64_encode(challenge_),
                                                protocol::base64_encode(st_.auth_salt()),
                                                protocol::kPasswordIterations}});
  co_return kGoOn;
}

void Session::wait_for_approval(std::string reason) {
  pending_reason_ = reason;
  log::event(log::Level::Info, kTarget, {{"session", args_.session_id}, {"source", args_.source}},
             "waiting for host approval ({})", reason);
  send_control(ControlMessage{cm::Pending{std::move(reason)}});
  publish();
}

void Session::publish() {
  state::SessionUpdate u;
  u.connected = admitted();
  u.status = admitted()        ? state::SessionStatus::Connected
             : pending_reason_ ? state::SessionStatus::Pending
                               : state::SessionStatus::Connecting;
  u.pending_reason = pending_reason_;
  u.admitted_via = admitted_via_;
  u.permissions = perms_;
  u.recording = recording_;
  u.guard = guard_;
  st_.update_session_entry(args_.session_id, args_.generation, std::move(u));
}

void Session::leave_session() {
  if (st_.unregister_session(args_.session_id, args_.generation)) args_.left_registry = true;
}

Task<Verdict> Session::check_proof(const cm::AuthProof& proof) {
  if (pending_reason_ || !challenged_) co_return kGoOn;
  if (st_.auth_rate_limited(args_.source)) {
    leave_session();
    send_control(ControlMessage{cm::AuthResult{false, "rate_limited"}});
    send_control(ControlMessage{cm::Close{protocol::CloseReason::RateLimited}});
    co_return end_ok();
  }
  auto decoded = protocol::base64_decode(proof.proof);
  const std::vector<std::uint8_t> bytes =
      decoded ? std::move(*decoded) : std::vector<std::uint8_t>{};
  if (!offer_fp_ || !answer_fp_) co_return end_ok();
  const auto settings = st_.settings_snapshot();
  const auto keys = st_.auth_secrets(settings.verification);
  bool match = false;
  for (const auto& key : keys) {
    const auto mac = protocol::auth_proof_mac(key, challenge_, *offer_fp_, *answer_fp_);
    if (protocol::ct_eq(mac, bytes)) {
      match = true;
      break;
    }
  }
  if (match) {
    if (auto r = st_.rotate_otp(); !r) co_return std::unexpected(std::move(r.error()));
    log::info(log::kTargetLocal, "viewer authenticated with a password; one-time password rotated");
    co_return co_await on_admitted("password");
  }
  st_.note_auth_failure(args_.source);
  auto rotated = st_.note_otp_failure();
  if (!rotated) co_return std::unexpected(std::move(rotated.error()));
  log::event(log::Level::Warn, kTarget, {{"session", args_.session_id}, {"source", args_.source}},
             "authentication failed{}", *rotated ? "; one-time password rotated" : "");
  st_.record_audit(
      "auth_fail",
      {{"session", args_.session_id}, {"method", "password"}, {"source", args_.source}});
  if (settings.approval != protocol::Approval::Password) {
    wait_for_approval("wrong_password");
    co_return kGoOn;
  }
  leave_session();
  send_control(ControlMessage{cm::AuthResult{false, "wrong_password"}});
  co_return end_ok();
}

Task<Verdict> Session::on_admitted(std::string_view method) {
  const auto probe = co_await check_fin_window(method);
  const bool test_pattern = st_.test_pattern();
  auto screen = fac_.screen;
  auto op = blocking(
      [screen, test_pattern] {
        return screen         ? screen->list_displays(test_pattern)
               : test_pattern ? test_pattern_displays()
                              : std::vector<Display>{};
      },
      "list displays job");
  auto listed = co_await std::move(op);
  Status streaming;
  if (!listed)
    streaming = std::unexpected(std::move(listed.error()).context("list displays"));
  else if (listed->empty())
    streaming = fail("no display available");
  if (!streaming) {
    log::event(log::Level::Error, kTarget, fields(), "cannot start streaming: {:#}",
               streaming.error());
    send_control(ControlMessage{cm::AuthResult{false, "error"}});
    // The viewer was let in but gets nothing: the session ends with the error.
    co_return std::unexpected(std::move(streaming.error()).context("cannot start streaming"));
  }

  Media media;
  media.displays = std::move(*listed);
  const auto& first = media.displays.front().info;
  media.rate = RateState::at(
      preset_bitrate(protocol::QualityPreset::Medium, encoded_size(first.width, first.height)));
  if (screen) {
    Channel<EncodedFrame> frames(2);
    auto encoder = screen->start_encoder(test_pattern, frames.sender);
    if (encoder) {
      media.encoder = std::move(*encoder);
      frames_.set(std::move(frames.receiver));
      encoder_started_ = true;
    } else {
      log::event(log::Level::Error, kTarget, fields(), "cannot start encoder thread: {:#}",
                 encoder.error());
    }
  }
  if (fac_.clipboard) {
    Channel<ClipboardChange> changes(8);
    auto clip = fac_.clipboard->start(changes.sender);
    if (clip) {
      media.clipboard = std::move(*clip);
      clip_rx_.set(std::move(changes.receiver));
    } else {
      log::event(log::Level::Warn, kTarget, fields(), "cannot start clipboard thread: {:#}",
                 clip.error());
    }
  }
  if (media.encoder) {
    media.encoder->command(encoder_command::Start{0, media.rate.current});
    if (probe && probe->level == GuardLevel::Cover)
      media.encoder->command(encoder_command::Cover{true});
  }
  media_ = std::move(media);
  pending_reason_.reset();
  admitted_via_ = method == "grant" ? "grant" : method == "password" ? "password" : "host";

  send_control(ControlMessage{cm::AuthResult{true, std::nullopt}});
  send_control(ControlMessage{cm::Permissions{perms_}});
  send_session_info();
  send_control(ControlMessage{cm::CursorShape{
      cursor_shape_.hash, cursor_shape_.width, cursor_shape_.height, cursor_shape_.hotspot_x,
      cursor_shape_.hotspot_y, protocol::base64_encode(cursor_shape_.png)}});
  co_await apply_block_input(perms_.block_input);
  start_session_audio();
  st_.record_audit("auth_ok", {{"session", args_.session_id}, {"method", *admitted_via_}});
  // The encoder's cover, if any, is already on.
  apply_fin_guard(probe, /*encoder_covered=*/true);
  last_input_ = clock_->now();
  publish();
  log::event(log::Level::Info, kTarget, fields(), "admitted via {}", *admitted_via_);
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
  const bool input_message =
      std::holds_alternative<cm::MouseMove>(v) || std::holds_alternative<cm::MouseButton>(v) ||
      std::holds_alternative<cm::Wheel>(v) || std::holds_alternative<cm::Key>(v) ||
      std::holds_alternative<cm::Text>(v);
  if (covered() && (input_message || std::holds_alternative<cm::Action>(v) ||
                    std::holds_alternative<cm::ClipboardText>(v)))
    co_return kGoOn;
  if (input_message) {
    note_input_activity();
    if (!perms_.input) co_return kGoOn;
    if (auto* m = std::get_if<cm::MouseMove>(&v)) {
      queue_mouse_move(m->mode, m->x, m->y);
    } else if (auto* b = std::get_if<cm::MouseButton>(&v)) {
      auto it = std::find(held_buttons_.begin(), held_buttons_.end(), b->button);
      if (b->down && it == held_buttons_.end()) held_buttons_.push_back(b->button);
      if (!b->down && it != held_buttons_.end()) held_buttons_.erase(it);
      queue_input(input_event::Button{b->button, b->down});
    } else if (auto* w = std::get_if<cm::Wheel>(&v)) {
      queue_input(
          input_event::Wheel{std::clamp(w->dx, -1000, 1000), std::clamp(w->dy, -1000, 1000)});
    } else if (auto* k = std::get_if<cm::Key>(&v)) {
      handle_key(*k);
    } else if (auto* t = std::get_if<cm::Text>(&v)) {
      std::size_t scalars = 0;
      for (unsigned char c : t->text)
        if ((c & 0xC0) != 0x80) ++scalars;
      if (!t->text.empty() && scalars <= 256) queue_input(input_event::Text{t->text});
    }
    co_return kGoOn;
  }
  if (auto* f = std::get_if<cm::SetFollowCursor>(&v)) {
    follow_cursor_ = f->enabled;
  } else if (auto* a = std::get_if<cm::Action>(&v)) {
    co_await handle_action(a->name);
  } else if (auto* r = std::get_if<cm::RecordingState>(&v)) {
    if (r->active && !perms_.recording) {
      action_result("recording", "permission_denied");
      co_return kGoOn;
    }
    if (r->active != recording_) {
      recording_ = r->active;
      publish();
    }
    if (r->active) action_result("recording", std::nullopt);
  } else if (std::holds_alternative<cm::ReleaseAll>(v)) {
    release_all_input();
  } else if (auto* c = std::get_if<cm::ClipboardText>(&v)) {
    co_await handle_clipboard(*c);
  } else if (auto* s = std::get_if<cm::SelectDisplay>(&v)) {
    select_display(s->index);
  } else if (auto* q = std::get_if<cm::SetQuality>(&v)) {
    set_quality(q->preset);
  } else if (auto* st = std::get_if<cm::Stats>(&v)) {
    if (auto rate = adapt_video_rate(media_->rate, unix_now_secs(), st->jitter_buffer_ms))
      encoder_command(encoder_command::SetRate{*rate});
  } else if (std::holds_alternative<cm::RequestKeyframe>(v)) {
    encoder_command(encoder_command::Keyframe{});
  } else if (auto* p = std::get_if<cm::Ping>(&v)) {
    send_control(ControlMessage{cm::Pong{p->t}});
  } else if (auto* cl = std::get_if<cm::Close>(&v)) {
    log::event(log::Level::Info, kTarget, fields(), "viewer closed: {}",
               close_reason_log_name(cl->reason));
    co_return end_ok();
  }
  co_return kGoOn;
}

bool is_copy_shortcut(std::string_view code, const std::vector<std::string>& held) {
  if (code != "KeyC" && code != "KeyX" && code != "Insert") return false;
  return std::any_of(held.begin(), held.end(), [](const std::string& h) {
    return h.starts_with("Control") || h.starts_with("Meta");
  });
}

void Session::handle_key(const cm::Key& key) {
  if (key.code.empty() || key.code.size() > 32) return;
  if (key.down && perms_.clipboard && media_->clipboard && is_copy_shortcut(key.code, held_keys_))
    media_->clipboard->poll_soon();
  auto it = std::find(held_keys_.begin(), held_keys_.end(), key.code);
  if (!key.down) {
    // A release, whatever the repeat flag says.
    if (it != held_keys_.end()) held_keys_.erase(it);
    queue_input(input_event::Key{key.code, false});
    return;
  }
  if (key.repeat) {
    // An auto-repeat only of a key still held; one released meanwhile (by the cover, by the
    // rights) must not become a press nobody releases.
    if (it != held_keys_.end()) queue_input(input_event::Key{key.code, true});
    return;
  }
  if (it == held_keys_.end()) held_keys_.push_back(key.code);
  queue_input(input_event::Key{key.code, true});
}

Task<void> Session::handle_action(const std::string& name) {
  const bool dry = st_.dry_run();
  std::optional<std::string_view> reason;
  if (name == "sas") {
    if (!perms_.input) {
      report_sas_result("permission_denied");
    } else if (dry) {
      log::event(log::Level::Info, kTarget, fields(), "dry-run: Ctrl+Alt+Del requested (not sent)");
      report_sas_result(std::nullopt);
    } else if (sas_in_progress_) {
      report_sas_result("rate_limited");
    } else {
      sas_in_progress_ = true;
      start_sas_request();
    }
    co_return;
  }
  if (name == "restart") {
    if (!perms_.restart) {
      reason = "permission_denied";
    } else if (!st_.settings_snapshot().allow_restart) {
      reason = "host_disabled";
    } else {
      auto device = fac_.device;
      auto op = blocking(
          [device, dry]() -> Status {
            if (device) return device->restart_computer(dry);
            if (dry) {
              log::info(kTarget, "dry-run: restart requested (not applied)");
              return {};
            }
            return fail("restart is not available");
          },
          "restart job");
      auto r = co_await std::move(op);
      if (!r || !*r) reason = "failed";
    }
  } else if (name == "lock") {
    if (!perms_.input) {
      reason = "permission_denied";
    } else {
      auto state = args_.state;
      auto op = blocking([state] { return state->lock_screen(); }, "lock job");
      auto r = co_await std::move(op);
      if (!r || !*r) {
        log::event(log::Level::Warn, kTarget, fields(), "lock workstation: {:#}",
                   r ? r->error() : r.error());
        reason = "failed";
      }
    }
  } else if (name == "home" || name == "back" || name == "recents") {
    reason = perms_.input ? "unsupported" : "permission_denied";
  } else {
    reason = "unknown_action";
  }
  log::event(log::Level::Info, kTarget, fields(), "action {}: {}", name, reason ? *reason : "ok");
  action_result(name, reason);
}

Task<void> Session::handle_clipboard(const cm::ClipboardText& c) {
  if (!perms_.clipboard) co_return;
  auto limited = limit_clipboard(ClipboardValue{c.text, c.html}, kClipboardInLimit);
  if (!limited) co_return;
  if (!*limited) {
    clipboard_failure(limited->error());
    co_return;
  }
  Channel<ClipboardReply> reply(1);
  if (!media_->clipboard || !media_->clipboard->write(std::move(**limited), reply.sender)) {
    clipboard_failure(ClipboardFailure::HostUnavailable);
    co_return;
  }
  reply.sender = {};
  runtime::Recv<ClipboardReply> answer(reply.receiver);
  runtime::Timer deadline(ex_, *clock_);
  deadline.set(clock_->now() + kClipboardReplyWait);
  runtime::Selector select;
  if (co_await select(answer, deadline) == &deadline) {
    log::event(log::Level::Debug, kTarget, fields(), "clipboard write did not answer in time");
    co_return;
  }
  if (!answer.value) {
    clipboard_failure(ClipboardFailure::HostUnavailable);
  } else if (*answer.value) {
    clipboard_failure(**answer.value);
  }
}

void Session::clipboard_failure(ClipboardFailure reason) {
  if (reason == ClipboardFailure::HostUnavailable) {
    if (clipboard_unavailable_sent_) return;
    clipboard_unavailable_sent_ = true;
  }
  action_result("clipboard", clipboard_failure_word(reason));
}

Size Session::encoded_frame_size() const {
  if (!media_ || media_->selected >= media_->displays.size()) return {};
  const auto& d = media_->displays[media_->selected].info;
  return encoded_size(d.width, d.height);
}

void Session::select_display(std::uint32_t index) {
  if (!media_ || index >= media_->displays.size()) return;
  media_->selected = index;
  encoder_command(encoder_command::SwitchDisplay{index});
  media_->rate =
      RateState::at(preset_bitrate(protocol::QualityPreset::Medium, encoded_frame_size()));
  send_session_info();
}

void Session::send_session_info() {
  if (!media_) return;
  host_problems_.clear();
  cm::SessionInfo info;
  for (const auto& d : media_->displays)
    info.displays.push_back(d.info);
  info.current = media_->selected;
  const auto size = encoded_frame_size();
  info.width = size.width;
  info.height = size.height;
  send_control(ControlMessage{std::move(info)});
}

void Session::set_quality(protocol::QualityPreset preset) {
  if (!media_) return;
  const Rate rate = preset_bitrate(preset, encoded_frame_size());
  media_->rate = RateState::at(rate);
  encoder_command(encoder_command::SetRate{rate});
}

// --- Input, devices and sound.

void Session::note_input_activity() {
  last_input_ = clock_->now();
  st_.note_remote_input();
}

std::optional<Clock::time_point> Session::idle_deadline() const {
  if (!admitted()) return std::nullopt;
  const auto minutes = st_.settings_snapshot().idle_minutes;
  if (minutes == 0) return std::nullopt;
  return last_input_ + std::chrono::minutes(minutes);
}

void Session::queue_input(InputEvent e) {
  if (input_) (void)input_->push(std::move(e));
}

void Session::queue_mouse_move(protocol::PointerMode mode, std::int32_t x, std::int32_t y) {
  if (!media_) return;
  if (mode == protocol::PointerMode::Rel) {
    queue_input(input_event::MouseRel{std::clamp(x, -10000, 10000), std::clamp(y, -10000, 10000)});
    return;
  }
  if (media_->selected >= media_->displays.size()) return;
  const auto& d = media_->displays[media_->selected];
  const Size enc = encoded_frame_size();
  const std::int64_t w = d.info.width, h = d.info.height;
  const std::int64_t ex = std::clamp<std::int64_t>(x, 0, enc.width - 1);
  const std::int64_t ey = std::clamp<std::int64_t>(y, 0, enc.height - 1);
  const std::int64_t X = d.x + std::min(w * ex / enc.width, std::max<std::int64_t>(w - 1, 0));
  const std::int64_t Y = d.y + std::min(h * ey / enc.height, std::max<std::int64_t>(h - 1, 0));
  queue_input(input_event::MouseAbs{static_cast<std::int32_t>(X), static_cast<std::int32_t>(Y)});
}

void Session::release_all_input() {
  for (auto& k : std::exchange(held_keys_, {}))
    queue_input(input_event::Key{std::move(k), false});
  for (auto b : std::exchange(held_buttons_, {}))
    queue_input(input_event::Button{b, false});
}

Task<void> Session::apply_block_input(bool on) {
  if (on == block_input_) co_return;
  block_input_ = on;
  auto device = fac_.device;
  const bool dry = st_.dry_run();
  auto op = blocking(
      [device, on, dry]() -> Status {
        if (device) return device->block_input(on, dry);
        if (dry) {
          log::info(kTarget, "dry-run: block input {} (not applied)", on ? "on" : "off");
          return {};
        }
        return fail("input blocking is not available");
      },
      "block input job");
  auto r = co_await std::move(op);
  if (!r || !*r)
    log::event(log::Level::Warn, kTarget, fields(), "block input: {:#}",
               r ? r->error() : r.error());
}

void Session::start_session_audio() {
  if (!perms_.audio) {
    audio_switch_->store(false);
    return;
  }
  audio_switch_->store(admitted());
  if (!admitted() || audio_pipeline_) return;
  Channel<AudioPacket> packets(50);
  Result<std::unique_ptr<AudioPipeline>> started =
      fac_.audio ? fac_.audio->start(st_.audio_test(), audio_switch_, packets.sender)
                 : fail("no audio pipeline on this system");
  if (!started) {
    log::event(log::Level::Warn, kTarget, fields(), "audio unavailable: {:#}", started.error());
    st_.record_audit("alarm", {{"session", args_.session_id},
                               {"reason", "audio_unavailable"},
                               {"error", started.error().full()}});
    return;
  }
  audio_pipeline_ = std::move(*started);
  audio_rx_.set(std::move(packets.receiver));
}

// --- Financial-window guard.

Task<std::optional<state::SessionGuard>> Session::check_fin_window(
    std::optional<std::string_view> via) {
  if (st_.login_screen_mode() || !st_.settings_snapshot().fin_guard || !fac_.scanner)
    co_return std::nullopt;
  auto scanner = fac_.scanner;
  auto op = blocking([scanner] { return scanner->scan(); }, "window scan");
  auto scan = co_await std::move(op);
  const GuardLevel level = via && *via == "grant" ? GuardLevel::Warn : GuardLevel::Cover;
  if (scan && *scan && ((*scan)->found || (*scan)->complete)) {
    scan_failing_ = false;
    if (!(*scan)->found) co_return std::nullopt;
    co_return state::SessionGuard{level, *(*scan)->found};
  }
  // A scan that failed, or stopped part way with nothing found, proves nothing. A warned session
  // keeps what it had; a session the guard covers stays covered, or is covered under the general
  // category until a scan answers: a bank window cannot be uncovered by a failing scan.
  if (!scan_failing_) {
    const Error why = !scan    ? scan.error()
                      : !*scan ? scan->error()
                               : Error("the window walk stopped part way");
    log::event(
        log::Level::Warn, kTarget,
        {{"session", args_.session_id}, {"level", std::string(protocol::json::name_of(level))}},
        "financial window scan failed: {:#}", why);
  }
  scan_failing_ = true;
  if (level == GuardLevel::Cover && !guard_)
    co_return state::SessionGuard{GuardLevel::Cover, FinCategory::Finance};
  co_return guard_;
}

void Session::apply_fin_guard(std::optional<state::SessionGuard> next, bool encoder_covered) {
  if (next == guard_) return;
  const bool before = covered();
  guard_ = next;
  const bool now = covered();
  if (before != now) {
    if (!encoder_covered) encoder_command(encoder_command::Cover{now});
    if (now) release_all_input();
  }
  nlohmann::json detail{{"session", args_.session_id}, {"active", next.has_value()}};
  if (!next) {
    log::event(log::Level::Info, kTarget, fields(), "financial window gone");
    send_control(ControlMessage{cm::Guard{false, std::nullopt, std::nullopt}});
  } else {
    const std::string level(protocol::json::name_of(next->level)),
        category(protocol::json::name_of(next->category));
    log::event(log::Level::Info, kTarget,
               {{"session", args_.session_id}, {"level", level}, {"category", category}},
               "financial window on screen");
    detail["level"] = level;
    detail["category"] = category;
    send_control(ControlMessage{cm::Guard{true, level, category}});
  }
  st_.record_audit("fin_guard", std::move(detail));
  publish();
}

// --- Ctrl+Alt+Del.

void Session::start_sas_request() {
  auto client = fac_.sas;
  if (!client) {
    (void)sas_.sender.try_send(SasOutcome{SasError::Unsupported, {}});
    return;
  }
  auto pool = opt_->pool;
  auto clock = clock_;
  auto ex = ex_;
  auto tx = sas_.sender;
  runtime::spawn_detached(
      ex_,
      [client, pool, clock, ex, tx]() mutable -> Task<void> {
        // The client bounds its own waits by the real deadline; the session's clock bounds the
        // wait here, so exactly one outcome is reported either way.
        Channel<SasOutcome> result(1);
        auto job = [client, tx = result.sender,
                    deadline = std::chrono::steady_clock::now() + kSasDeadline]() mutable {
          (void)tx.try_send(client->send(deadline));
        };
        boost::asio::post(*pool, std::move(job));
        result.sender = {};
        runtime::Recv<SasOutcome> answer(result.receiver);
        runtime::Timer deadline(ex, *clock);
        deadline.set(clock->now() + kSasDeadline);
        runtime::Selector select;
        runtime::Source* ready = co_await select(answer, deadline);
        SasOutcome outcome;
        if (ready == &deadline)
          outcome = SasOutcome{SasError::Failed, "timed out"};
        else if (!answer.value)
          outcome = SasOutcome{SasError::Failed, "task: the request ended without an answer"};
        else
          outcome = std::move(*answer.value);
        if (outcome.error == SasError::Failed)
          log::warn(kTarget, "sas request: {}", outcome.message);
        (void)tx.try_send(std::move(outcome));
      },
      "sas request");
}

void Session::report_sas_result(std::optional<std::string_view> word) {
  log::event(log::Level::Info, kTarget, fields(), "action sas: {}", word ? *word : "ok");
  st_.record_audit("sas", {{"session", args_.session_id},
                           {"ok", !word},
                           {"reason", word ? nlohmann::json(std::string(*word)) : nullptr}});
  action_result("sas", word);
}

Task<Verdict> Session::on_sas_result() {
  auto& value = sas_source_->value;
  if (!value) co_return kGoOn;
  SasOutcome outcome = std::move(*value);
  value.reset();
  sas_in_progress_ = false;
  if (outcome.error)
    report_sas_result(sas_error_word(*outcome.error));
  else
    report_sas_result(std::nullopt);
  co_return kGoOn;
}

// --- Host commands.

Task<Verdict> Session::on_host_command() {
  auto& value = host_source_->value;
  if (!value) co_return end_ok();
  state::HostCommand cmd = std::move(*value);
  value.reset();
  namespace hc = state::host_command;
  if (std::holds_alternative<hc::Accept>(cmd)) {
    if (pending_reason_ && !admitted()) co_return co_await on_admitted("host");
    co_return kGoOn;
  }
  if (std::holds_alternative<hc::Reject>(cmd)) {
    if (!pending_reason_ || admitted()) co_return kGoOn;
    log::event(log::Level::Info, kTarget, fields(), "rejected by host");
    send_control(ControlMessage{cm::AuthResult{false, "rejected"}});
    send_control(ControlMessage{cm::Close{protocol::CloseReason::Rejected}});
    co_return end_ok();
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
  if (perms_.file && !next.file && transfers_) transfers_->end_transfers();
  const bool stop_recording = recording_ && !next.recording;
  perms_ = next;
  start_session_audio();
  // Local input is blocked only for an admitted viewer, never for one still waiting.
  co_await apply_block_input(perms_.block_input && admitted());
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
  const CursorPosition pos = *value;
  value.reset();
  if (covered() || !media_) co_return kGoOn;
  const auto& list = media_->displays;
  auto contains = [&](const Display& d) {
    return pos.x >= d.x && pos.y >= d.y && std::int64_t{pos.x} < std::int64_t{d.x} + d.info.width &&
           std::int64_t{pos.y} < std::int64_t{d.y} + d.info.height;
  };
  auto it = std::find_if(list.begin(), list.end(), contains);
  if (it != list.end() && follow_cursor_ &&
      static_cast<std::uint32_t>(it - list.begin()) != media_->selected) {
    select_display(static_cast<std::uint32_t>(it - list.begin()));
    co_return kGoOn;
  }
  if (media_->selected >= list.size()) co_return kGoOn;
  const auto& d = list[media_->selected];
  const Size enc = encoded_frame_size();
  if (enc.width == 0 || enc.height == 0) co_return kGoOn;
  const std::int64_t x = std::clamp<std::int64_t>(
      std::int64_t{enc.width} * (pos.x - d.x) / std::max<std::int64_t>(d.info.width, 1), 0,
      enc.width - 1);
  const std::int64_t y = std::clamp<std::int64_t>(
      std::int64_t{enc.height} * (pos.y - d.y) / std::max<std::int64_t>(d.info.height, 1), 0,
      enc.height - 1);
  send_control(ControlMessage{cm::CursorPos{
      static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), media_->selected, contains(d)}});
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
  if (!peer_connected_) co_return kGoOn;
  const auto now = clock_->now();
  if (!first_frame_) first_frame_ = now;
  // Seconds since the first frame in 90 kHz units, after the random offset.
  const auto ts =
      ts_offset_ +
      static_cast<std::uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(now - *first_frame_).count() * 9 /
          100);
  for (auto& packet : packetizer_->packetize(frame.data, 0)) {
    packet.timestamp = ts;
    if (auto s = video_->write_rtp(packet); !s) {
      log::event(log::Level::Debug, kTarget, fields(), "video write failed: {:#}", s.error());
      break;
    }
  }
  co_return kGoOn;
}

Task<Verdict> Session::on_audio() {
  auto& value = audio_rx_.source->value;
  if (!value) {
    audio_rx_.reset();
    co_return kGoOn;
  }
  AudioPacket packet = std::move(*value);
  value.reset();
  if (!perms_.audio || !peer_connected_) co_return kGoOn;
  if (auto s = audio_->write_sample(packet.opus, std::chrono::milliseconds(20) * packet.frames); !s)
    log::event(log::Level::Debug, kTarget, fields(), "audio write failed: {:#}", s.error());
  co_return kGoOn;
}

Task<Verdict> Session::on_clipboard_change() {
  auto& value = clip_rx_.source->value;
  if (!value) {
    clip_rx_.reset();
    co_return kGoOn;
  }
  ClipboardChange change = std::move(*value);
  value.reset();
  if (!perms_.clipboard) co_return kGoOn;
  if (auto* failure = std::get_if<ClipboardFailure>(&change)) {
    clipboard_failure(*failure);
    co_return kGoOn;
  }
  if (covered()) co_return kGoOn;
  if (auto m = clipboard_message(std::get<ClipboardValue>(change), kClipboardOutLimit))
    send_control(*m);
  else
    clipboard_failure(ClipboardFailure::TooLarge);
  co_return kGoOn;
}

Task<Verdict> Session::on_fin_tick() {
  apply_fin_guard(co_await check_fin_window(admitted_via_));
  co_return kGoOn;
}

Task<Verdict> Session::on_display_tick() {
  if (media_ && !host_problems_.empty()) send_session_info();
  co_return kGoOn;
}

Task<Verdict> Session::on_admission_deadline() {
  send_control(ControlMessage{cm::AuthResult{false, "timeout"}});
  co_return end_ok();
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

void Session::file_error(std::uint32_t req, std::string_view code, std::string_view message) {
  if (!file_link_) return;
  nlohmann::ordered_json reply{{"op", "error"}, {"req", req}, {"code", code}, {"message", message}};
  const std::string text = reply.dump();
  auto link = *file_link_;
  runtime::spawn_detached(
      ex_, [link, text]() -> Task<void> { co_await send_file_json(link, text); }, "file reply");
}

Task<Verdict> Session::on_file_event() {
  auto& value = file_source_->value;
  if (!value) co_return kGoOn;
  rtc::DataChannelEvent ev = std::move(*value);
  value.reset();
  file_in_.taken(ev);
  if (ev.kind != rtc::DataChannelEvent::Kind::Message || !ev.binary || !file_link_) co_return kGoOn;
  if (transfers_) {
    co_await transfers_->handle_frame(
        std::move(ev.data), FileGates{admitted(), covered(), perms_.file}, screenshot_job());
    co_return kGoOn;
  }
  // Without file transfer, requests that pass the gates are answered "io"; data has no upload.
  const auto& data = ev.data;
  if (data.empty() || data[0] != 1) co_return kGoOn;
  const std::string_view text(reinterpret_cast<const char*>(data.data()) + 1, data.size() - 1);
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("op") ||
      !parsed["op"].is_string()) {
    log::event(log::Level::Debug, kTarget, fields(), "bad file frame: not a file message");
    co_return kGoOn;
  }
  std::uint32_t req = 0;
  if (auto it = parsed.find("req");
      it != parsed.end() && it->is_number_unsigned() && it->get<std::uint64_t>() <= 0xFFFFFFFFu)
    req = static_cast<std::uint32_t>(it->get<std::uint64_t>());
  if (!admitted()) {
    file_error(req, "not_admitted", "not admitted");
  } else if (covered()) {
    file_error(req, "permission_denied", "financial screen protection");
  } else if (parsed["op"] != "screenshot" && !perms_.file) {
    file_error(req, "permission_denied", "file permission is off");
  } else {
    file_error(req, "io", "file transfer is not available");
  }
  co_return kGoOn;
}

ScreenshotJob Session::screenshot_job() const {
  return [screen = fac_.screen, test_pattern = st_.test_pattern(),
          index = media_ ? media_->selected : 0]() -> Result<std::vector<std::uint8_t>> {
    const auto list = screen         ? screen->list_displays(test_pattern)
                      : test_pattern ? test_pattern_displays()
                                     : std::vector<Display>{};
    if (index >= list.size()) return fail("no display");
    auto frame = screen ? screen->capture(list[index])
                        : Result<CapturedFrame>(
                              test_pattern_frame(list[index].info.width, list[index].info.height));
    if (!frame) return std::unexpected(std::move(frame.error()));
    return encode_png(frame->rgba, frame->width, frame->height);
  };
}

// --- The end.

Task<void> Session::end_session() {
  release_all_input();
  co_await apply_block_input(false);
  leave_session();
  st_.record_audit("close", {{"session", args_.session_id}, {"ok", ended_ok_}});
  if (file_link_ && transfers_) transfers_->end_transfers();
  if (admitted() && perms_.input && st_.settings_snapshot().lock_on_end) {
    auto state = args_.state;
    auto op = blocking([state] { return state->lock_screen(); }, "lock job");
    auto r = co_await std::move(op);
    if (!r || !*r)
      log::event(log::Level::Warn, kTarget, fields(), "lock workstation: {:#}",
                 r ? r->error() : r.error());
  }
  if (control_) control_->set_event_handler({});
  if (file_link_) file_link_->channel->set_event_handler({});
  auto pc = pc_;
  auto op = blocking([pc] { pc->close(); }, "close peer connection");
  co_await std::move(op);
  // Threads stop as their handles go.
  audio_pipeline_.reset();
  input_.reset();
  media_.reset();
  transfers_.reset();
}

}  // namespace

// --- Facility helpers.

std::vector<Display> test_pattern_displays() {
  return {Display{protocol::DisplayInfo{0, "Test pattern", 1280, 720, true}, 0, 0}};
}

CapturedFrame test_pattern_frame(std::uint32_t width, std::uint32_t height) {
  CapturedFrame f{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      auto* p = &f.rgba[(std::size_t{y} * width + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 255 / std::max(width, 1u));
      p[1] = static_cast<std::uint8_t>(y * 255 / std::max(height, 1u));
      p[2] = static_cast<std::uint8_t>(((x / 64) + (y / 64)) % 2 ? 255 : 0);
      p[3] = 255;
    }
  return f;
}

std::string_view sas_error_word(SasError e) {
  static constexpr std::array<std::string_view, 6> words{"unsupported",  "service_unavailable",
                                                         "bad_request",  "not_console_session",
                                                         "rate_limited", "failed"};
  return words[static_cast<std::size_t>(e)];
}

runtime::Task<bool> send_file_frame(const FileLink& link, std::span<const std::uint8_t> frame,
                                    std::chrono::milliseconds limit) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex);
  const auto until = std::chrono::steady_clock::now() + limit;
  while (link.channel->buffered_amount() > kChannelBufferCap) {
    if (link.channel->ready_state() != rtc::DataChannelState::Open) co_return false;
    if (std::chrono::steady_clock::now() >= until) {
      log::event(log::Level::Debug, kTarget, {{"session", link.session_id}},
                 "file reply failed: the viewer does not read");
      co_return false;
    }
    timer.expires_after(5ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  if (auto s = link.channel->send_binary(frame); !s) {
    log::event(log::Level::Debug, kTarget, {{"session", link.session_id}}, "file reply failed: {}",
               s.error());
    co_return false;
  }
  co_return true;
}

runtime::Task<bool> send_file_json(const FileLink& link, std::string_view json) {
  std::vector<std::uint8_t> frame;
  frame.reserve(json.size() + 1);
  frame.push_back(1);
  frame.insert(frame.end(), json.begin(), json.end());
  co_return co_await send_file_frame(link, frame);
}

// --- Entry points.

runtime::Task<Status> run_session(runtime::SessionTaskArgs& args,
                                  std::shared_ptr<const SessionOptions> options) {
  auto ex = co_await boost::asio::this_coro::executor;
  Session session(args, std::move(options), ex);
  co_return co_await session.run();
}

runtime::SessionStarter session_starter(std::shared_ptr<const SessionOptions> options) {
  return [options](runtime::Executor ex, runtime::SessionTaskArgs args) {
    auto name = "session " + args.session_id;
    runtime::spawn_detached(
        ex,
        [args = std::move(args), options]() mutable -> runtime::Task<void> {
          return runtime::session_task(std::move(args), [options](runtime::SessionTaskArgs& a) {
            return run_session(a, options);
          });
        },
        std::move(name));
  };
}

}  // namespace velmora::session

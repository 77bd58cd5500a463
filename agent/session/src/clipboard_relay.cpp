/*
 * Carries clipboard contents both ways between the viewer and the host. Host changes come in
 * through changes_ and leave through send_, while viewer text is limited, handed to sink_ and
 * answered through answers_. Failures in both directions reach the viewer as a clipboard action
 * result.
 */
#include "agent/session/clipboard_relay.hpp"

#include <chrono>
#include <limits>
#include <utility>
#include <variant>

#include "agent/session/host_actions.hpp"
#include "platform/log.hpp"
#include "runtime/job.hpp"

namespace velmora::session {

namespace {
constexpr std::string_view kTarget = "agent::session";
constexpr auto kClipboardReplyWait = std::chrono::milliseconds(300);
constexpr std::size_t kClipboardOutLimit = 262144;
}  // namespace

ClipboardRelay::ClipboardRelay(std::string session_id, std::shared_ptr<Clock> clock,
                               runtime::Executor ex, Send send)
    : session_id_(std::move(session_id)),
      clock_(std::move(clock)),
      ex_(std::move(ex)),
      send_(std::move(send)),
      answers_(std::numeric_limits<std::size_t>::max()),
      answer_source_(answers_.receiver) {}

void ClipboardRelay::start(ClipboardFacility& facility) {
  runtime::Channel<ClipboardUpdate> changes(8);
  auto clip = facility.start(changes.sender);
  if (!clip) {
    log::event(log::Level::Warn, kTarget, {{"session", session_id_}},
               "cannot start clipboard thread: {:#}", clip.error());
    return;
  }
  sink_ = std::move(*clip);
  changes_.set(std::move(changes.receiver));
}

void ClipboardRelay::stop() {
  // Without a sink a later viewer write is answered as host unavailable, and poll_soon does
  // nothing.
  sink_.reset();
}

void ClipboardRelay::poll_soon() {
  if (sink_) sink_->poll_soon();
}

void ClipboardRelay::take_change(bool allowed, bool covered) {
  // Taken before the rights are checked, so a change made while sharing is off is dropped instead
  // of being sent later.
  auto taken = changes_.take();
  if (!taken) return;
  ClipboardUpdate change = std::move(*taken);
  if (!allowed) return;
  if (auto* not_sent = std::get_if<desktop::ClipboardNotSent>(&change)) {
    failure(not_sent->reason);
    return;
  }
  // The cover holds back contents only; the failure notice above carries none and still goes out.
  if (covered) return;
  if (auto m = clipboard_message(std::get<ClipboardValue>(change), kClipboardOutLimit))
    send_(*m);
  else
    failure(ClipboardFailure::TooLarge);
}

void ClipboardRelay::take_answer() {
  auto done = answer_source_.take();
  if (!done) return;  // the relay keeps a sender; cannot close
  waiting_ = false;
  if (done->failure) failure(*done->failure);
}

void ClipboardRelay::from_viewer(const protocol::control_message::ClipboardText& c) {
  auto limited = desktop::limit_clipboard(ClipboardValue{c.text, c.html}, desktop::kClipboardLimit);
  if (std::holds_alternative<desktop::ClipboardEmpty>(limited)) return;
  if (auto* not_sent = std::get_if<desktop::ClipboardNotSent>(&limited)) {
    failure(not_sent->reason);
    return;
  }
  runtime::Channel<ClipboardReply> reply(1);
  if (!sink_ || !sink_->write(std::get<ClipboardValue>(std::move(limited)), reply.sender)) {
    failure(ClipboardFailure::HostUnavailable);
    return;
  }
  // The reply channel can close only when this sender is gone too. A sink that drops its copy
  // unanswered then ends the wait as host unavailable, not as a timeout.
  reply.sender = {};
  // While one answer is awaited, a later write's goes unheard.
  if (waiting_) return;
  waiting_ = true;
  // The task works on its own copies and not on the relay, so it may outlive it; its result
  // travels through answers_.
  runtime::spawn_detached(
      ex_,
      [rx = std::move(reply.receiver), clock = clock_, ex = ex_, tx = answers_.sender,
       fields =
           std::vector<log::Field>{{"session", session_id_}}]() mutable -> runtime::Task<void> {
        auto op = runtime::answer_within(ex, *clock, rx, kClipboardReplyWait);
        auto answer = co_await std::move(op);
        // A Done without a failure stands for success and for a timeout alike. It is sent in each
        // case because take_answer clears waiting_ on it.
        Done done;
        if (!answer && answer.error() == runtime::NoAnswer::TimedOut)
          log::event(log::Level::Debug, kTarget, std::move(fields),
                     "clipboard write did not answer in time");
        else if (!answer)
          done.failure = ClipboardFailure::HostUnavailable;
        else if (!*answer)
          done.failure = answer->error();
        (void)tx.try_send(done);
      },
      "clipboard answer");
}

void ClipboardRelay::failure(ClipboardFailure reason) {
  if (reason == ClipboardFailure::HostUnavailable) {
    // Host unavailable is told once per relay, however many writes fail that way; other reasons
    // are sent each time.
    if (unavailable_sent_) return;
    unavailable_sent_ = true;
  }
  send_(action_result("clipboard", clipboard_failure_code(reason)));
}

}  // namespace velmora::session

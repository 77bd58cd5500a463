// The session's clipboard thread and the value rules it applies.
#include <chrono>
#include <thread>

#include "agent/desktop/clipboard.hpp"
#include "agent/desktop/src/blocking_recv.hpp"
#include "agent/desktop/src/xcb.hpp"
#include "platform/log.hpp"

namespace velmora::desktop {
namespace {

constexpr std::string_view kTarget = "agent::clipboard";
// Longest time the loop waits for a command before it reads the clipboard anyway. In the fast
// window kFastPoll takes its place, so 2 s hold up to about 40 looks instead of 6 or 7.
constexpr auto kSlowPoll = std::chrono::milliseconds(300);
constexpr auto kFastPoll = std::chrono::milliseconds(50);
constexpr auto kFastFor = std::chrono::seconds(2);

// Text and html count against one shared limit; html that is absent adds 0.
std::size_t total_bytes(const ClipboardValue& v) {
  return v.text.size() + (v.html ? v.html->size() : 0);
}

// Turns an empty html into no html, so that clipboard_changed does not take the two for different
// contents.
ClipboardValue without_empty_html(ClipboardValue v) {
  if (v.html && v.html->empty()) v.html.reset();
  return v;
}

// All state belongs to the thread in run(), so there is no lock. last_ is the content already
// known: poll() compares the clipboard with it and write() updates it, which keeps the viewer's
// own text from being sent back.
class ClipboardSync {
 public:
  ClipboardSync(runtime::Receiver<ClipboardCommand> rx, runtime::Sender<ClipboardUpdate> updates,
                std::shared_ptr<ClipboardHost> host)
      : commands_(std::move(rx)), updates_(std::move(updates)), host_(std::move(host)) {}

  void run() {
    x11::name_thread("clipboard");
    // A change reported by the X server makes the thread look at once.
    std::uint64_t sub = host_->subscribe(commands_.waker());
    // What is on the clipboard at the start becomes the baseline and is not reported. If this read
    // fails, last_ stays empty and the first text that poll() reads counts as a change.
    last_ = read_host_clipboard(*host_);
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      const bool fast = fast_until_ && now < *fast_until_;
      auto got = commands_.recv_for(fast ? kFastPoll : kSlowPoll);
      if (!got) {
        // Only a closed channel ends the thread; any other error leads to a look at the clipboard.
        if (got.error() == runtime::RecvError::Closed) break;
        poll();
        continue;
      }
      if (std::holds_alternative<ClipboardPollSoon>(*got)) {
        // Each request starts the two seconds anew.
        fast_until_ = std::chrono::steady_clock::now() + kFastFor;
        poll();
      } else {
        write(std::get<ClipboardSet>(std::move(*got)));
      }
    }
    host_->unsubscribe(sub);
  }

 private:
  void poll() {
    auto content = host_->read();
    // last_ is left alone here, so a change missed by a failed read is still found by a later
    // poll.
    if (!content) {
      log::debug(kTarget, "cannot read the clipboard: {:#}", content.error());
      return;
    }
    ClipboardValue current;
    // Html without text is not taken over: current then stays the empty value.
    if (content->text) current = without_empty_html({*content->text, content->html});
    ClipboardChange change = clipboard_changed(last_, current, kClipboardLimit);
    if (!change.changed) return;
    // Recorded before the report is looked at, so a clipboard that was emptied or is too large is
    // handled once and not at each poll.
    last_ = current;
    if (!change.report) return;
    if (auto* v = std::get_if<ClipboardValue>(&*change.report)) {
      log::event(log::Level::Debug, kTarget,
                 {{"bytes", v->text.size()}, {"html", v->html.has_value()}},
                 "host clipboard changed");
    } else {
      log::event(log::Level::Info, kTarget, {{"reason", "too_large"}}, "host clipboard not sent");
    }
    if (!updates_.try_send(std::move(*change.report))) {
      log::debug(kTarget, "clipboard update deferred");
      // With no known content the next poll sees the same text as changed and sends it again.
      last_.reset();
    }
  }

  void write(ClipboardSet set) {
    ClipboardValue value = without_empty_html(std::move(set.value));
    Status r;
    if (value.html) {
      r = host_->write(value);
      if (!r) {
        log::debug(kTarget, "cannot set clipboard html, falling back to text: {}", r.error());
        // A host that refuses the html form still gets the plain text, and only this second result
        // decides the reply.
        r = host_->write({value.text, std::nullopt});
      }
    } else {
      r = host_->write(value);
    }
    ClipboardReply reply;
    if (!r) {
      log::event(log::Level::Warn, kTarget, {{"bytes", value.text.size()}},
                 "cannot set clipboard: {}", r.error());
      reply = std::unexpected(ClipboardFailure::HostWriteFailed);
    } else {
      log::event(log::Level::Debug, kTarget,
                 {{"bytes", value.text.size()}, {"html", value.html.has_value()}},
                 "clipboard set from viewer");
      // The host may give the content back in another form than it was written. Storing what it
      // returns lets the next poll find no difference; the written value serves only when the read
      // fails.
      auto back = read_host_clipboard(*host_);
      last_ = back ? std::move(*back) : value;
    }
    if (set.reply) (void)set.reply->try_send(reply);
  }

  BlockingReceiver<ClipboardCommand> commands_;
  runtime::Sender<ClipboardUpdate> updates_;
  std::shared_ptr<ClipboardHost> host_;
  std::optional<ClipboardValue> last_;
  std::optional<std::chrono::steady_clock::time_point> fast_until_;
};

}  // namespace

std::string_view clipboard_failure_code(ClipboardFailure f) noexcept {
  switch (f) {
    case ClipboardFailure::TooLarge:
      return "too_large";
    case ClipboardFailure::HostWriteFailed:
      return "host_write_failed";
    case ClipboardFailure::HostUnavailable:
      return "host_unavailable";
  }
  return "host_unavailable";
}

// An empty last always counts as a change. With a limit of 10, a text of 6 bytes with 8 of html
// (14) is reported as text alone, and a text of 11 bytes as TooLarge. An empty text is a change
// without a report.
ClipboardChange clipboard_changed(const std::optional<ClipboardValue>& last,
                                  const ClipboardValue& current, std::size_t limit) {
  if (last && last->text == current.text && last->html == current.html) return {};
  ClipboardChange out{true, std::nullopt};
  if (current.text.empty()) return out;
  if (current.text.size() > limit) {
    out.report = ClipboardNotSent{ClipboardFailure::TooLarge};
  } else if (total_bytes(current) > limit) {
    out.report = ClipboardValue{current.text, std::nullopt};
  } else {
    out.report = current;
  }
  return out;
}

// The same limits as in clipboard_changed, but without a comparison and with a value of its own
// for an empty text, whatever the html holds.
LimitedClipboard limit_clipboard(ClipboardValue value, std::size_t limit) {
  if (value.text.empty()) return ClipboardEmpty{};
  value = without_empty_html(std::move(value));
  if (value.text.size() > limit) return ClipboardNotSent{ClipboardFailure::TooLarge};
  if (total_bytes(value) > limit) value.html.reset();
  return value;
}

ClipboardValue keep_html_if(ClipboardValue value, bool keep) {
  if (!keep) value.html.reset();
  return value;
}

// No value means that the read failed; an empty value means that there is no text. run() and
// write() depend on the difference.
std::optional<ClipboardValue> read_host_clipboard(ClipboardHost& host) {
  auto content = host.read();
  if (!content) return std::nullopt;
  if (!content->text) return ClipboardValue{};
  return without_empty_html({std::move(*content->text), std::move(content->html)});
}

// The thread is detached and runs until the command channel closes. A sender is returned even when
// no thread was started.
runtime::Sender<ClipboardCommand> start_clipboard_thread(runtime::Sender<ClipboardUpdate> updates,
                                                         std::shared_ptr<ClipboardHost> host) {
  runtime::Channel<ClipboardCommand> commands(SIZE_MAX);
  runtime::Sender<ClipboardCommand> tx = std::move(commands.sender);
  if (!host) {
    log::error(kTarget, "cannot start clipboard thread: no clipboard");
    return tx;
  }
  try {
    std::thread(
        [](runtime::Receiver<ClipboardCommand> rx, runtime::Sender<ClipboardUpdate> up,
           std::shared_ptr<ClipboardHost> h) {
          ClipboardSync(std::move(rx), std::move(up), std::move(h)).run();
        },
        std::move(commands.receiver), std::move(updates), std::move(host))
        .detach();
  } catch (const std::system_error& e) {
    log::error(kTarget, "cannot start clipboard thread: {}", e.what());
  }
  return tx;
}

}  // namespace velmora::desktop

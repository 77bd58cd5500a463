// Clipboard sync between the local X clipboard (the CLIPBOARD selection) and a viewer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "runtime/channel.hpp"

namespace velmora::desktop {

// Text with an optional HTML form; an empty html counts as none.
struct ClipboardValue {
  std::string text;
  std::optional<std::string> html;
  friend bool operator==(const ClipboardValue&, const ClipboardValue&) = default;
};

// 1 MiB in UTF-8 bytes, for the text alone and for text and html together.
inline constexpr std::size_t kClipboardLimit = 1048576;

enum class ClipboardFailure { TooLarge, HostWriteFailed, HostUnavailable };
// "too_large", "host_write_failed", "host_unavailable".
std::string_view clipboard_failure_code(ClipboardFailure f) noexcept;

using ClipboardReply = std::expected<void, ClipboardFailure>;

// Commands from the session to its clipboard thread.
struct ClipboardSet {
  ClipboardValue value;
  std::optional<runtime::Sender<ClipboardReply>> reply;  // answered once
};
struct ClipboardPollSoon {};
using ClipboardCommand = std::variant<ClipboardSet, ClipboardPollSoon>;

// Reports from the thread to the session: a changed local value, or one that was not sent.
struct ClipboardNotSent {
  ClipboardFailure reason = ClipboardFailure::TooLarge;
  friend bool operator==(const ClipboardNotSent&, const ClipboardNotSent&) = default;
};
using ClipboardUpdate = std::variant<ClipboardValue, ClipboardNotSent>;

// The change test of one poll: whether the last seen value is to be replaced by `current`, and
// what to report then (nothing for an empty text).
struct ClipboardChange {
  bool changed = false;
  std::optional<ClipboardUpdate> report;
};
ClipboardChange clipboard_changed(const std::optional<ClipboardValue>& last,
                                  const ClipboardValue& current, std::size_t limit);

// A viewer's value within `limit`: empty text gives ClipboardEmpty, text over the limit
// ClipboardNotSent, else the value, its html dropped when empty or when both together exceed
// the limit.
struct ClipboardEmpty {
  friend bool operator==(const ClipboardEmpty&, const ClipboardEmpty&) = default;
};
using LimitedClipboard = std::variant<ClipboardEmpty, ClipboardNotSent, ClipboardValue>;
LimitedClipboard limit_clipboard(ClipboardValue value, std::size_t limit);

ClipboardValue keep_html_if(ClipboardValue value, bool keep);

// The agent's one owner of the X clipboard: a hidden window on an X connection of its own,
// served by a thread of its own. It answers other programs with the last value written until
// another program takes the selection, whatever sessions come and go.
class ClipboardHost {
 public:
  // What the clipboard holds; text is none when it has no text (empty, or an image only).
  struct Content {
    std::optional<std::string> text;
    std::optional<std::string> html;
  };

  // `display` empty: the environment's DISPLAY. Without `watch_changes` (or without XFixes on
  // the server) nothing reports selection changes and readers poll.
  static Result<std::shared_ptr<ClipboardHost>> open(const std::string& display = {},
                                                     bool watch_changes = true);
  ~ClipboardHost();
  ClipboardHost(const ClipboardHost&) = delete;
  ClipboardHost& operator=(const ClipboardHost&) = delete;

  // Blocking; fails when the owner does not answer in time or the display is gone. After the
  // display connection broke, the next call connects again.
  Result<Content> read();
  // Takes the selection with this value (html served only when present and not empty).
  Status write(const ClipboardValue& value);

  // Calls `changed` on the host's thread whenever another program takes the selection; only
  // when the server reports selection changes (XFixes), else callers poll.
  std::uint64_t subscribe(std::function<void()> changed);
  void unsubscribe(std::uint64_t id);
  bool reports_changes() const noexcept;

  struct Impl;
  struct Subscribers;

 private:
  ClipboardHost(std::string display, bool watch_changes);
  // The live connection's part; a new one once the old connection broke.
  Result<std::shared_ptr<Impl>> current();

  const std::string display_;
  const bool watch_changes_;
  std::shared_ptr<Subscribers> subscribers_;
  std::mutex m_;
  std::shared_ptr<Impl> impl_;
};

// The host's value as the sync sees it: none when reading failed otherwise than with no text.
std::optional<ClipboardValue> read_host_clipboard(ClipboardHost& host);

// Starts the session's thread "clipboard" (detached) and returns its command sender. It reports
// local changes on `updates` (offered without waiting) until every command sender is gone.
runtime::Sender<ClipboardCommand> start_clipboard_thread(runtime::Sender<ClipboardUpdate> updates,
                                                         std::shared_ptr<ClipboardHost> host);

}  // namespace velmora::desktop

// The page commands: one call as the host sees it, the command table that admits and runs it,
// the argument readers and the host's own small commands.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host-app/context/permissions.hpp"

namespace velmora::host::shell {

// A command's JSON answer, or the error text that rejects the page's call.
using Answer = std::expected<nlohmann::json, std::string>;

struct CommandCall {
  std::string name;
  nlohmann::json args = nlohmann::json::object();  // the named arguments
  std::optional<std::vector<std::uint8_t>> raw;    // a raw payload instead of arguments
  std::map<std::string, std::string> headers;      // call headers, names in lower case
  std::string label;                               // the calling window
  std::string page_url;                            // the calling page
};

// Answers one call, once, from any thread.
using Responder = std::function<void(Answer)>;
using Handler = std::function<void(CommandCall, Responder)>;

// The origin the host pages are served from, "http://127.0.0.1:<port>", known once the agent's
// UI server is bound; empty before. Shared between threads.
class PinnedOrigin {
 public:
  void set(std::uint16_t port);
  std::string get() const;
  // Whether `url` lies on the origin (a later port or user part does not count).
  bool holds(std::string_view url) const;

 private:
  mutable std::mutex mu_;
  std::string origin_;
};

// Whether `url` is `origin` followed by nothing, a path, a query or a fragment.
bool url_on_origin(std::string_view origin, std::string_view url);

// The page commands by name; admits a call by the permission table (window label and page
// origin, the loopback origin pinned to the agent's UI port) before its handler runs.
class CommandTable {
 public:
  CommandTable(PermissionTable permissions, std::shared_ptr<const PinnedOrigin> origin);

  // Sets the handler of one of the application's commands; false for any other name.
  bool set(const std::string& name, Handler handler);
  // A handler that answers at once, on the caller's thread.
  bool set_in_place(const std::string& name, std::function<Answer(const CommandCall&)> run);

  // Why the call may not run; none when it may.
  std::optional<std::string> refusal(const CommandCall& call) const;
  // Admits and runs the call; `respond` gets the answer (at once for a refusal).
  void dispatch(CommandCall call, Responder respond) const;

 private:
  PermissionTable permissions_;
  std::shared_ptr<const PinnedOrigin> origin_;
  std::map<std::string, Handler> handlers_;
};

// Argument readers; the error is the text the page gets.
std::expected<std::optional<std::string>, std::string> optional_text_arg(const CommandCall& call,
                                                                         std::string_view key);
std::expected<std::string, std::string> text_arg(const CommandCall& call, std::string_view key);
std::expected<std::uint64_t, std::string> u64_arg(const CommandCall& call, std::string_view key);

// Ends the application through `quit` when called from "main"; else "not the main window".
Answer quit_app(std::string_view label, const std::function<void()>& quit);

// A page's script error as it is recorded: each text cut to 8000 characters; none when the
// message is empty or white space only.
struct JsError {
  std::string message, stack, page;
  bool operator==(const JsError&) const = default;
};
inline constexpr std::size_t kJsErrorChars = 8000;
std::optional<JsError> cut_js_error(std::string_view message, std::string_view stack,
                                    std::string_view page);

using JsErrorRecorder = std::function<void(std::string_view label, const JsError&)>;
// report_js_error's body: reads "message", "stack" and "page" and records what is left.
Answer report_js_error(const CommandCall& call, const JsErrorRecorder& record);

}  // namespace velmora::host::shell

#include "host-app/shell/commands.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/utf8.hpp"

namespace velmora::host::shell {

void PinnedOrigin::set(std::uint16_t port) {
  std::lock_guard lock(mu_);
  origin_ = fmt::format("http://127.0.0.1:{}", port);
}

std::string PinnedOrigin::get() const {
  std::lock_guard lock(mu_);
  return origin_;
}

bool PinnedOrigin::holds(std::string_view url) const {
  std::string origin = get();
  return !origin.empty() && url_on_origin(origin, url);
}

bool url_on_origin(std::string_view origin, std::string_view url) {
  if (origin.empty() || !url.starts_with(origin)) return false;
  std::string_view rest = url.substr(origin.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

CommandTable::CommandTable(PermissionTable permissions, std::shared_ptr<const PinnedOrigin> origin)
    : permissions_(std::move(permissions)), origin_(std::move(origin)) {}

bool CommandTable::set(const std::string& name, Handler handler) {
  const auto& names = app_commands();
  if (std::find(names.begin(), names.end(), name) == names.end()) return false;
  handlers_[name] = std::move(handler);
  return true;
}

bool CommandTable::set_in_place(const std::string& name,
                                std::function<Answer(const CommandCall&)> run) {
  return set(name,
             [run = std::move(run)](CommandCall call, Responder respond) { respond(run(call)); });
}

std::optional<std::string> CommandTable::refusal(const CommandCall& call) const {
  if (!handlers_.contains(call.name)) return "unknown command";
  const bool admitted = admit(permissions_, CommandId{"", call.name}, call.label, call.page_url);
  // Of the loopback pages only those of the agent's own UI server count.
  const bool pinned = !origin_matches(Origin::loopback, call.page_url) ||
                      (origin_ && origin_->holds(call.page_url));
  if (!admitted || !pinned) return fmt::format("command {} not allowed here", call.name);
  return std::nullopt;
}

void CommandTable::dispatch(CommandCall call, Responder respond) const {
  if (auto why = refusal(call)) {
    respond(std::unexpected(std::move(*why)));
    return;
  }
  handlers_.at(call.name)(std::move(call), std::move(respond));
}

namespace {

std::string bad_arg(const CommandCall& call, std::string_view key, std::string_view why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, call.name, why);
}

std::string missing_arg(const CommandCall& call, std::string_view key) {
  return fmt::format("command {} missing required key {}", call.name, key);
}

const nlohmann::json* find_arg(const CommandCall& call, std::string_view key) {
  if (!call.args.is_object()) return nullptr;
  auto it = call.args.find(key);
  return it == call.args.end() ? nullptr : &*it;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> optional_text_arg(const CommandCall& call,
                                                                         std::string_view key) {
  const nlohmann::json* v = find_arg(call, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) return std::unexpected(bad_arg(call, key, "expected a string"));
  return v->get<std::string>();
}

std::expected<std::string, std::string> text_arg(const CommandCall& call, std::string_view key) {
  const nlohmann::json* v = find_arg(call, key);
  if (!v) return std::unexpected(missing_arg(call, key));
  if (!v->is_string()) return std::unexpected(bad_arg(call, key, "expected a string"));
  return v->get<std::string>();
}

std::expected<std::uint64_t, std::string> u64_arg(const CommandCall& call, std::string_view key) {
  const nlohmann::json* v = find_arg(call, key);
  if (!v) return std::unexpected(missing_arg(call, key));
  const bool non_negative =
      v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0);
  if (!non_negative)
    return std::unexpected(bad_arg(call, key, "expected an unsigned 64-bit number"));
  return v->get<std::uint64_t>();
}

Answer quit_app(std::string_view label, const std::function<void()>& quit) {
  if (label != "main") return std::unexpected(std::string("not the main window"));
  quit();
  return nullptr;
}

std::optional<JsError> cut_js_error(std::string_view message, std::string_view stack,
                                    std::string_view page) {
  auto cut = [](std::string_view text) {
    return std::string(first_chars(lossy_utf8(text), kJsErrorChars));
  };
  JsError e{cut(message), {}, {}};
  if (trim_white_space(e.message).empty()) return std::nullopt;
  e.stack = cut(stack);
  e.page = cut(page);
  return e;
}

Answer report_js_error(const CommandCall& call, const JsErrorRecorder& record) {
  auto message = optional_text_arg(call, "message");
  if (!message) return std::unexpected(message.error());
  auto stack = optional_text_arg(call, "stack");
  if (!stack) return std::unexpected(stack.error());
  auto page = optional_text_arg(call, "page");
  if (!page) return std::unexpected(page.error());
  if (auto e = cut_js_error(message->value_or(""), stack->value_or(""), page->value_or("")))
    record(call.label, *e);
  return nullptr;
}

}  // namespace velmora::host::shell

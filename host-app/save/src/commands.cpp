/*
 * Carries the page's save calls to SaveState. A call is reduced to a checked window label and
 * typed arguments, one state operation runs, and its outcome becomes JSON text or an error passed
 * on unchanged. The JSON commands share one reader for both checks, while the raw write takes its
 * id from a header and its bytes from the payload. Nothing is kept here between calls; the state
 * passed in holds the open saves.
 */
#include "host-app/save/commands.hpp"

#include "host-app/save/names.hpp"
#include "protocol/json.hpp"

namespace velmora::host::save {

struct SaveBeginArgs {
  std::string dir;
  std::string name;
};
struct SaveIdArgs {
  std::uint64_t id = 0;
};

}  // namespace velmora::host::save

namespace velmora::protocol::json {

// The schemas tie members to the JSON keys the page uses, so changing a quoted key changes the
// page's interface. They must stand before the first read or write of their type, because a
// template has to be specialized before it is instantiated.
template <>
struct RecordSchema<host::save::SaveStarted> {
  static constexpr std::string_view name = "SaveStarted";
  static constexpr auto fields = std::tuple{
      field<&host::save::SaveStarted::id>("id"),
      field<&host::save::SaveStarted::name>("name"),
  };
};
template <>
struct RecordSchema<host::save::SaveBeginArgs> {
  static constexpr std::string_view name = "SaveBeginArgs";
  static constexpr auto fields = std::tuple{
      field<&host::save::SaveBeginArgs::dir>("dir"),
      field<&host::save::SaveBeginArgs::name>("name"),
  };
};
template <>
struct RecordSchema<host::save::SaveIdArgs> {
  static constexpr std::string_view name = "SaveIdArgs";
  static constexpr auto fields = std::tuple{field<&host::save::SaveIdArgs::id>("id")};
};

}  // namespace velmora::protocol::json

namespace velmora::host::save {
namespace json = protocol::json;
namespace {

constexpr std::string_view kNull = "null";

// For operations with nothing to report: success becomes null and a failure keeps its own error.
Result<std::string> answer(Status done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return std::string(kNull);
}

}  // namespace

Result<std::string> check_viewer_window(std::string_view label) {
  // The prefix alone is tested, so "viewer-0" passes and "Viewer-0" does not.
  if (label == "main" || label.starts_with("viewer-")) return std::string(label);
  return fail("not a viewer window");
}

Status check_main_window(std::string_view label) {
  if (label == "main") return {};
  return fail("not the main window");
}

namespace {

// What a command may use once both checks have passed; it owns its strings, so it does not depend
// on the caller's buffers.
template <class Args>
struct Call {
  std::string window;
  Args args;
};

// The arguments are read first, as the shell's dispatch refuses a malformed call before any
// command runs; then the window guard.
template <class Args>
Result<Call<Args>> read_call(std::string_view label, std::string_view args_json) {
  auto args = json::read<Args>(args_json);
  if (!args) return std::unexpected(std::move(args.error()));
  auto window = check_viewer_window(label);
  if (!window) return std::unexpected(std::move(window.error()));
  return Call<Args>{std::move(*window), std::move(*args)};
}

}  // namespace

Result<std::string> save_begin(SaveState& state, std::string_view label,
                               std::string_view args_json) {
  auto call = read_call<SaveBeginArgs>(label, args_json);
  if (!call) return std::unexpected(std::move(call.error()));
  // The label goes along with the folder because picked folders are kept per window.
  auto started = state.begin_save(call->window, call->args.dir, call->args.name);
  if (!started) return std::unexpected(std::move(started.error()));
  return json::to_string(*started);
}

Result<std::string> save_write(SaveState& state, std::string_view label,
                               std::optional<std::string_view> save_id,
                               std::optional<std::span<const std::uint8_t>> raw) {
  auto window = check_viewer_window(label);
  if (!window) return window;
  // An absent header and a malformed one end in the same error: "+7" gives 7, but "7a" gives no
  // id.
  std::optional<std::uint64_t> id = save_id ? parse_save_id(*save_id) : std::nullopt;
  if (!id) return fail("missing save id");
  // An empty payload still counts as raw bytes and goes on to the state; only a JSON body is
  // refused.
  if (!raw) return fail("expected raw bytes");
  return answer(state.write_save(*window, *id, *raw));
}

Result<std::string> save_end(SaveState& state, std::string_view label, std::string_view args_json) {
  auto call = read_call<SaveIdArgs>(label, args_json);
  if (!call) return std::unexpected(std::move(call.error()));
  return answer(state.finish_save(call->window, call->args.id));
}

Result<std::string> save_abort(SaveState& state, std::string_view label,
                               std::string_view args_json) {
  auto call = read_call<SaveIdArgs>(label, args_json);
  if (!call) return std::unexpected(std::move(call.error()));
  // abort_save reports nothing, so an id that is not open in this window also answers null.
  state.abort_save(call->window, call->args.id);
  return std::string(kNull);
}

}  // namespace velmora::host::save

// The page commands that save received files, as functions of the calling window's label and
// the call's arguments. Each answers the JSON text of its result, or an error whose text the
// page receives as the rejection of its call. They may run on any thread at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "host-app/save/save_state.hpp"

namespace velmora::host::save {

// Passes the main window ("main") and viewer windows (labels beginning "viewer-"), answering a
// copy of the label; any other window fails with "not a viewer window".
Result<std::string> check_viewer_window(std::string_view label);

// Passes only the main window; any other fails with "not the main window".
Status check_main_window(std::string_view label);

// `args_json` is the JSON object of the call's named arguments; a missing argument or one of
// the wrong type fails with the codec's text before the command runs.

// {"dir": text, "name": text} -> {"id": number, "name": text}
Result<std::string> save_begin(SaveState& state, std::string_view label,
                               std::string_view args_json);
// The call's "x-save-id" header (none when absent) and its payload: raw bytes, or none when the
// page sent a JSON value instead. -> null
Result<std::string> save_write(SaveState& state, std::string_view label,
                               std::optional<std::string_view> save_id,
                               std::optional<std::span<const std::uint8_t>> raw);
// {"id": number} -> null
Result<std::string> save_end(SaveState& state, std::string_view label, std::string_view args_json);
// {"id": number} -> null
Result<std::string> save_abort(SaveState& state, std::string_view label,
                               std::string_view args_json);

}  // namespace velmora::host::save

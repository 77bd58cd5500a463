/*
 * Reads the page's JSON argument into a MenuState, putting the argument and command names before
 * the reader's own message when it refuses.
 */
#include "host-app/menubar/menu_state.hpp"

#include <fmt/format.h>

namespace velmora::host::menubar {

Error state_refusal(const Error& reader) {
  return Error(fmt::format("invalid args `state` for command `{}`: {:#}", kSyncCommand, reader));
}

Result<MenuState> read_menu_state(std::string_view state_json) {
  auto state = protocol::json::read<MenuState>(state_json);
  if (!state) return std::unexpected(state_refusal(state.error()));
  return state;
}

}  // namespace velmora::host::menubar

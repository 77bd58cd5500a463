// What a viewer page sends to describe its menu: `viewer_menu_sync`'s argument `state`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "protocol/json.hpp"

namespace velmora::host::menubar {

// One entry of the special-keys submenu; also read from ["id", "label"].
struct Special {
  std::string id{};
  std::string label{};
  bool operator==(const Special&) const = default;
};

// Every key may be left out; a key given must have its type (null is refused), other keys are
// ignored. Also read from an array of at most ten values in field order.
struct MenuState {
  bool connected = false;
  bool input_tools = false;
  std::vector<Special> specials{};
  bool view_only = false;
  bool muted = false;
  bool recording = false;
  bool record_enabled = false;
  std::string quality{};     // "low", "medium", "high"; anything else checks no quality item
  std::string input_mode{};  // "physical", "text"; anything else checks no keyboard item
  bool follow = false;
  bool operator==(const MenuState&) const = default;
};

inline constexpr std::string_view kSyncCommand = "viewer_menu_sync";

// The refusal of a `viewer_menu_sync` call whose `state` the reader could not take.
Error state_refusal(const Error& reader);

// Reads the JSON text of the argument `state`; a failure is the command's refusal.
Result<MenuState> read_menu_state(std::string_view state_json);

}  // namespace velmora::host::menubar

namespace velmora::protocol::json {

template <>
struct RecordSchema<host::menubar::Special> {
  using S = host::menubar::Special;
  static constexpr std::string_view name = "Special";
  static constexpr auto fields = std::tuple{
      field<&S::id>("id"),
      field<&S::label>("label"),
  };
};

template <>
struct RecordSchema<host::menubar::MenuState> {
  using S = host::menubar::MenuState;
  static constexpr std::string_view name = "MenuState";
  static constexpr auto fields = std::tuple{
      field<&S::connected>("connected", Presence::Default),
      field<&S::input_tools>("inputTools", Presence::Default),
      field<&S::specials>("specials", Presence::Default),
      field<&S::view_only>("viewOnly", Presence::Default),
      field<&S::muted>("muted", Presence::Default),
      field<&S::recording>("recording", Presence::Default),
      field<&S::record_enabled>("recordEnabled", Presence::Default),
      field<&S::quality>("quality", Presence::Default),
      field<&S::input_mode>("inputMode", Presence::Default),
      field<&S::follow>("follow", Presence::Default),
  };
};

}  // namespace velmora::protocol::json

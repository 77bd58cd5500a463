// What the tray, the notice window and the desktop notifications say and how big the notice is:
// pure functions of the agent's status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/state/agent_state.hpp"
#include "agent/state/status.hpp"

namespace velmora::host::tray {

// "Velmora · 내 코드 {code} · 연결 {connected}"; "받는 중" while no code is held.
std::string tray_tooltip_text(const state::UiStatus& status);
std::string tray_tooltip_text(const state::AgentState& state);

// The tray's version item: "Velmora {version}".
std::string version_text(std::string_view version);

// How a viewer is named to the owner: user, viewer name and source as far as they are known.
std::string session_display_name(const state::SessionView& session);

// The sessions whose status is exactly "connected", in list order.
std::vector<const state::SessionView*> connected_sessions(
    const std::vector<state::SessionView>& sessions);
// The sessions whose status is exactly "pending", in list order.
std::vector<state::SessionView> pending_sessions(std::vector<state::SessionView> sessions);

// Title and body of the notification for a batch of received files; none for no files.
std::optional<std::pair<std::string, std::string>> arrival_notice_text(
    const std::vector<state::ArrivedFile>& files);

struct Size {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const Size&) const = default;
};
struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Point&) const = default;
};
struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

inline constexpr Size kCollapsedNotice{64, 30};
inline constexpr Size kNoticeCreated{320, 120};

// The notice window's logical size while `connected` (at least one) viewers are connected.
Size notice_size(std::size_t connected, bool collapsed, bool guard);

// Where a window of `outer` size (frame included) sits in the bottom-right corner of a work area;
// on an axis where it is larger than the work area it starts at the work area's origin.
Point place_bottom_right(const Rect& work_area, const Size& outer);

// The tray menu, in order; a separator has an empty id.
struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  bool separator = false;
};
std::vector<MenuItem> tray_menu(const std::string& base_text);

}  // namespace velmora::host::tray

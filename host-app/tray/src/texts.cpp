#include "host-app/tray/texts.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "host-app/texts/texts.hpp"

namespace velmora::host::tray {

namespace {

std::int32_t clamp32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::int32_t corner(std::int32_t origin, std::int32_t extent, std::int32_t outer) {
  std::int64_t at = std::int64_t{origin} + extent - outer;
  return at < origin ? origin : clamp32(at);
}

}  // namespace

std::string tray_tooltip_text(const state::UiStatus& status) {
  auto connected = connected_sessions(status.sessions).size();
  return texts::tray_tooltip(
      status.code ? std::string_view(status.code->display) : texts::kNoCodeYet, connected);
}

std::string tray_tooltip_text(const state::AgentState& state) {
  return tray_tooltip_text(state.status_snapshot());
}

std::string version_text(std::string_view version) {
  return texts::version_item(version);
}

std::string session_display_name(const state::SessionView& s) {
  if (s.user && s.viewer_name)
    return fmt::format("{} · {} ({})", *s.user, *s.viewer_name, s.source);
  if (s.viewer_name) return fmt::format("{} ({})", *s.viewer_name, s.source);
  if (s.user) return fmt::format("{} ({})", *s.user, s.source);
  return texts::web_browser_viewer(s.source);
}

std::vector<const state::SessionView*> connected_sessions(
    const std::vector<state::SessionView>& sessions) {
  std::vector<const state::SessionView*> out;
  for (const auto& s : sessions)
    if (s.status == state::SessionStatus::Connected) out.push_back(&s);
  return out;
}

std::vector<state::SessionView> pending_sessions(std::vector<state::SessionView> sessions) {
  std::erase_if(sessions, [](const state::SessionView& s) {
    return s.status != state::SessionStatus::Pending;
  });
  return sessions;
}

std::optional<std::pair<std::string, std::string>> arrival_notice_text(
    const std::vector<state::ArrivedFile>& files) {
  if (files.empty()) return std::nullopt;
  std::string title(texts::kFilesArrivedTitle);
  const auto& first = files.front();
  if (files.size() == 1) return std::pair{title, texts::one_file_arrived(first.name, first.folder)};
  bool one_folder = std::all_of(files.begin(), files.end(), [&](const state::ArrivedFile& f) {
    return f.folder == first.folder;
  });
  if (one_folder) return std::pair{title, texts::files_arrived(files.size(), first.folder)};
  return std::pair{title, texts::files_arrived_in_folders(files.size(), first.folder)};
}

Size notice_size(std::size_t connected, bool collapsed, bool guard) {
  if (collapsed) return kCollapsedNotice;
  std::uint64_t n = std::min<std::uint64_t>(connected, std::numeric_limits<std::int32_t>::max());
  std::uint64_t height = 58 * n + 62 + (n != 1 ? 48 : 0) + (guard ? 92 : 0);
  return {320, clamp32(static_cast<std::int64_t>(height))};
}

Point place_bottom_right(const Rect& area, const Size& outer) {
  return {corner(area.x, area.width, outer.width), corner(area.y, area.height, outer.height)};
}

std::vector<MenuItem> tray_menu(const std::string& base_text) {
  return {
      {"version", base_text, false, false},
      {"", "", false, true},
      {"open", std::string(texts::kTrayOpen), true, false},
      {"show-notice", std::string(texts::kTrayShowNotice), true, false},
      {"quit", std::string(texts::kTrayQuit), true, false},
  };
}

}  // namespace velmora::host::tray

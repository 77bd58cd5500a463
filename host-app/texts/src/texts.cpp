#include "host-app/texts/texts.hpp"

#include <fmt/format.h>

namespace velmora::host::texts {

std::string viewer_title(std::string_view display_name) {
  return fmt::format("Velmora · {}", display_name);
}

std::string tray_tooltip(std::string_view code, std::size_t connected) {
  return fmt::format("Velmora · 내 코드 {} · 연결 {}", code, connected);
}

std::string version_item(std::string_view version) {
  return fmt::format("Velmora {}", version);
}

std::string web_browser_viewer(std::string_view source) {
  return fmt::format("웹 브라우저 ({})", source);
}

std::string one_file_arrived(std::string_view name, std::string_view folder) {
  return fmt::format("{} 파일을 받았습니다. 저장 위치: {}", name, folder);
}

std::string files_arrived(std::size_t count, std::string_view folder) {
  return fmt::format("{}개 파일을 받았습니다. 저장 위치: {}", count, folder);
}

std::string files_arrived_in_folders(std::size_t count, std::string_view first_folder) {
  return fmt::format("{}개 파일을 받았습니다. 저장 위치: {} 외", count, first_folder);
}

std::string viewer_connected(std::string_view viewer) {
  return fmt::format("{} 이(가) 이 컴퓨터에 접속했습니다.", viewer);
}

std::string connect_request(std::string_view source) {
  return fmt::format("{} 에서 연결을 요청했습니다. Velmora 앱에서 수락하거나 거절하세요.", source);
}

std::string update_downloading_notice(std::string_view version) {
  return fmt::format(
      "새 버전 {}을(를) 내려받고 있습니다. 다 받으면 설치하고 Velmora가 다시 시작됩니다.", version);
}

std::string update_installing_notice(std::string_view version) {
  return fmt::format("새 버전 {}을(를) 설치합니다. 잠시 후 Velmora가 다시 시작됩니다.", version);
}

std::string update_downloading(std::string_view version) {
  return fmt::format("업데이트 내려받는 중… {}", version);
}

std::string update_downloading(std::string_view version, std::uint8_t percent) {
  return fmt::format("업데이트 내려받는 중… {} ({}%)", version, percent);
}

std::string update_waiting(std::string_view version) {
  return fmt::format("업데이트 {} 대기 중 (접속이 끝나면 설치)", version);
}

std::string update_installing(std::string_view version) {
  return fmt::format("업데이트 {} 설치 중… 곧 다시 시작합니다", version);
}

}  // namespace velmora::host::texts

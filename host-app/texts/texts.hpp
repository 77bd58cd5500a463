// Every text the host app shows a person: window titles, the tray, the notice window, the
// notifications, the viewer window's menu, the dialogs and their refusals, the update's progress.
// Fixed texts are constants; a text with values in it is a function of those values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::host::texts {

// The application's name: the main window's title, the tray icon's title, the notifications'
// sender.
inline constexpr std::string_view kAppName = "Velmora";

// Windows.
inline constexpr std::string_view kNoticeTitle = "원격 접속 중";
// "Velmora · {name}".
std::string viewer_title(std::string_view display_name);

// The tray: its tooltip, its menu and how a viewer is named.
// "Velmora · 내 코드 {code} · 연결 {connected}".
std::string tray_tooltip(std::string_view code, std::size_t connected);
inline constexpr std::string_view kNoCodeYet = "받는 중";
// "Velmora {version}".
std::string version_item(std::string_view version);
inline constexpr std::string_view kTrayOpen = "열기";
inline constexpr std::string_view kTrayShowNotice = "접속 현황 보기";
inline constexpr std::string_view kTrayQuit = "종료";
// "웹 브라우저 ({source})": a viewer known by neither user nor name.
std::string web_browser_viewer(std::string_view source);

// Notifications.
inline constexpr std::string_view kFilesArrivedTitle = "Velmora: 파일 도착";
std::string one_file_arrived(std::string_view name, std::string_view folder);
std::string files_arrived(std::size_t count, std::string_view folder);
// Files that went to more than one folder, named by the first.
std::string files_arrived_in_folders(std::size_t count, std::string_view first_folder);
inline constexpr std::string_view kViewerConnectedTitle = "Velmora: 원격 접속됨";
std::string viewer_connected(std::string_view viewer);
inline constexpr std::string_view kGuardTitle = "Velmora: 금융 화면 보호";
inline constexpr std::string_view kGuardBody =
    "원격 접속 중에 금융 화면이 열렸습니다. 모르는 사람이 시킨 접속이면 지금 끊으세요.";
inline constexpr std::string_view kConnectRequestTitle = "Velmora: 연결 요청";
std::string connect_request(std::string_view source);

// Self-update: its notifications and the tray's progress item.
inline constexpr std::string_view kUpdateTitle = "Velmora 업데이트";
std::string update_downloading_notice(std::string_view version);
std::string update_installing_notice(std::string_view version);
std::string update_downloading(std::string_view version);
std::string update_downloading(std::string_view version, std::uint8_t percent);
std::string update_waiting(std::string_view version);
std::string update_installing(std::string_view version);

// The folder and launch-file dialogs and their refusals.
inline constexpr std::string_view kFolderDialogTitle = "받은 파일을 저장할 폴더";
inline constexpr std::string_view kLaunchFileDialogTitle = "원격으로 실행할 프로그램 고르기";
inline constexpr std::string_view kLaunchFileFilterName = "프로그램·스크립트·바로가기";
inline constexpr std::string_view kFolderPathUnreadable = "이 폴더의 경로를 읽을 수 없습니다.";
inline constexpr std::string_view kFilePathUnreadable = "이 파일의 경로를 읽을 수 없습니다.";

// The viewer window's menu bar, in its order.
inline constexpr std::string_view kMenuSpecialKeys = "특수 키";
inline constexpr std::string_view kMenuTools = "도구";
inline constexpr std::string_view kMenuViewOnly = "보기 전용";
inline constexpr std::string_view kMenuMute = "소리 끄기";
inline constexpr std::string_view kMenuRecordStart = "녹화 시작";
inline constexpr std::string_view kMenuRecordStop = "녹화 중지";
inline constexpr std::string_view kMenuScreenshot = "스크린샷";
inline constexpr std::string_view kMenuFiles = "파일";
inline constexpr std::string_view kMenuFullscreen = "전체 화면";
inline constexpr std::string_view kMenuReconnect = "다시 연결";
inline constexpr std::string_view kMenuDisconnect = "연결 끊기";
inline constexpr std::string_view kMenuSettings = "설정";
inline constexpr std::string_view kMenuQuality = "화질";
inline constexpr std::string_view kMenuQualityLow = "낮음 (빠름)";
inline constexpr std::string_view kMenuQualityMedium = "보통";
inline constexpr std::string_view kMenuQualityHigh = "높음 (선명)";
inline constexpr std::string_view kMenuKeyboard = "키보드 입력";
inline constexpr std::string_view kMenuInputPhysical = "키 그대로";
inline constexpr std::string_view kMenuInputText = "글자로 (한글 등)";
inline constexpr std::string_view kMenuFollow = "원격 커서 따라 모니터 바꾸기";
inline constexpr std::string_view kMenuOther = "기타 기능";
inline constexpr std::string_view kMenuBarcode = "바코드 입력…";

}  // namespace velmora::host::texts

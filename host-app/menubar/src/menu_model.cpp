#include "host-app/menubar/menu_model.hpp"

#include <utility>

namespace velmora::host::menubar {
namespace {

MenuItem submenu(std::string text, bool enabled, std::vector<MenuItem> items) {
  return {ItemKind::Submenu, {}, std::move(text), enabled, false, std::move(items)};
}

MenuItem plain(std::string_view key, std::string text, bool enabled) {
  return {ItemKind::Plain, std::string(kItemPrefix) + std::string(key),
          std::move(text), enabled,
          false,           {}};
}

MenuItem check(std::string_view key, std::string text, bool enabled, bool checked) {
  return {ItemKind::Check, std::string(kItemPrefix) + std::string(key),
          std::move(text), enabled,
          checked,         {}};
}

MenuItem separator() {
  return {ItemKind::Separator, {}, {}, true, false, {}};
}

}  // namespace

std::vector<MenuItem> menu_table(const MenuState& s) {
  const bool c = s.connected;
  const bool ct = s.connected && s.input_tools;

  std::vector<MenuItem> specials;
  specials.reserve(s.specials.size());
  for (const Special& sp : s.specials)
    specials.push_back(plain("special:" + sp.id, sp.label, true));
  const bool specials_enabled = ct && !s.specials.empty();

  std::vector<MenuItem> tools = {
      check("view-only", "보기 전용", ct, s.view_only),
      check("mute", "소리 끄기", c, s.muted),
      plain("record", s.recording ? "녹화 중지" : "녹화 시작", c && s.record_enabled),
      plain("screenshot", "스크린샷", c),
      plain("files", "파일", c),
      plain("fullscreen", "전체 화면", true),
      separator(),
      plain("reconnect", "다시 연결", c),
      plain("disconnect", "연결 끊기", c),
  };

  std::vector<MenuItem> quality = {
      check("quality:low", "낮음 (빠름)", c, s.quality == "low"),
      check("quality:medium", "보통", c, s.quality == "medium"),
      check("quality:high", "높음 (선명)", c, s.quality == "high"),
  };
  std::vector<MenuItem> keyboard = {
      check("input:physical", "키 그대로", c, s.input_mode == "physical"),
      check("input:text", "글자로 (한글 등)", c, s.input_mode == "text"),
  };
  std::vector<MenuItem> settings = {
      submenu("화질", true, std::move(quality)),
      submenu("키보드 입력", true, std::move(keyboard)),
      check("follow", "원격 커서 따라 모니터 바꾸기", c, s.follow),
  };

  std::vector<MenuItem> other = {plain("barcode", "바코드 입력…", ct)};

  std::vector<MenuItem> bar;
  bar.reserve(4);
  bar.push_back(submenu("특수 키", specials_enabled, std::move(specials)));
  bar.push_back(submenu("도구", true, std::move(tools)));
  bar.push_back(submenu("설정", true, std::move(settings)));
  bar.push_back(submenu("기타 기능", ct, std::move(other)));
  return bar;
}

}  // namespace velmora::host::menubar

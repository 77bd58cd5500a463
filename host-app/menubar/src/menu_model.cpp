/*
 * Derives the whole menu tree from a MenuState, without touching widgets or keeping anything
 * between calls. Apart from the special keys, the same entries come out in the same order for
 * every state; the state decides only what is enabled, what is marked and how the record entry
 * reads.
 */
#include "host-app/menubar/menu_model.hpp"

#include <utility>

#include "host-app/texts/texts.hpp"

namespace velmora::host::menubar {
namespace {

MenuItem submenu(std::string_view text, bool enabled, std::vector<MenuItem> items) {
  return {ItemKind::Submenu, {}, std::string(text), enabled, false, std::move(items)};
}

// The prefix added here is the one forward_menu_event looks for: key "mute" becomes "vm:mute".
// Without it a click would never reach a page.
MenuItem plain(std::string_view key, std::string_view text, bool enabled) {
  return {ItemKind::Plain,
          std::string(kItemPrefix) + std::string(key),
          std::string(text),
          enabled,
          false,
          {}};
}

MenuItem check(std::string_view key, std::string_view text, bool enabled, bool checked) {
  return {ItemKind::Check,   std::string(kItemPrefix) + std::string(key),
          std::string(text), enabled,
          checked,           {}};
}

MenuItem separator() {
  return {ItemKind::Separator, {}, {}, true, false, {}};
}

}  // namespace

std::vector<MenuItem> menu_table(const MenuState& s) {
  const bool c = s.connected;
  // Sending input needs both flags: input_tools without a connection still gives false.
  const bool ct = s.connected && s.input_tools;

  std::vector<MenuItem> specials;
  specials.reserve(s.specials.size());
  // Ids are taken as they come, so duplicates and empty ones each get an entry. The entries are
  // always enabled; the submenu around them is what gets greyed out.
  for (const Special& sp : s.specials)
    specials.push_back(plain("special:" + sp.id, sp.label, true));
  const bool specials_enabled = ct && !s.specials.empty();

  // Marks do not depend on being enabled: a muted but disconnected state shows a greyed, checked
  // entry. Likewise the record text follows recording alone, even where record_enabled is false.
  std::vector<MenuItem> tools = {
      check("view-only", texts::kMenuViewOnly, ct, s.view_only),
      check("mute", texts::kMenuMute, c, s.muted),
      plain("record", s.recording ? texts::kMenuRecordStop : texts::kMenuRecordStart,
            c && s.record_enabled),
      plain("screenshot", texts::kMenuScreenshot, c),
      plain("files", texts::kMenuFiles, c),
      plain("fullscreen", texts::kMenuFullscreen, true),
      separator(),
      plain("reconnect", texts::kMenuReconnect, c),
      plain("disconnect", texts::kMenuDisconnect, c),
  };

  // The match is exact, so an unknown value such as "HIGH" leaves all three unmarked.
  std::vector<MenuItem> quality = {
      check("quality:low", texts::kMenuQualityLow, c, s.quality == "low"),
      check("quality:medium", texts::kMenuQualityMedium, c, s.quality == "medium"),
      check("quality:high", texts::kMenuQualityHigh, c, s.quality == "high"),
  };
  std::vector<MenuItem> keyboard = {
      check("input:physical", texts::kMenuInputPhysical, c, s.input_mode == "physical"),
      check("input:text", texts::kMenuInputText, c, s.input_mode == "text"),
  };
  // Both submenus stay enabled without a connection, so they can be opened to see their greyed
  // entries.
  std::vector<MenuItem> settings = {
      submenu(texts::kMenuQuality, true, std::move(quality)),
      submenu(texts::kMenuKeyboard, true, std::move(keyboard)),
      check("follow", texts::kMenuFollow, c, s.follow),
  };

  std::vector<MenuItem> other = {plain("barcode", texts::kMenuBarcode, ct)};

  std::vector<MenuItem> bar;
  bar.reserve(4);
  bar.push_back(submenu(texts::kMenuSpecialKeys, specials_enabled, std::move(specials)));
  bar.push_back(submenu(texts::kMenuTools, true, std::move(tools)));
  bar.push_back(submenu(texts::kMenuSettings, true, std::move(settings)));
  bar.push_back(submenu(texts::kMenuOther, ct, std::move(other)));
  return bar;
}

}  // namespace velmora::host::menubar

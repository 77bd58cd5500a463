// The page commands whose work lies in the save, pick and menu libraries, as entries of the
// command table: save commands run on the blocking pool, dialogs on the main thread, the menu
// rebuild in place.
#pragma once

#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "host-app/menubar/menu_store.hpp"
#include "host-app/save/save_state.hpp"
#include "host-app/shell/commands.hpp"
#include "host-app/shell/windows.hpp"

namespace velmora::host::shell {

// A library's answer (the JSON text of the result, or the error's text) as the page gets it.
Answer json_answer(const Result<std::string>& result);

struct HostCommandParts {
  std::shared_ptr<save::SaveState> saves;
  std::shared_ptr<menubar::MenuStore> menus;
  std::weak_ptr<Windows> windows;
  boost::asio::thread_pool* pool = nullptr;
};

// Sets save_begin, save_write, save_end, save_abort, pick_download_dir, pick_launch_file and
// viewer_menu_sync.
void add_host_commands(CommandTable& table, const HostCommandParts& parts);

// Hands a click on a viewer menu item to the focused viewer window's page.
void forward_menu_click(std::string_view id, const Windows& windows);

// Clears what a destroyed window leaves: its saves and folders, then its menu.
void forget_window(const HostCommandParts& parts, const std::string& label);

}  // namespace velmora::host::shell

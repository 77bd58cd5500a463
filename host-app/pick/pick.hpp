// The folder and file dialogs of the host's windows and the page commands that answer with
// what the owner chose there. The dialogs run on the GTK main thread; the commands are plain
// functions of the calling window's label and the dialog's answer.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

#include "base/error.hpp"
#include "host-app/save/save_state.hpp"

namespace velmora::host::pick {

// What a remote launch runs here: programs, shell scripts and desktop entries.
inline constexpr std::string_view kLaunchFilePatterns[] = {"*.sh", "*.desktop"};
inline constexpr std::string_view kLaunchFileTypes[] = {
    "application/x-executable", "application/x-pie-executable", "application/x-shellscript"};

// What a dialog answers: the chosen path as the file system spells it (bytes), none when the
// owner cancelled, or an error: "channel closed" when the dialog went away without answering.
using DialogAnswer = Result<std::optional<std::string>>;
using DialogDone = std::function<void(DialogAnswer)>;

// Shows the folder dialog, transient for `parent` (may be null), and calls `done` once on the
// main thread. Main thread only.
void show_folder_dialog(GtkWindow* parent, DialogDone done);
// Shows the file dialog for a program to run remotely, with its one filter. Main thread only.
void show_launch_file_dialog(GtkWindow* parent, DialogDone done);

// The chosen path as text: it must be UTF-8, else the error `unreadable`.
Result<std::optional<std::string>> path_text(DialogAnswer answer, std::string_view unreadable);

// `pick_download_dir`: the window must pass the viewer-window guard (check it before showing
// the dialog too); a chosen folder is remembered for the window. Answers the JSON text of the
// path, or null when cancelled. It takes the saves' lock, which a long chunk write may hold:
// call it from the command's task rather than from the dialog's callback on the main thread.
Result<std::string> pick_download_dir(save::SaveState& state, std::string_view label,
                                      DialogAnswer answer);
// `pick_launch_file`: the main window only. Answers the JSON text of the path, or null.
Result<std::string> pick_launch_file(std::string_view label, DialogAnswer answer);

}  // namespace velmora::host::pick

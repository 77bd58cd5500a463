/*
 * Shows the native choosers and turns what comes back into page replies. The dialog side ties a
 * callback to a GtkFileChooserNative through an object stored as the dialog's data, so a response,
 * the loss of the parent window or the end of the dialog leads to one answer. The command side
 * starts from that answer alone: it checks the window's label, requires UTF-8 and encodes the path
 * as JSON text. The two sides meet only in the value handed to the callback, so the commands need
 * no GTK.
 */
#include "host-app/pick/pick.hpp"

#include <utility>

#include "base/utf8.hpp"
#include "host-app/save/commands.hpp"
#include "host-app/texts/texts.hpp"
#include "protocol/json.hpp"

namespace velmora::host::pick {
namespace {

// One open dialog: answers `done` exactly once, on the owner's response, when the calling window
// goes away first, or with "channel closed" when the dialog is finalized unanswered.
class Pending {
 public:
  Pending(GtkFileChooserNative* native, GtkWindow* parent, DialogDone done)
      : native_(native), parent_(parent), done_(std::move(done)) {
    if (parent_) {
      // The window is watched, not referenced: should it be finalized, GLib sets parent_ to null
      // and detach_parent() has nothing left to touch.
      g_object_add_weak_pointer(G_OBJECT(parent_), reinterpret_cast<gpointer*>(&parent_));
      destroy_handler_ =
          g_signal_connect(parent_, "destroy", G_CALLBACK(&Pending::on_parent_gone), this);
    }
    g_signal_connect(native_, "response", G_CALLBACK(&Pending::on_response), this);
  }
  // Runs when the dialog releases its data. After finish() both parent_ and done_ are empty, so
  // nothing is answered twice.
  ~Pending() {
    detach_parent();
    if (done_) std::exchange(done_, nullptr)(fail("channel closed"));
  }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

 private:
  static void on_response(GtkNativeDialog* dialog, gint response, gpointer self) {
    // Starts as a cancel, so a response other than ACCEPT answers an empty optional and not an
    // error.
    DialogAnswer answer = std::optional<std::string>();
    if (response == GTK_RESPONSE_ACCEPT) {
      g_autofree gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
      if (file) {
        answer = std::optional<std::string>(file);
      } else {
        answer = fail("the chosen item has no local path");
      }
    }
    static_cast<Pending*>(self)->finish(std::move(answer));
  }

  static void on_parent_gone(GtkWidget*, gpointer self) {
    // Held across the answer, which drops the dialog's own reference and frees `self`.
    g_autoptr(GtkFileChooserNative) native =
        GTK_FILE_CHOOSER_NATIVE(g_object_ref(static_cast<Pending*>(self)->native_));
    static_cast<Pending*>(self)->finish(fail("channel closed"));
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(native));
  }

  // Both registrations hold addresses inside this object, so they must be gone before it is freed,
  // or a later close of the window would reach freed memory.
  void detach_parent() {
    if (!parent_) return;
    g_signal_handler_disconnect(parent_, destroy_handler_);
    g_object_remove_weak_pointer(G_OBJECT(parent_), reinterpret_cast<gpointer*>(&parent_));
    parent_ = nullptr;
  }

  // Answers once and drops the dialog's reference, which frees this object.
  void finish(DialogAnswer answer) {
    if (!done_) return;
    detach_parent();
    DialogDone done = std::exchange(done_, nullptr);
    // Takes over the reference made in show() and releases it on return. That can delete this
    // object, so the callback sits in a local and no member is used after it.
    g_autoptr(GtkFileChooserNative) native = native_;
    done(std::move(answer));
  }

  GtkFileChooserNative* native_;
  GtkWindow* parent_;
  gulong destroy_handler_ = 0;
  DialogDone done_;
};

void show(GtkWindow* parent, GtkFileChooserAction action, std::string_view title,
          GtkFileFilter* filter, DialogDone done) {
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(std::string(title).c_str(), parent, action, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), parent != nullptr);
  if (filter) gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(native), filter);
  auto* pending = new Pending(native, parent, std::move(done));
  // From here the dialog owns `pending` and deletes it on finalization.
  g_object_set_data_full(G_OBJECT(native), "velmora-pick", pending,
                         [](gpointer p) { delete static_cast<Pending*>(p); });
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

// The path a/b becomes "a/b" with its quotes, and no path becomes the bare word null.
Result<std::string> path_answer(const std::optional<std::string>& path) {
  return path ? protocol::json::to_string(*path) : std::string("null");
}

}  // namespace

void show_folder_dialog(GtkWindow* parent, DialogDone done) {
  show(parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, texts::kFolderDialogTitle, nullptr,
       std::move(done));
}

void show_launch_file_dialog(GtkWindow* parent, DialogDone done) {
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, std::string(texts::kLaunchFileFilterName).c_str());
  for (std::string_view pattern : kLaunchFilePatterns)
    gtk_file_filter_add_pattern(filter, std::string(pattern).c_str());
  for (std::string_view type : kLaunchFileTypes)
    gtk_file_filter_add_mime_type(filter, std::string(type).c_str());
  show(parent, GTK_FILE_CHOOSER_ACTION_OPEN, texts::kLaunchFileDialogTitle, filter,
       std::move(done));
}

Result<std::optional<std::string>> path_text(DialogAnswer answer, std::string_view unreadable) {
  // Errors and cancels pass through unchanged; only a real path is tested for UTF-8.
  if (!answer || !*answer) return answer;
  if (!valid_utf8(**answer)) return fail(std::string(unreadable));
  return answer;
}

Result<std::string> pick_download_dir(save::SaveState& state, std::string_view label,
                                      DialogAnswer answer) {
  auto window = save::check_viewer_window(label);
  if (!window) return window;
  auto path = path_text(std::move(answer), texts::kFolderPathUnreadable);
  if (!path) return std::unexpected(std::move(path.error()));
  // The remembered text is the same one the page receives, so the page can name this folder when
  // it begins a save.
  if (*path) state.remember_download_dir(*window, **path);
  return path_answer(*path);
}

Result<std::string> pick_launch_file(std::string_view label, DialogAnswer answer) {
  // The guard comes first, so a wrong window gets its error even for a cancelled dialog.
  if (auto main = save::check_main_window(label); !main)
    return std::unexpected(std::move(main.error()));
  auto path = path_text(std::move(answer), texts::kFilePathUnreadable);
  if (!path) return std::unexpected(std::move(path.error()));
  return path_answer(*path);
}

}  // namespace velmora::host::pick

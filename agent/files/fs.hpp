// The blocking file-system work behind the viewer's requests: listing, drives, metadata, folder
// creation, renames that never replace, removal by descriptor, showing a path in the desktop's
// file manager, free names and modification times. Callers run these on the blocking pool.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/files/path.hpp"
#include "protocol/file_msg.hpp"
#include "runtime/runtime.hpp"

namespace velmora::files {

std::uint64_t mtime_secs(const struct stat& st);

// The entries of a real folder in the enumeration's order; names that are not UTF-8 or that
// check_name refuses are left out.
FileResult<std::vector<protocol::Entry>> list_dir(const ResolvedPath& folder, bool show_hidden);

// ["/"] without a root, [root] with one.
std::vector<std::string> list_drives(const std::optional<std::string>& root);

// The path's own metadata (a link is not followed).
FileResult<struct stat> stat_path(const ResolvedPath& p);

// Metadata of `name` in the parent folder, not following it.
FileResult<struct stat> stat_in(const Parent& parent);

// Moves `from` to `to`; "exists" when the target exists, never replacing it.
FileResult<void> rename_noreplace(const Parent& from, const Parent& to);

// Removes a file entry (a link itself, never its target) or a real folder with all it holds,
// walking by descriptor, never following a link and never leaving the folder's file system.
FileResult<void> remove_entry(const Parent& p);

// Shows a folder in the desktop's file manager; a program it starts is reaped on the executor.
using FolderOpener = std::function<Status(runtime::Executor ex, const std::string& folder)>;
// Starts `program` (xdg-open by default) with the folder as its one argument, without waiting
// for it to end.
FolderOpener program_folder_opener(std::string program = "xdg-open");

FileResult<ResolvedPath> resolve_reveal_path(const std::optional<std::string>& root,
                                             std::string_view path);
// A folder is opened; anything else reveals the folder that holds it. A file is never opened.
Status reveal_in_file_manager(const ResolvedPath& p, const FolderOpener& open,
                              runtime::Executor ex);

// "{stem} ({n}){ext}" for the first n in 1..9999 free in the folder, or none.
std::optional<std::string> free_name(int dir, const std::string& name);

// The largest modification time kept (the limit of a Windows file time).
inline constexpr std::uint64_t kMaxMtime = 910692730085;
// Sets the modification time of an open file, leaving its access time.
FileResult<void> set_mtime(int fd, std::uint64_t mtime);

// Renames `from` to `to` inside one folder; without `replace` an existing target stays and the
// answer is "exists" with `exists_message`.
FileResult<void> rename_in(int dir, const std::string& from, const std::string& to, bool replace,
                           std::string_view exists_message);

}  // namespace velmora::files

// Path safety: the text rules for names and paths a viewer sends, the file root, and access to
// the file system through descriptors so that nothing below the root ever follows a link.
//
// Paths are checked with both '/' and '\' counted as separators, then every '\' becomes '/'.
// Only a leading '/' is absolute. With a root set, every operation goes through a descriptor of
// the path's parent opened beneath the root (openat2 RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS |
// RESOLVE_NO_MAGICLINKS) and an *at() call on the last name without following it. procfs and
// sysfs are never served.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/files/transfer.hpp"

namespace velmora::files {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();
  Fd dup() const;

 private:
  int fd_ = -1;
};

// The refusal message of each rule, or none.
std::optional<std::string> check_name(std::string_view name);
std::optional<std::string> check_path_text(std::string_view path);

// HOME when set (and valid UTF-8), else USERPROFILE, else "/".
std::string default_file_root();

// A path that passed the rules.
struct ResolvedPath {
  std::string text;                     // the viewer's path with '/' separators
  std::optional<std::string> root;      // the root it lies under, as given
  std::vector<std::string> below;       // components after the root (with a root)
  std::vector<std::string> components;  // all components (without a root)
  // The last name, or none for the root itself and "/".
  std::optional<std::string> last() const;
  bool is_root() const { return root && below.empty(); }
  // The path of the parent folder as text, or none.
  std::optional<std::string> parent_text() const;
  // The same folder with `name` as its last component.
  ResolvedPath sibling(const std::string& name) const;
};

std::expected<ResolvedPath, std::string> resolve_path(const std::optional<std::string>& root,
                                                      std::string_view path, bool check_links);

// The folder holding the path's last name, and that name.
struct Parent {
  Fd dir;
  std::string name;
};

// Opens the parent folder of `p` (O_PATH); a path without a last name has no parent ("no
// name"). Errors: "not_found" (ENOENT, ENOTDIR), "path_rejected" for a link on the way or a
// system file system, else "io".
FileResult<Parent> open_parent(const ResolvedPath& p);
// Opens `p` itself with `flags` (O_NOFOLLOW is implied): beneath the root when one is set.
FileResult<Fd> open_path(const ResolvedPath& p, int flags);
// Opens `name` in `dir` without following it, refusing procfs and sysfs.
FileResult<Fd> open_in(const Parent& parent, int flags, unsigned mode = 0);

// "path_rejected" when the descriptor lies on procfs or sysfs.
std::optional<FileError> refuse_system_fs(int fd);

inline constexpr std::string_view kLinkRefused = "symbolic links are not followed";

}  // namespace velmora::files

/*
 * Does the file system work behind the requests: listing, stat, renaming, recursive deletion,
 * showing a folder, finding free names and setting times. Most operations take an open parent
 * folder and a single name, so a path is not walked again between a check and the action on it.
 * Links are examined and removed as links and are not followed. System errors are saved before any
 * cleanup call and returned as a FileError, whose code callers test.
 */
#include "agent/files/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/utf8.hpp"
#include "runtime/process.hpp"

namespace velmora::files {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Removes everything in the open folder `dir` (on device `dev`).
int clear_folder(int dir, dev_t dev) {
  // closedir closes its descriptor, so the stream gets a duplicate and the caller keeps `dir`. A
  // duplicate shares the read position, so `dir` must not have been read before. Returns 0 or the
  // errno of the first failure; what was deleted until then stays deleted.
  int fd = ::dup(dir);
  if (fd < 0) return errno;
  std::unique_ptr<DIR, DirCloser> d(::fdopendir(fd));
  if (!d) {
    int err = errno;
    ::close(fd);
    return err;
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  if (errno) return errno;
  for (const auto& name : names) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that someone else removed meanwhile is already in the wanted state.
      if (errno == ENOENT) continue;
      return errno;
    }
    if (S_ISDIR(st.st_mode)) {
      if (st.st_dev != dev) return EXDEV;  // a mount point: not ours to empty
      // O_NOFOLLOW makes this fail if a link has replaced the folder since the stat, so the
      // deletion cannot be led elsewhere.
      int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return errno;
      Fd owned(sub);
      if (int err = clear_folder(sub, dev)) return err;
      if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return errno;
    } else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      return errno;
    }
  }
  return 0;
}

}  // namespace

// A time before 1970 is negative and would turn into a huge unsigned number, so it is reported as
// 0.
std::uint64_t mtime_secs(const struct stat& st) {
  return st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

// Returns the entries in the order the folder gives them, unsorted. An entry that cannot be
// examined, perhaps because it has just been deleted, is left out and does not fail the listing.
FileResult<std::vector<protocol::Entry>> list_dir(const ResolvedPath& folder, bool show_hidden) {
  auto fd = open_path(folder, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  int dirfd = fd->get();
  int enum_fd = ::dup(dirfd);
  if (enum_fd < 0) return std::unexpected(io_error(errno));
  std::unique_ptr<DIR, DirCloser> d(::fdopendir(enum_fd));
  if (!d) {
    int err = errno;
    ::close(enum_fd);
    return std::unexpected(io_error(err));
  }
  std::vector<protocol::Entry> out;
  // readdir returns null both at the end and on an error, and only errno tells them apart. It must
  // therefore be 0 before each call, which is why the loop clears it again.
  errno = 0;
  while (dirent* e = ::readdir(d.get())) {
    std::string name(e->d_name);
    errno = 0;
    if (name == "." || name == "..") continue;
    // Names are bytes here: one that is not UTF-8 could only be shown as a different name.
    if (!valid_utf8(name) || check_name(name)) continue;
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      errno = 0;
      continue;
    }
    bool hidden = name.front() == '.';
    if (hidden && !show_hidden) continue;
    // Whatever is neither a link nor a folder counts as a file, including FIFOs, sockets and
    // devices.
    protocol::EntryKind kind = S_ISLNK(st.st_mode)   ? protocol::EntryKind::Symlink
                               : S_ISDIR(st.st_mode) ? protocol::EntryKind::Dir
                                                     : protocol::EntryKind::File;
    out.push_back(
        {std::move(name), kind, static_cast<std::uint64_t>(st.st_size), mtime_secs(st), hidden});
    errno = 0;
  }
  if (errno) return std::unexpected(io_error(errno));
  return out;
}

std::vector<std::string> list_drives(const std::optional<std::string>& root) {
  if (root) return {*root};
  return {"/"};
}

FileResult<struct stat> stat_in(const Parent& parent) {
  struct stat st;
  if (::fstatat(parent.dir.get(), parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    int err = errno;
    // ENOTDIR means that the parent is not a folder, so the entry cannot exist either. The errno
    // is kept in the error for callers that test it.
    if (err == ENOENT || err == ENOTDIR)
      return std::unexpected(FileError{"not_found", std::strerror(err), err});
    return std::unexpected(io_error(err));
  }
  return st;
}

FileResult<struct stat> stat_path(const ResolvedPath& p) {
  if (!p.last()) {
    // Without a last name there is no parent to look in, so the path itself is opened. O_PATH is
    // enough for fstat and needs no read permission.
    auto fd = open_path(p, O_PATH);
    if (!fd) return std::unexpected(fd.error());
    struct stat st;
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(io_error(errno));
    return st;
  }
  auto parent = open_parent(p);
  if (!parent) return std::unexpected(parent.error());
  return stat_in(*parent);
}

// Moves an entry without ever replacing an existing one; the kernel tests and renames in one step,
// so no other process can slip in between.
FileResult<void> rename_noreplace(const Parent& from, const Parent& to) {
  if (::renameat2(from.dir.get(), from.name.c_str(), to.dir.get(), to.name.c_str(),
                  RENAME_NOREPLACE) == 0)
    return {};
  int err = errno;
  if (err == EEXIST) return file_fail("exists", "target already exists");
  if (err != EINVAL && err != ENOSYS) return std::unexpected(io_error(err));
  // A file system without RENAME_NOREPLACE: a hard link fails on an existing name.
  if (::linkat(from.dir.get(), from.name.c_str(), to.dir.get(), to.name.c_str(), 0) != 0) {
    err = errno;
    if (err == EEXIST) return file_fail("exists", "target already exists");
    return std::unexpected(io_error(err));
  }
  // For a moment the file has both names. If the old one cannot be removed, the new one is
  // withdrawn so that a failed move leaves the file where it was.
  if (::unlinkat(from.dir.get(), from.name.c_str(), 0) != 0) {
    err = errno;
    ::unlinkat(to.dir.get(), to.name.c_str(), 0);
    return std::unexpected(io_error(err));
  }
  return {};
}

FileResult<void> remove_entry(const Parent& p) {
  auto st = stat_in(p);
  if (!st) return std::unexpected(st.error());
  if (!S_ISDIR(st->st_mode)) {
    if (::unlinkat(p.dir.get(), p.name.c_str(), 0) != 0) return std::unexpected(io_error(errno));
    return {};
  }
  // O_NOFOLLOW guards against a link that takes the folder's place after the stat. The device is
  // then read from the opened folder, and clear_folder uses it to stop at mount points.
  int fd = ::openat(p.dir.get(), p.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error(errno));
  Fd dir(fd);
  struct stat self;
  if (::fstat(dir.get(), &self) != 0) return std::unexpected(io_error(errno));
  if (int err = clear_folder(dir.get(), self.st_dev)) return std::unexpected(io_error(err));
  if (::unlinkat(p.dir.get(), p.name.c_str(), AT_REMOVEDIR) != 0)
    return std::unexpected(io_error(errno));
  return {};
}

FolderOpener program_folder_opener(std::string program) {
  return [program = std::move(program)](runtime::Executor ex, const std::string& folder) {
    return runtime::start_program(std::move(ex), program, {folder});
  };
}

FileResult<ResolvedPath> resolve_reveal_path(const std::optional<std::string>& root,
                                             std::string_view path) {
  auto p = resolve_path(root, path, true);
  if (!p) return std::unexpected(path_rejected_error(p.error()));
  if (path.find('"') != std::string_view::npos)
    return std::unexpected(path_rejected_error("path contains a quote"));
  auto st = stat_path(*p);
  if (!st) {
    // Only a missing entry gets the plain "does not exist" answer; other errors keep their own
    // code and message.
    if (st.error().sys == ENOENT) return std::unexpected(not_found_error("does not exist"));
    return std::unexpected(st.error());
  }
  if (S_ISLNK(st->st_mode))
    return std::unexpected(path_rejected_error("only folders and files can be shown"));
  return *p;
}

// Opens a folder itself and, for anything else, the folder that contains it: for /srv/a/b.txt that
// is /srv/a. A path without a parent is opened as it stands.
Status reveal_in_file_manager(const ResolvedPath& p, const FolderOpener& open,
                              runtime::Executor ex) {
  auto st = stat_path(p);
  bool folder = st && S_ISDIR(st->st_mode);
  if (folder) return open(std::move(ex), p.text);
  auto parent = p.parent_text();
  return open(std::move(ex), parent ? *parent : p.text);
}

// Tries " (1)" to " (9999)" before the extension: "report.pdf" gives "report (1).pdf" and
// "a.tar.gz" gives "a.tar (1).gz". The name is free only at the moment of the test, so the later
// rename must still refuse to replace.
std::optional<std::string> free_name(int dir, const std::string& name) {
  constexpr std::size_t kMaxNameBytes = 255;
  std::size_t dot = name.rfind('.');
  std::string stem = name, ext;
  // A dot at the start marks a hidden file and not an extension, so ".profile" becomes ".profile
  // (1)".
  if (dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  // The stem, then the extension, give way so the candidate fits in a file name; a cut never
  // splits a UTF-8 sequence.
  auto cut = [](std::string& s, std::size_t max) {
    if (s.size() <= max) return;
    std::size_t end = max;
    // s[end] is the first byte to be dropped. If it continues a character, the cut moves back to
    // that character's first byte: six bytes "abcdé" cut to 5 become "abcd".
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80)
      --end;
    s.resize(end);
  };
  for (int n = 1; n <= 9999; ++n) {
    const std::string mark = " (" + std::to_string(n) + ")";
    std::string e = ext;
    // The mark is at most 7 bytes long, so neither subtraction can go below zero. With " (1)" and
    // ".pdf" the stem may keep 255 - 4 - 4 = 247 bytes.
    cut(e, kMaxNameBytes - mark.size());
    std::string s = stem;
    cut(s, kMaxNameBytes - mark.size() - e.size());
    std::string candidate = s + mark + e;
    struct stat st;
    // Links are not followed, so a link whose target is missing still counts as a taken name.
    if (::fstatat(dir, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return candidate;
  }
  return std::nullopt;
}

FileResult<void> set_mtime(int fd, std::uint64_t mtime) {
  if (mtime > kMaxMtime) return file_fail("io", "modification time is out of range");
  struct timespec times[2];
  // UTIME_OMIT leaves the access time as it is; only the modification time is set.
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(mtime);
  times[1].tv_nsec = 0;
  if (::futimens(fd, times) != 0) return std::unexpected(io_error(errno));
  return {};
}

// Both names lie in `dir`. With `replace` set, an existing file gives way in one step, so the name
// leads to either the old or the new file at each moment.
FileResult<void> rename_in(int dir, const std::string& from, const std::string& to, bool replace,
                           std::string_view exists_message) {
  if (replace) {
    if (::renameat(dir, from.c_str(), dir, to.c_str()) != 0)
      return std::unexpected(io_error(errno));
    return {};
  }
  // A Parent closes its descriptor when it is destroyed, so each gets a duplicate and the caller's
  // `dir` stays open.
  Parent a{Fd(::fcntl(dir, F_DUPFD_CLOEXEC, 0)), from};
  Parent b{Fd(::fcntl(dir, F_DUPFD_CLOEXEC, 0)), to};
  auto r = rename_noreplace(a, b);
  // Only the text changes here; the code stays "exists", so callers can still test for it.
  if (!r && r.error().code == "exists") return file_fail("exists", std::string(exists_message));
  return r;
}

}  // namespace velmora::files

#include "agent/files/path.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/utf8.hpp"
#include "platform/os.hpp"

namespace velmora::files {

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Fd Fd::dup() const {
  return Fd(fd_ >= 0 ? ::fcntl(fd_, F_DUPFD_CLOEXEC, 0) : -1);
}

namespace {

bool is_control(char32_t c) {
  return c <= 31 || (c >= 127 && c <= 159);
}

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

// The components of a '/'-separated text, without empty and "." pieces.
std::vector<std::string> components_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t j = text.find('/', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view piece = text.substr(i, j - i);
    if (!piece.empty() && piece != ".") out.emplace_back(piece);
    i = j + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

bool is_link(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

int openat2_beneath(int dirfd, const std::string& rel, int flags) {
  return platform::open_beneath(dirfd, rel.c_str(), flags);
}

FileError open_error(int err) {
  if (err == ELOOP || err == EXDEV) return path_rejected_error(std::string(kLinkRefused));
  if (err == ENOENT || err == ENOTDIR) return {"not_found", std::strerror(err), err};
  return io_error(err);
}

FileResult<Fd> open_root(const ResolvedPath& p) {
  // The root's own path may hold links; everything below it may not.
  int fd = ::open(p.root->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(path_rejected_error("file root is missing"));
  return Fd(fd);
}

}  // namespace

std::optional<std::string> check_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..")
    return "name is not allowed";
  for (std::size_t i = 0; i < name.size();) {
    auto s = decode_utf8(name, i);
    if (is_control(s.value) || s.value == '/' || s.value == '\\')
      return "name contains a separator or control character";
    i += s.size;
  }
  return std::nullopt;
}

std::optional<std::string> check_path_text(std::string_view path) {
  if (path.empty() || path.size() > 4096) return "path length is out of range";
  for (std::size_t i = 0; i < path.size();) {
    auto s = decode_utf8(path, i);
    if (is_control(s.value)) return "path contains a control character";
    i += s.size;
  }
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || is_separator(path[i])) {
      if (path.substr(start, i - start) == "..") return "parent references are not allowed";
      start = i + 1;
    }
  }
  if (path[0] != '/') return "path must be absolute";
  return std::nullopt;
}

std::string default_file_root() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* v = std::getenv(name);
    if (!v) continue;
    if (valid_utf8(v)) return std::string(v);
  }
  return "/";
}

std::optional<std::string> ResolvedPath::last() const {
  if (root) return below.empty() ? std::nullopt : std::optional(below.back());
  return components.empty() ? std::nullopt : std::optional(components.back());
}

std::optional<std::string> ResolvedPath::parent_text() const {
  const auto& parts = root ? below : components;
  if (parts.empty()) return std::nullopt;
  std::string base = root ? *root : std::string();
  std::string rest = join(parts, parts.size() - 1);
  if (root) return rest.empty() ? base : base + "/" + rest;
  return "/" + rest;
}

ResolvedPath ResolvedPath::sibling(const std::string& name) const {
  ResolvedPath p = *this;
  auto& parts = root ? p.below : p.components;
  if (!parts.empty()) parts.back() = name;
  p.text = *parent_text();
  if (p.text.back() != '/') p.text += '/';
  p.text += name;
  return p;
}

std::expected<ResolvedPath, std::string> resolve_path(const std::optional<std::string>& root,
                                                      std::string_view path, bool check_links) {
  if (auto refusal = check_path_text(path)) return std::unexpected(*refusal);
  ResolvedPath out;
  out.text = std::string(path);
  for (char& c : out.text)
    if (c == '\\') c = '/';
  auto parts = components_of(out.text);
  if (!root) {
    if (check_links && is_link(out.text)) return std::unexpected(std::string(kLinkRefused));
    out.components = std::move(parts);
    return out;
  }
  char real[PATH_MAX];
  if (!::realpath(root->c_str(), real)) return std::unexpected(std::string("file root is missing"));
  std::string canonical(real);
  std::optional<std::size_t> base_len;
  for (const std::string& base : {*root, canonical}) {
    auto base_parts = components_of(base);
    if (base_parts.size() > parts.size()) continue;
    if (std::equal(base_parts.begin(), base_parts.end(), parts.begin())) {
      base_len = base_parts.size();
      break;
    }
  }
  if (!base_len) return std::unexpected(std::string("path is outside the file root"));
  out.root = canonical;
  out.below.assign(parts.begin() + static_cast<std::ptrdiff_t>(*base_len), parts.end());
  // Advisory walk for a clear refusal; the descriptor walk enforces it.
  std::string walk = canonical == "/" ? "" : canonical;
  for (const auto& c : out.below) {
    walk += "/" + c;
    if (is_link(walk)) return std::unexpected(std::string(kLinkRefused));
  }
  if (check_links && is_link(out.text)) return std::unexpected(std::string(kLinkRefused));
  return out;
}

std::optional<FileError> refuse_system_fs(int fd) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return io_error(errno);
  if (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC)
    return path_rejected_error("system folders are not served");
  return std::nullopt;
}

FileResult<Parent> open_parent(const ResolvedPath& p) {
  auto name = p.last();
  if (!name) return std::unexpected(path_rejected_error("no name"));
  int fd;
  if (p.root) {
    auto root = open_root(p);
    if (!root) return std::unexpected(root.error());
    fd = openat2_beneath(root->get(), join(p.below, p.below.size() - 1), O_PATH | O_DIRECTORY);
  } else {
    std::string parent = "/" + join(p.components, p.components.size() - 1);
    fd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) return std::unexpected(open_error(errno));
  Fd dir(fd);
  if (auto refused = refuse_system_fs(dir.get())) return std::unexpected(*refused);
  return Parent{std::move(dir), *name};
}

FileResult<Fd> open_path(const ResolvedPath& p, int flags) {
  int fd;
  if (p.root) {
    auto root = open_root(p);
    if (!root) return std::unexpected(root.error());
    fd = openat2_beneath(root->get(), join(p.below, p.below.size()), flags);
  } else {
    fd = ::open(p.text.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return std::unexpected(open_error(errno));
  Fd out(fd);
  if (auto refused = refuse_system_fs(out.get())) return std::unexpected(*refused);
  return out;
}

FileResult<Fd> open_in(const Parent& parent, int flags, unsigned mode) {
  int fd = ::openat(parent.dir.get(), parent.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(open_error(errno));
  Fd out(fd);
  if (auto refused = refuse_system_fs(out.get())) return std::unexpected(*refused);
  return out;
}

}  // namespace velmora::files

#include "host-app/save/save_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "host-app/save/names.hpp"
#include "platform/os.hpp"

namespace velmora::host::save {
namespace {

// Creations tried before a save gives up on names that others keep taking.
constexpr int kMaxCreations = 100;

// A file-system failure as the page sees it: the system's text and the error number.
Error system_error(int err) {
  return Error(fmt::format("{} (os error {})", platform::os_error(err).what(), err));
}

std::string join(std::string_view dir, std::string_view name) {
  return (std::filesystem::path(dir) / std::filesystem::path(name)).string();
}

bool taken(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

struct Created {
  std::string name;
  std::string path;
  platform::Fd file;
};

// Takes the first candidate with no entry of its name (a link counts, broken or not) and
// creates it exclusively; when another program takes it first, scans again from the start.
Result<Created> create_free(std::string_view dir, std::string_view name) {
  for (int attempt = 0; attempt < kMaxCreations; ++attempt) {
    std::string candidate;
    std::string path;
    for (std::uint64_t n = 0;; ++n) {
      candidate = candidate_name(name, n);
      path = join(dir, candidate);
      if (!taken(path)) break;
    }
    platform::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.get() >= 0) return Created{std::move(candidate), std::move(path), std::move(fd)};
    if (errno != EEXIST) return std::unexpected(system_error(errno));
  }
  return fail("no free name");
}

}  // namespace

SaveState::~SaveState() = default;

Result<SaveStarted> SaveState::begin_save(std::string_view label, std::string_view dir,
                                          std::string_view name) {
  std::lock_guard lock(mu_);
  auto dirs = picked_dirs_.find(label);
  const std::string* folder = nullptr;
  if (dirs != picked_dirs_.end()) {
    for (const std::string& d : dirs->second) {
      if (same_folder(d, dir)) folder = &d;
    }
  }
  if (!folder) return fail("folder was not chosen in this window");
  if (saves_.size() >= kMaxOpenSaves)
    return fail("too many open saves (at most {})", kMaxOpenSaves);

  // The file goes into the folder as it was picked: the page's spelling of it may use
  // separators that name another path here.
  auto created = create_free(*folder, safe_file_name(name));
  if (!created) return std::unexpected(std::move(created.error()));
  std::uint64_t id = ++last_id_;
  saves_.emplace(id, Entry{std::string(label), std::move(created->path), std::move(created->file)});
  return SaveStarted{id, std::move(created->name)};
}

Status SaveState::write_save(std::string_view label, std::uint64_t id,
                             std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mu_);
  auto it = saves_.find(id);
  if (it == saves_.end() || it->second.label != label) return fail("unknown save");
  while (!bytes.empty()) {
    ssize_t n = ::write(it->second.file.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error(errno));
    }
    if (n == 0) return fail("failed to write whole buffer");
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Status SaveState::finish_save(std::string_view label, std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = saves_.find(id);
  if (it == saves_.end() || it->second.label != label) return fail("unknown save");
  saves_.erase(it);
  return {};
}

void SaveState::drop_locked(std::map<std::uint64_t, Entry>::iterator it) {
  std::string path = std::move(it->second.path);
  saves_.erase(it);  // closes the file before it is deleted
  ::unlink(path.c_str());
}

void SaveState::abort_save(std::string_view label, std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = saves_.find(id);
  if (it != saves_.end() && it->second.label == label) drop_locked(it);
}

void SaveState::remember_download_dir(std::string_view label, std::string_view folder) {
  std::lock_guard lock(mu_);
  auto& dirs = picked_dirs_[std::string(label)];
  for (const std::string& d : dirs) {
    if (same_folder(d, folder)) return;
  }
  dirs.emplace_back(folder);
}

void SaveState::forget_window_saves(std::string_view label) {
  std::lock_guard lock(mu_);
  if (auto dirs = picked_dirs_.find(label); dirs != picked_dirs_.end()) picked_dirs_.erase(dirs);
  for (auto it = saves_.begin(); it != saves_.end();) {
    auto next = std::next(it);
    if (it->second.label == label) drop_locked(it);
    it = next;
  }
}

std::size_t SaveState::open_saves() const {
  std::lock_guard lock(mu_);
  return saves_.size();
}

}  // namespace velmora::host::save

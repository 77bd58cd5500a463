// The saves of files received in the host's windows: the folders picked in each window and the
// files being written, all behind one lock that every operation holds for its whole run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/os.hpp"

namespace velmora::host::save {

// How many saves may be open at once in the process; each holds a file descriptor.
inline constexpr std::size_t kMaxOpenSaves = 64;

// The answer to a started save: its id and the name the file was created under.
struct SaveStarted {
  std::uint64_t id = 0;
  std::string name;
};

class SaveState {
 public:
  SaveState() = default;
  SaveState(const SaveState&) = delete;
  SaveState& operator=(const SaveState&) = delete;
  ~SaveState();

  // Creates a new file in `dir`, which must have been picked in the window `label`, under the
  // safe and free form of `name`. A failure leaves no file and uses no id.
  Result<SaveStarted> begin_save(std::string_view label, std::string_view dir,
                                 std::string_view name);
  // Appends one chunk to the window's save `id`; the save stays open after a failed write.
  Status write_save(std::string_view label, std::uint64_t id, std::span<const std::uint8_t> bytes);
  // Closes the window's save `id` and keeps its file.
  Status finish_save(std::string_view label, std::uint64_t id);
  // Closes the window's save `id` and deletes its file; an id not open in that window changes
  // nothing.
  void abort_save(std::string_view label, std::uint64_t id);
  // Adds `folder` to the folders picked in the window `label`.
  void remember_download_dir(std::string_view label, std::string_view folder);
  // Forgets the window's folders and deletes the files of its saves still open.
  void forget_window_saves(std::string_view label);

  // The number of saves open now.
  std::size_t open_saves() const;

 private:
  struct Entry {
    std::string label;
    std::string path;  // the folder joined with the created name
    platform::Fd file;
  };
  void drop_locked(std::map<std::uint64_t, Entry>::iterator it);

  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::string>, std::less<>> picked_dirs_;
  std::map<std::uint64_t, Entry> saves_;
  std::uint64_t last_id_ = 0;
};

}  // namespace velmora::host::save

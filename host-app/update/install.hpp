// The per-user installation and its replacement: a downloaded package is written into a
// private folder beside the installed executable, then moved over it in one rename, and the
// program starts itself again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace velmora::host::update {

// Replaces the process with the program at the path and the arguments; answers only on failure
// (a test's stand-in may answer success).
using ExecFn = std::function<Status(const std::filesystem::path&, const std::vector<std::string>&)>;

struct Installation {
  std::filesystem::path executable;  // the installed program that an update replaces
  std::vector<std::string> args;     // the arguments it runs with again (without the program)
  ExecFn exec;                       // ends the process; the real one unless replaced
};

// Whether the executable is the system's installation, which its package updates: a program
// beneath /usr or /opt (the service's /usr/bin/velmora among them). Self-update replaces only a
// per-user copy elsewhere.
bool system_installation(const std::filesystem::path& executable);

// The running program, its arguments and the real exec.
Result<Installation> current_installation();
// execv of the path with the arguments; answers only when that fails.
Status exec_program(const std::filesystem::path& program, const std::vector<std::string>& args);

// A package being written: a private (0700) folder beside the executable with one file in it.
// The folder is removed with its owner unless the package was installed.
class StagedPackage {
 public:
  static Result<StagedPackage> create(const Installation& where);
  StagedPackage(StagedPackage&& o) noexcept;
  StagedPackage& operator=(StagedPackage&&) = delete;
  ~StagedPackage();

  Status write(std::span<const std::uint8_t> data);
  // Flushes the file to disk and closes it.
  Status finish();
  // Closes the file and removes the folder now.
  void discard();

  const std::filesystem::path& folder() const { return folder_; }
  const std::filesystem::path& file() const { return file_; }
  std::uint64_t size() const { return size_; }

 private:
  friend Status install_package(StagedPackage package, const Installation& where);
  StagedPackage(std::filesystem::path folder, std::filesystem::path file, int fd)
      : folder_(std::move(folder)), file_(std::move(file)), fd_(fd) {}

  std::filesystem::path folder_, file_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Makes the finished package executable, moves it over the installed program atomically and
// starts the program again through the installation's exec.
Status install_package(StagedPackage package, const Installation& where);

}  // namespace velmora::host::update

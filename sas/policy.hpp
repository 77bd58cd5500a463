// Ctrl+Alt+Del for the console under the SoftwareSASGeneration policy value.
//
// The value lives in a root-owned policy folder as a file of that name holding a decimal number;
// bit 0 set lets services send the sequence. A send that finds it clear raises it for the moment
// of the send and puts it back a second later. What it is put back to is recorded before the
// raise, so a value left raised by a process that ended in that second is restored at the next
// start. On Linux the sequence locks the console session through logind; the kernel's
// Ctrl+Alt+Del is never used (it reboots the machine).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "platform/console.hpp"

namespace velmora::sas {

inline constexpr std::string_view kPolicyValue = "SoftwareSASGeneration";

struct PolicyEnv {
  std::filesystem::path dir;  // the policy folder
  // The sequence itself; called only while the value allows services.
  std::function<Status()> send;
  std::chrono::milliseconds restore_after{1000};
};

// The value as stored, or none when absent (missing, or not a decimal 32-bit number).
std::optional<std::uint32_t> read_policy_value(const std::filesystem::path& dir);

// Locks logind's console session: the sequence's Linux form.
Status lock_console_session(const platform::LoginSessionSource& source = {});

class SasPolicy {
 public:
  explicit SasPolicy(PolicyEnv env);
  SasPolicy(const SasPolicy&) = delete;
  SasPolicy& operator=(const SasPolicy&) = delete;
  // Puts back every value still raised and waits for the restore threads.
  ~SasPolicy();

  // Start-up: restores a value an interrupted send left raised, then warns when services are
  // allowed. Never fails.
  void check();
  // One send; returns when the sequence was sent, before the value is put back.
  Status send_blocking();
  // Puts back every raised value now.
  void restore_all();

 private:
  struct Guard {
    bool existed;
    std::uint32_t old_value;
  };
  void restore(const Guard& g);
  void restore_later(Guard g);

  PolicyEnv env_;
  std::mutex m_;
  std::condition_variable cv_;
  bool restoring_now_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace velmora::sas

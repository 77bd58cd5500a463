// Test support: root's permission-check override dropped for the calling thread while the guard
// lives, so that folder and file permissions apply to the test as to any user.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velmora::testing {

class NoDacOverride {
 public:
  NoDacOverride() {
    hdr_.version = _LINUX_CAPABILITY_VERSION_3;
    syscall(SYS_capget, &hdr_, saved_);
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    syscall(SYS_capset, &hdr_, lowered);
  }
  ~NoDacOverride() { syscall(SYS_capset, &hdr_, saved_); }
  NoDacOverride(const NoDacOverride&) = delete;
  NoDacOverride& operator=(const NoDacOverride&) = delete;

 private:
  __user_cap_header_struct hdr_{};
  __user_cap_data_struct saved_[2]{};
};

}  // namespace velmora::testing

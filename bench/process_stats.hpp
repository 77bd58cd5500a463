// What this process holds, read from /proc/self: resident memory and threads.
#pragma once

#include <unistd.h>

#include <fstream>
#include <string>

namespace velmora::bench {

inline long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}
inline double rss_kib() {
  return static_cast<double>(resident_bytes()) / 1024.0;
}
inline double rss_mib() {
  return static_cast<double>(resident_bytes()) / 1048576.0;
}

inline long threads() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "Threads:") {
      long n = 0;
      status >> n;
      return n;
    }
    status.ignore(1 << 16, '\n');
  }
  return 0;
}

}  // namespace velmora::bench

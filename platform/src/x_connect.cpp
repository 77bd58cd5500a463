#include "platform/x_connect.hpp"

namespace velmora::platform {

std::mutex& x_connect_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace velmora::platform

#include "platform/os.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace velmora::platform {

Error os_error(int err) {
  return Error(std::generic_category().message(err));
}

Status fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno).context("read the system random generator"));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace velmora::platform

// A getaddrinfo that takes 10 s for names under ".slow.test" and hands every other name to the C
// library's; linked ahead of it into the tests of slow name lookups.
#include <dlfcn.h>
#include <netdb.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {
std::atomic<int> slow_started{0};
}

extern "C" int slow_lookups_started() {
  return slow_started.load();
}

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
  constexpr const char kSlow[] = ".slow.test";
  const std::size_t n = node ? std::strlen(node) : 0;
  if (n >= sizeof(kSlow) - 1 && std::strcmp(node + n - (sizeof(kSlow) - 1), kSlow) == 0) {
    ++slow_started;
    ::sleep(10);
    return EAI_NONAME;
  }
  using Fn = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static const auto next = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  return next(node, service, hints, res);
}

#include "agent/services/threads.hpp"

#include <pthread.h>

#include <system_error>

#include "agent/services/crashreport.hpp"
#include "agent/services/logs.hpp"

namespace velmora::services {

Panic::Panic(const std::string& message, std::source_location where)
    : std::runtime_error(message), where_(where), stack_(crash::capture_stack_text()) {}

void panic(const std::string& message, std::source_location where) {
  throw Panic(message, where);
}

void run_guarded(const std::function<void()>& body) noexcept {
  try {
    body();
  } catch (const Panic& p) {
    logs::report_panic({std::string(p.what()), p.where(), p.stack()});
  } catch (const std::exception& e) {
    logs::report_panic({std::string(e.what()), std::nullopt, {}});
  } catch (...) {
    logs::report_panic({std::nullopt, std::nullopt, {}});
  }
}

Result<std::thread> spawn_thread(std::string name, std::function<void()> body) {
  const std::string label = name;
  try {
    return std::thread([name = std::move(name), body = std::move(body)] {
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      run_guarded(body);
    });
  } catch (const std::system_error& e) {
    return fail("start thread {}: {}", label, e.what());
  }
}

}  // namespace velmora::services

#include "agent/telemetry/threads.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <exception>
#include <span>
#include <system_error>
#include <typeinfo>

#include <boost/stacktrace/safe_dump_to.hpp>

#include "agent/telemetry/crashreport.hpp"
#include "agent/telemetry/logs.hpp"

namespace velmora::telemetry {
namespace {

// The stack of the last exception thrown on this thread, recorded before the C++ runtime unwinds
// it, so that a handler further up can name the throw site.
struct ThrowSite {
  const void* object = nullptr;
  const std::type_info* type = nullptr;
  int count = 0;
  void* frames[65];
};
thread_local ThrowSite t_throw_site;

// The stack where the exception being handled was thrown; empty when it is not known (thrown
// elsewhere and moved here, or another exception was thrown on this thread since).
std::string thrown_from(const void* object, const std::type_info* type) {
  const ThrowSite& site = t_throw_site;
  if (site.count <= 0 || (object ? site.object != object : site.type != type)) return {};
  return crash::stack_text_of(std::span<void* const>(site.frames, site.count));
}

}  // namespace
}  // namespace velmora::telemetry

// Every throw passes here first (the executable's definition comes before the C++ runtime's).
// Not instrumented, so that the hand-over is a tail call and this frame is gone when the C++
// runtime looks for a handler or terminates.
extern "C" [[noreturn]] __attribute__((no_sanitize("thread", "address", "undefined"))) void
__cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  using Throw = void (*)(void*, void*, void (*)(void*));
  static const Throw next = reinterpret_cast<Throw>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  if (!next) std::abort();
  auto& site = velmora::telemetry::t_throw_site;
  site.object = object;
  site.type = static_cast<const std::type_info*>(type);
  // The count includes a closing null entry.
  const std::size_t stored = boost::stacktrace::safe_dump_to(0, site.frames, sizeof site.frames);
  site.count = stored > 0 ? static_cast<int>(stored - 1) : 0;
  next(object, type, destroy);
  __builtin_unreachable();
}

namespace velmora::telemetry {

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
    // The most derived object is the one that was thrown.
    logs::report_panic(
        {std::string(e.what()), std::nullopt, thrown_from(dynamic_cast<const void*>(&e), nullptr)});
  } catch (...) {
    logs::report_panic({std::nullopt, std::nullopt,
                        thrown_from(nullptr, std::current_exception().__cxa_exception_type())});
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

}  // namespace velmora::telemetry

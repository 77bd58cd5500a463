#include "platform/logind.hpp"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "platform/os.hpp"
#include "platform/src/sd_bus.hpp"

namespace velmora::platform {
namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kManager = "/org/freedesktop/login1";
constexpr const char* kManagerIface = "org.freedesktop.login1.Manager";
constexpr const char* kSessionIface = "org.freedesktop.login1.Session";

// The object path of a session by its name.
std::optional<std::string> session_path(sd_bus* bus, const std::string& session) {
  BusError err;
  sd_bus_message* reply = nullptr;
  if (sd_bus_call_method(bus, kService, kManager, kManagerIface, "GetSession", &err.e, &reply, "s",
                         session.c_str()) < 0)
    return std::nullopt;
  Message owned(reply);
  const char* path = nullptr;
  if (sd_bus_message_read(reply, "o", &path) < 0 || !path) return std::nullopt;
  return std::string(path);
}

// One property of the session at `path`: the reply that holds it, or none.
std::optional<Message> read_property(sd_bus* bus, const std::string& path, const char* name,
                                     const char* type) {
  BusError err;
  sd_bus_message* reply = nullptr;
  if (sd_bus_get_property(bus, kService, path.c_str(), kSessionIface, name, &err.e, &reply, type) <
      0)
    return std::nullopt;
  return Message(reply);
}

std::optional<bool> read_locked_hint(sd_bus* bus, const std::string& path) {
  auto reply = read_property(bus, path, "LockedHint", "b");
  int value = 0;
  if (!reply || sd_bus_message_read(reply->get(), "b", &value) < 0) return std::nullopt;
  return value != 0;
}

}  // namespace

Status Logind::lock_session(const std::string& session) const {
  auto context = "lock session " + session;
  auto bus = open_bus(address_);
  if (!bus) return std::unexpected(std::move(bus.error()).context(context));
  BusError err;
  int r = sd_bus_call_method(bus->get(), kService, kManager, kManagerIface, "LockSession", &err.e,
                             nullptr, "s", session.c_str());
  if (r < 0) return std::unexpected(err.text(r).context(context));
  return {};
}

std::optional<std::string> Logind::session_of_pid(pid_t pid) const {
  auto bus = open_bus(address_);
  if (!bus) return std::nullopt;
  BusError err;
  sd_bus_message* reply = nullptr;
  if (sd_bus_call_method(bus->get(), kService, kManager, kManagerIface, "GetSessionByPID", &err.e,
                         &reply, "u", static_cast<std::uint32_t>(pid)) < 0)
    return std::nullopt;
  Message owned(reply);
  const char* path = nullptr;
  if (sd_bus_message_read(reply, "o", &path) < 0 || !path) return std::nullopt;
  char* id = nullptr;
  BusError prop_err;
  if (sd_bus_get_property_string(bus->get(), kService, path, kSessionIface, "Id", &prop_err.e,
                                 &id) < 0)
    return std::nullopt;
  std::string out(id);
  std::free(id);
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<pid_t> Logind::session_leader(const std::string& session) const {
  auto bus = open_bus(address_);
  if (!bus) return std::nullopt;
  auto path = session_path(bus->get(), session);
  if (!path) return std::nullopt;
  auto reply = read_property(bus->get(), *path, "Leader", "u");
  std::uint32_t pid = 0;
  if (!reply || sd_bus_message_read(reply->get(), "u", &pid) < 0 || pid == 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

std::optional<bool> Logind::locked_hint(const std::string& session) const {
  auto bus = open_bus(address_);
  if (!bus) return std::nullopt;
  auto path = session_path(bus->get(), session);
  if (!path) return std::nullopt;
  return read_locked_hint(bus->get(), *path);
}

std::optional<bool> Logind::wait_locked_hint(const std::string& session,
                                             std::chrono::milliseconds at_most) const {
  auto bus = open_bus(address_);
  if (!bus) return std::nullopt;
  auto path = session_path(bus->get(), session);
  if (!path) return std::nullopt;
  // The match is in place before the first reading, so no change falls in between.
  const std::string match =
      "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
      "path='" +
      *path + "'";
  bool changed = false;
  auto on_change = [](sd_bus_message*, void* flag, sd_bus_error*) -> int {
    *static_cast<bool*>(flag) = true;
    return 0;
  };
  if (sd_bus_add_match(bus->get(), nullptr, match.c_str(), on_change, &changed) < 0)
    return std::nullopt;
  auto hint = read_locked_hint(bus->get(), *path);
  if (!hint || *hint) return hint;
  const auto until = std::chrono::steady_clock::now() + at_most;
  while (!changed) {
    const int r = sd_bus_process(bus->get(), nullptr);
    if (r < 0) return std::nullopt;
    if (r > 0) continue;
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    if (sd_bus_wait(bus->get(),
                    static_cast<std::uint64_t>(
                        std::chrono::duration_cast<std::chrono::microseconds>(left).count())) < 0)
      return std::nullopt;
  }
  return read_locked_hint(bus->get(), *path);
}

Result<Fd> Logind::inhibit(const std::string& what, const std::string& who, const std::string& why,
                           const std::string& mode) const {
  auto context = "inhibit " + what;
  auto bus = open_bus(address_);
  if (!bus) return std::unexpected(std::move(bus.error()).context(context));
  BusError err;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus->get(), kService, kManager, kManagerIface, "Inhibit", &err.e,
                             &reply, "ssss", what.c_str(), who.c_str(), why.c_str(), mode.c_str());
  if (r < 0) return std::unexpected(err.text(r).context(context));
  Message owned(reply);
  int fd = -1;
  if ((r = sd_bus_message_read(reply, "h", &fd)) < 0)
    return std::unexpected(os_error(-r).context(context));
  // The message owns the descriptor it carries.
  Fd held(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (held.get() < 0) return std::unexpected(os_error(errno).context(context));
  return held;
}

Status Logind::reboot() const {
  auto bus = open_bus(address_);
  if (!bus) return std::unexpected(std::move(bus.error()).context("reboot"));
  BusError err;
  int r = sd_bus_call_method(bus->get(), kService, kManager, kManagerIface, "Reboot", &err.e,
                             nullptr, "b", 0);
  if (r < 0) return std::unexpected(err.text(r).context("reboot"));
  return {};
}

}  // namespace velmora::platform

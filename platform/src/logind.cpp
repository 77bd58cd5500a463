#include "platform/logind.hpp"

#include <systemd/sd-bus.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/os.hpp"

namespace velmora::platform {
namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kManager = "/org/freedesktop/login1";
constexpr const char* kManagerIface = "org.freedesktop.login1.Manager";
constexpr const char* kSessionIface = "org.freedesktop.login1.Session";

struct BusUnref {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// Frees the error's texts when it goes.
struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&e); }
  Error text(int r) const {
    if (e.message) return Error(e.message);
    return os_error(-r);
  }
};

Result<Bus> open_bus(const std::string& address) {
  sd_bus* raw = nullptr;
  int r = 0;
  if (address.empty()) {
    r = sd_bus_open_system(&raw);
  } else {
    r = sd_bus_new(&raw);
    if (r >= 0) {
      Bus bus(raw);
      raw = nullptr;
      if ((r = sd_bus_set_address(bus.get(), address.c_str())) >= 0 &&
          (r = sd_bus_set_bus_client(bus.get(), 1)) >= 0 && (r = sd_bus_start(bus.get())) >= 0)
        return bus;
      return std::unexpected(os_error(-r));
    }
  }
  if (r < 0) return std::unexpected(os_error(-r));
  return Bus(raw);
}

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

namespace {

// One property of a session by its name: the reply that holds it, or none.
std::optional<Message> session_property(const std::string& address, const std::string& session,
                                        const char* name, const char* type) {
  auto bus = open_bus(address);
  if (!bus) return std::nullopt;
  auto path = session_path(bus->get(), session);
  if (!path) return std::nullopt;
  BusError err;
  sd_bus_message* reply = nullptr;
  if (sd_bus_get_property(bus->get(), kService, path->c_str(), kSessionIface, name, &err.e, &reply,
                          type) < 0)
    return std::nullopt;
  return Message(reply);
}

}  // namespace

std::optional<pid_t> Logind::session_leader(const std::string& session) const {
  auto reply = session_property(address_, session, "Leader", "u");
  std::uint32_t pid = 0;
  if (!reply || sd_bus_message_read(reply->get(), "u", &pid) < 0 || pid == 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

std::optional<bool> Logind::locked_hint(const std::string& session) const {
  auto reply = session_property(address_, session, "LockedHint", "b");
  int value = 0;
  if (!reply || sd_bus_message_read(reply->get(), "b", &value) < 0) return std::nullopt;
  return value != 0;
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

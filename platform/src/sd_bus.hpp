// Owners around sd-bus shared by the D-Bus clients of this library.
#pragma once

#include <systemd/sd-bus.h>

#include <memory>
#include <string>

#include "base/error.hpp"
#include "platform/os.hpp"

namespace velmora::platform {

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

inline Result<Bus> open_bus(const std::string& address, bool user = false) {
  sd_bus* raw = nullptr;
  int r = 0;
  if (address.empty()) {
    r = user ? sd_bus_open_user(&raw) : sd_bus_open_system(&raw);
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

}  // namespace velmora::platform

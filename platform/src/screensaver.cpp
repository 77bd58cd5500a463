#include "platform/screensaver.hpp"

#include "platform/src/sd_bus.hpp"

namespace velmora::platform {
namespace {

constexpr const char* kService = "org.freedesktop.ScreenSaver";
constexpr const char* kPath = "/org/freedesktop/ScreenSaver";
constexpr const char* kIface = "org.freedesktop.ScreenSaver";

}  // namespace

struct ScreenSaverInhibit::Conn {
  Bus bus;
};

ScreenSaverInhibit::ScreenSaverInhibit(std::unique_ptr<Conn> conn, std::uint32_t cookie)
    : conn_(std::move(conn)), cookie_(cookie) {}
ScreenSaverInhibit::ScreenSaverInhibit(ScreenSaverInhibit&&) noexcept = default;
ScreenSaverInhibit& ScreenSaverInhibit::operator=(ScreenSaverInhibit&& o) noexcept {
  if (this != &o) {
    ScreenSaverInhibit gone(std::move(*this));
    conn_ = std::move(o.conn_);
    cookie_ = o.cookie_;
  }
  return *this;
}
ScreenSaverInhibit::~ScreenSaverInhibit() {
  if (!conn_) return;
  BusError err;
  (void)sd_bus_call_method(conn_->bus.get(), kService, kPath, kIface, "UnInhibit", &err.e, nullptr,
                           "u", cookie_);
}

Result<ScreenSaverInhibit> ScreenSaver::inhibit(const std::string& who,
                                                const std::string& why) const {
  constexpr const char* kContext = "screen saver inhibit";
  auto bus = open_bus(address_, true);
  if (!bus) return std::unexpected(std::move(bus.error()).context(kContext));
  BusError err;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus->get(), kService, kPath, kIface, "Inhibit", &err.e, &reply, "ss",
                             who.c_str(), why.c_str());
  if (r < 0) return std::unexpected(err.text(r).context(kContext));
  Message owned(reply);
  std::uint32_t cookie = 0;
  if ((r = sd_bus_message_read(reply, "u", &cookie)) < 0)
    return std::unexpected(os_error(-r).context(kContext));
  return ScreenSaverInhibit(std::make_unique<ScreenSaverInhibit::Conn>(std::move(*bus)), cookie);
}

std::optional<bool> ScreenSaver::active() const {
  auto bus = open_bus(address_, true);
  if (!bus) return std::nullopt;
  BusError err;
  sd_bus_message* reply = nullptr;
  if (sd_bus_call_method(bus->get(), kService, kPath, kIface, "GetActive", &err.e, &reply, "") < 0)
    return std::nullopt;
  Message owned(reply);
  int value = 0;
  if (sd_bus_message_read(reply, "b", &value) < 0) return std::nullopt;
  return value != 0;
}

}  // namespace velmora::platform

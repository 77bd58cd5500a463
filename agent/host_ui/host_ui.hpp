// The host UI's loopback listener: the UI token, the remembered port, the server task and the
// info file through which outside tools find the running UI.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "agent/runtime/runtime.hpp"
#include "base/error.hpp"
#include "protocol/json.hpp"

namespace velmora::state {
class AgentState;
}

namespace velmora::runtime {

// Opens a viewer window for (viewer URL, display name); answers an error text on failure.
using OpenViewerHook = std::shared_ptr<
    const std::function<std::expected<void, std::string>(std::string_view, std::string_view)>>;

struct HostUiLaunch {
  std::filesystem::path ui_dir;
  std::optional<std::filesystem::path> info_file;
  std::optional<std::filesystem::path> ui_port_file;
  std::uint16_t ui_port = 0;  // 0: choose a port
};

struct HostUi {
  std::string url;
  std::string token;
  std::uint16_t port = 0;
};

// The content of the host-UI info file.
struct HostUiInfo {
  std::string url;
  std::string token;
  std::string device_id;
};

// The state every handler of the local API receives.
struct ApiState {
  std::shared_ptr<state::AgentState> state;
  std::shared_ptr<const std::string> ui_token;
  struct DiagnosticsSlot {
    std::mutex m;
    std::optional<std::filesystem::path> bundle;
  };
  std::shared_ptr<DiagnosticsSlot> pending_diagnostics = std::make_shared<DiagnosticsSlot>();
  OpenViewerHook open_viewer;
  std::uint16_t port = 0;
};

// 64 lower-case hexadecimal digits from 32 random bytes.
Result<std::string> random_hex_token();

// The port saved in the "ui-port" file: trimmed decimal digits with one optional leading "+", in
// 1..65535; anything else (a missing file included) gives none.
std::optional<std::uint16_t> read_saved_ui_port(const std::filesystem::path& path);

// Serves HTTP on `listener` until the process ends; logs "host UI server stopped: {}" when
// serving fails.
Task<void> serve_host_ui(asio::ip::tcp::acceptor listener, ApiState api);

// Binds the listener on 127.0.0.1, spawns the server task on `ex`, logs "host UI at {}" and
// writes the info file.
Result<HostUi> start_host_ui(Executor ex, const HostUiLaunch& launch, std::string ui_token,
                             std::shared_ptr<state::AgentState> state, OpenViewerHook open_viewer);

}  // namespace velmora::runtime

namespace velmora::protocol::json {

template <>
struct RecordSchema<runtime::HostUiInfo> {
  using R = runtime::HostUiInfo;
  static constexpr std::string_view name = "HostUiInfo";
  static constexpr auto fields = std::tuple{
      field<&R::url>("url"),
      field<&R::token>("token"),
      field<&R::device_id>("device_id"),
  };
};

}  // namespace velmora::protocol::json

// The loopback HTTP server of the host pages: the UI token, the remembered port, the server task
// and the info file through which outside tools find the running UI.
//
// Every request is handled in this order: framing (one Host header, an origin-form target),
// then for an API route the guard on the header alone, the method (405), the Content-Type (415)
// and the declared length (413) before any of the body is read, then the body (2 MiB at most)
// and the route's handler; other paths are the web-page folder's files. An early refusal never
// leaves an unread body to be taken for the next request: it is read and dropped (up to the
// limit) or the connection is closed. Every reply carries "cache-control: no-cache".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "agent/api/routes.hpp"
#include "base/error.hpp"
#include "protocol/json.hpp"
#include "runtime/runtime.hpp"

namespace velmora::api {

// What a local process can make the server hold.
struct ServerLimits {
  // For a request's header, and between requests on a kept-alive connection.
  std::chrono::milliseconds header_timeout{10000};
  std::chrono::milliseconds body_timeout{30000};
  std::chrono::milliseconds write_timeout{30000};
  // Open connections; at the cap a new one displaces the one that has waited longest for its
  // client, or is closed when none waits.
  std::size_t max_connections = 128;
  std::uint32_t header_limit = 16384;
};

struct HostUiLaunch {
  std::filesystem::path ui_dir;
  std::optional<std::filesystem::path> info_file;
  std::optional<std::filesystem::path> ui_port_file;
  std::uint16_t ui_port = 0;  // 0: choose a port
  ServerLimits limits{};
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

// 64 lower-case hexadecimal digits from 32 random bytes.
Result<std::string> random_hex_token();

// The port saved in the "ui-port" file: trimmed decimal digits with one optional leading "+", in
// 1..65535; anything else (a missing file included) gives none.
std::optional<std::uint16_t> read_saved_ui_port(const std::filesystem::path& path);

// Serves HTTP on `listener` until the process ends; logs "host UI server stopped: {}" when
// accepting fails for good.
Task<void> serve_host_ui(asio::ip::tcp::acceptor listener, ApiState api, Routes routes,
                         std::filesystem::path ui_dir, ServerLimits limits);

// Binds the listener on 127.0.0.1, spawns the server task on `ex`, logs "host UI at {}" and
// writes the info file. `api` needs its state, token and pool; its port is set here. File
// writes run on the blocking pool.
Task<Result<HostUi>> start_host_ui(runtime::Executor ex, HostUiLaunch launch, ApiState api,
                                   Routes routes);

}  // namespace velmora::api

namespace velmora::protocol::json {

template <>
struct RecordSchema<api::HostUiInfo> {
  using R = api::HostUiInfo;
  static constexpr std::string_view name = "HostUiInfo";
  static constexpr auto fields = std::tuple{
      field<&R::url>("url"),
      field<&R::token>("token"),
      field<&R::device_id>("device_id"),
  };
};

}  // namespace velmora::protocol::json

// The viewer session's file, Ctrl+Alt+Del and financial-window facilities, made of the libraries
// that implement them.
#pragma once

#include <memory>

#include "agent/desktop/fin_guard.hpp"
#include "agent/files/link.hpp"
#include "agent/session/facilities.hpp"
#include "sas/client.hpp"

namespace velmora::plugs {

// What file transfer uses of the agent: the blocking pool, the shared HTTP client (system roots),
// and a reply wait as long as the session's own.
std::shared_ptr<const files::FileServices> file_services(boost::asio::thread_pool& pool);

// File transfer over the session's "file" channel; every session's table starts with the agent
// state's file root.
std::shared_ptr<session::FileFacility> file_facility(
    std::shared_ptr<const files::FileServices> services);

// Ctrl+Alt+Del through the service's socket; each request keeps to the deadline it is given.
std::shared_ptr<session::SasClient> sas_client(sas::SasClientOptions options = {});

// The window scan of the shared, briefly cached guard.
std::shared_ptr<session::WindowScanner> window_scanner(std::shared_ptr<desktop::FinGuard> guard);

}  // namespace velmora::plugs

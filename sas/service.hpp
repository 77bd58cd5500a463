// The secure attention service: a foreground daemon run as root. It reports readiness and
// stopping to systemd (sd_notify), stops on SIGTERM or SIGINT, and runs the socket server and
// the login-screen agent supervisor until then.
#pragma once

#include "base/error.hpp"
#include "sas/paths.hpp"

namespace velmora::sas {

struct ServiceOptions {
  SasPaths paths;
};

// The paths from VELMORA_SAS_RUNTIME_DIR and VELMORA_STATE_DIR, else the defaults.
ServiceOptions service_options_from_env();

// Runs the service until it is stopped. SIGTERM and SIGINT must be blocked in every thread
// before the call. Errors: "service dispatcher: {}" when not run as root; a failed run is
// logged and returned.
Status run_sas_service(const ServiceOptions& options);

}  // namespace velmora::sas

#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include "agent/facilities/facilities.hpp"
#include "agent/files/facility.hpp"
#include "agent/http/client.hpp"
#include "agent/state/agent_state.hpp"
#include "platform/log.hpp"

namespace velmora::facilities {
namespace {

// The client of fetches from company storage: the agent's TLS settings (its CA file).
std::shared_ptr<const http::Client> fetch_client(std::optional<std::filesystem::path> ca_file) {
  http::ClientOptions options;
  options.ca_file = std::move(ca_file);
  auto http = http::Client::create(std::move(options));
  if (http) return std::move(*http);
  log::warn("agent::files", "no HTTP client for fetches: {:#}", http.error());
  return nullptr;
}

class FileTransferFacility : public session::FileFacility {
 public:
  explicit FileTransferFacility(std::shared_ptr<const files::FileServices> services)
      : services_(std::move(services)) {}

  std::unique_ptr<files::FileTransfers> open(files::FileLink link) override {
    std::optional<std::string> root;
    if (link.state && link.state->file_root()) root = link.state->file_root()->string();
    link.services = services_for(link.state.get());
    return files::open_transfers(std::move(link), std::move(root));
  }

 private:
  // The services with a fetch client that trusts the agent's CA file as well.
  std::shared_ptr<const files::FileServices> services_for(const state::AgentState* state) {
    std::optional<std::filesystem::path> ca;
    if (state) ca = state->config_snapshot().ca_cert;
    std::lock_guard lock(mu_);
    if (!with_ca_ || ca_ != ca) {
      auto s = std::make_shared<files::FileServices>(*services_);
      s->http = fetch_client(ca);
      with_ca_ = std::move(s);
      ca_ = std::move(ca);
    }
    return with_ca_;
  }

  std::shared_ptr<const files::FileServices> services_;
  std::mutex mu_;
  std::optional<std::filesystem::path> ca_;
  std::shared_ptr<const files::FileServices> with_ca_;
};

}  // namespace

std::shared_ptr<const files::FileServices> file_services(boost::asio::thread_pool& pool) {
  auto s = std::make_shared<files::FileServices>();
  s->pool = &pool;
  s->http = fetch_client(std::nullopt);
  return s;
}

std::shared_ptr<session::FileFacility> file_facility(
    std::shared_ptr<const files::FileServices> services) {
  return std::make_shared<FileTransferFacility>(std::move(services));
}

}  // namespace velmora::facilities

#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include "agent/facilities/facilities.hpp"
#include "agent/files/handler.hpp"
#include "agent/files/rtc_channel.hpp"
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

class SessionFiles : public session::FileTransfers {
 public:
  SessionFiles(files::FileSession table, files::FileLink link,
               std::shared_ptr<files::RtcFileChannel> channel)
      : table_(std::move(table)), link_(std::move(link)), channel_(std::move(channel)) {}

  runtime::Task<void> handle_frame(std::vector<std::uint8_t> frame, session::FileGates gates,
                                   session::ScreenshotJob screenshot) override {
    const files::FileGates g{gates.admitted, gates.covered, gates.file_allowed};
    auto op = files::handle_file_frame(table_, link_, g, frame, screenshot);
    co_await std::move(op);
  }
  void end_transfers() override { files::end_transfers(table_, link_); }
  // Every copy of the link shares the channel object, so running transfers follow too.
  void relink(session::FileLink link) override {
    channel_->replace(std::move(link.channel), link.peer_max_message);
  }

 private:
  files::FileSession table_;
  files::FileLink link_;
  std::shared_ptr<files::RtcFileChannel> channel_;
};

class FileTransferFacility : public session::FileFacility {
 public:
  explicit FileTransferFacility(std::shared_ptr<const files::FileServices> services)
      : services_(std::move(services)) {}

  std::unique_ptr<session::FileTransfers> open(session::FileLink link) override {
    std::optional<std::string> root;
    if (link.state && link.state->file_root()) root = link.state->file_root()->string();
    auto services = services_for(link.state.get());
    auto channel = files::rtc_file_channel(std::move(link.channel), link.peer_max_message);
    files::FileLink l{std::move(link.session_id), channel,         std::move(link.state),
                      std::move(services),        link.generation, std::move(link.fail_session)};
    return std::make_unique<SessionFiles>(files::session_table_new(std::move(root)), std::move(l),
                                          std::move(channel));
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
  s->stall_limit = std::chrono::seconds(30);
  return s;
}

std::shared_ptr<session::FileFacility> file_facility(
    std::shared_ptr<const files::FileServices> services) {
  return std::make_shared<FileTransferFacility>(std::move(services));
}

}  // namespace velmora::facilities

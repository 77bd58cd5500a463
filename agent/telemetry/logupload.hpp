// The log upload task: moves queued crash reports and log lines to the server's log endpoint,
// one crash report and one batch of lines per cycle, with back-off while the server fails.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/http/client.hpp"
#include "agent/telemetry/logship.hpp"
#include "base/clock.hpp"
#include "runtime/runtime.hpp"

namespace velmora::telemetry::logship {

inline constexpr std::chrono::seconds kRequestTimeout{15};
inline constexpr std::chrono::seconds kIdleDelay{5};
inline constexpr std::chrono::milliseconds kBusyDelay{200};
inline constexpr std::chrono::seconds kFirstBackoff{10};
inline constexpr std::chrono::seconds kMaxBackoff{300};
inline constexpr std::size_t kBatchLines = 500;
inline constexpr std::size_t kBatchBytes = 409600;

struct UploadOutcome {
  enum class Kind { Accepted, Refused, Retry };
  Kind kind = Kind::Retry;
  std::string message;
};

// One POST of a JSON body with the device's headers, awaited without a thread; the client must
// outlive it.
runtime::Task<UploadOutcome> post_log_json(const http::Client& client, std::string url,
                                           std::string body, std::string device_id,
                                           std::string device_secret,
                                           std::chrono::milliseconds timeout = kRequestTimeout);

// The next delay after a retryable failure: at least 10 s, then doubling to at most 300 s.
std::chrono::milliseconds backoff(std::chrono::milliseconds delay);

struct UploadConfig {
  LogTarget target;
  std::shared_ptr<const http::Client> client;
  std::string component;
  std::string host;
  std::string device_id;
  std::string device_secret;
  // The agent's live server URL, read at each upload.
  std::function<std::string()> server_url;
  std::chrono::milliseconds timeout = kRequestTimeout;  // per request
};

// The task's state and one cycle of its loop; the loop itself is log_upload_task().
class LogUploader {
 public:
  LogUploader(UploadConfig config, LogShipState& ship, std::shared_ptr<const Clock> clock);
  // One cycle after the sleep; its requests are awaited. The uploader outlives it. An address
  // that may not carry the device secret sends nothing: one WARN, then the queues wait for a
  // usable address.
  runtime::Task<void> cycle();
  // The sleep before the next cycle.
  std::chrono::milliseconds delay() const { return delay_; }

 private:
  UploadConfig config_;
  LogShipState& ship_;
  std::shared_ptr<const Clock> clock_;
  std::chrono::milliseconds delay_ = kIdleDelay;
  bool failing_ = false;
  bool insecure_ = false;  // the address was refused and that was logged
};

// Sleeps, then runs a cycle; never ends.
runtime::Task<void> log_upload_task(std::shared_ptr<LogUploader> uploader,
                                    std::shared_ptr<Clock> clock);

// The start of shipping at agent start: target and setting, stored reports, the HTTP client
// (15 s per request) and the upload task.
struct ShippingStart {
  LogTarget target;
  bool enabled = true;
  std::string component;
  std::string host;
  std::string device_id;
  std::string device_secret;
  std::optional<std::filesystem::path> ca_file;
  std::function<std::string()> server_url;
};
void start_log_shipping(runtime::Executor ex, ShippingStart start);

}  // namespace velmora::telemetry::logship

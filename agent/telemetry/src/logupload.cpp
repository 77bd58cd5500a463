/*
 * Uploads queued log lines and pending crash reports from one detached coroutine.
 * start_log_shipping fills the shared LogShipState, makes the HTTP client and spawns
 * log_upload_task, which alternates between sleeping for delay() and running cycle(). A cycle
 * posts at most one crash report, then at most one batch of lines. post_log_json sorts the reply
 * into accepted, refused or retry, and that decides whether the data goes back to LogShipState and
 * how long the next sleep lasts.
 */
#include "agent/telemetry/logupload.hpp"

#include <algorithm>

#include "agent/http/address.hpp"
#include "agent/telemetry/crashreport.hpp"
#include "base/utf8.hpp"
#include "platform/log.hpp"
#include "runtime/select.hpp"

namespace velmora::telemetry::logship {
namespace {

using namespace std::chrono;
constexpr std::string_view kTarget = "agent::logship";

std::uint64_t now_ms(const Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  // A clock set before the epoch gives a negative count, which the unsigned cast would turn into a
  // huge time.
  return since.count() < 0 ? 0
                           : static_cast<std::uint64_t>(duration_cast<milliseconds>(since).count());
}

}  // namespace

// The strings are taken by value so that the coroutine frame owns them across the wait; client is
// only a reference and must outlive the task.
runtime::Task<UploadOutcome> post_log_json(const http::Client& client, std::string url,
                                           std::string body, std::string device_id,
                                           std::string device_secret,
                                           std::chrono::milliseconds timeout) {
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Content-Type", "application/json"},
                     {"X-Device-Id", std::move(device_id)},
                     {"Authorization", "Bearer " + device_secret},
                     {"Expect", ""}};
  request.body = std::move(body);
  request.total_timeout = timeout;
  long status = 0;
  std::string reply;
  http::ResponseHandlers handlers;
  handlers.on_head = [&](const http::ResponseHead& head) {
    status = head.status;
    return true;
  };
  handlers.on_body = [&](std::span<const std::uint8_t> piece) {
    // Only the first 200 characters are shown; a little more than that is plenty.
    if (reply.size() < 4096)
      reply.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return true;
  };
  auto op = client.request(std::move(request), std::move(handlers));
  auto sent = co_await std::move(op);
  // Once a status has arrived it decides the outcome, even if the transfer then fails: a 200 whose
  // body breaks off is still accepted, so the same lines are not sent twice.
  if (!sent && status == 0)
    co_return UploadOutcome{UploadOutcome::Kind::Retry, fmt::format("{:#}", sent.error())};
  if (status >= 200 && status <= 299) co_return UploadOutcome{UploadOutcome::Kind::Accepted, ""};
  // Kept apart from the refusals below, so that cycle() requeues the lines instead of dropping
  // them.
  if (status == 404)
    co_return UploadOutcome{UploadOutcome::Kind::Retry,
                            "이 서버는 로그를 받지 않습니다 (HTTP 404)"};
  if (!sent) reply.clear();  // a body that cannot be read counts as empty
  std::string text(trim_white_space(lossy_utf8(reply)));
  text = std::string(first_chars(text, 200));
  std::string message(trim_white_space(fmt::format("HTTP {} {}", status, text)));
  const bool refused = status == 400 || status == 413 || status == 422;
  co_return UploadOutcome{refused ? UploadOutcome::Kind::Refused : UploadOutcome::Kind::Retry,
                          std::move(message)};
}

// A delay below kFirstBackoff is raised to it without doubling; after that each failure doubles it
// up to kMaxBackoff. With bounds of 5 s and 60 s, 1 s would become 5, 10, 20, 40, then 60 s.
milliseconds backoff(milliseconds delay) {
  if (delay < kFirstBackoff) return duration_cast<milliseconds>(kFirstBackoff);
  return std::min(delay * 2, duration_cast<milliseconds>(kMaxBackoff));
}

LogUploader::LogUploader(UploadConfig config, LogShipState& ship,
                         std::shared_ptr<const Clock> clock)
    : config_(std::move(config)), ship_(ship), clock_(clock ? std::move(clock) : real_clock()) {}

// Every way out sets delay_, which log_upload_task reads before the next call. Calls must not
// overlap, because delay_, failing_ and insecure_ carry over between them.
runtime::Task<void> LogUploader::cycle() {
  if (!ship_.shipping_on()) {
    delay_ = kIdleDelay;
    co_return;
  }
  const std::string url =
      log_upload_url(config_.target, config_.server_url ? config_.server_url() : std::string());
  // Checked before anything is taken from the queue, so a rejected address costs no data.
  // insecure_ keeps the warning to one for each unbroken run of rejections.
  if (auto secure = http::check_secure_address(url); !secure) {
    if (!insecure_) {
      log::warn(kTarget, "log and crash report upload is off: {}", secure.error());
      insecure_ = true;
    }
    ship_.note_url(url);
    ship_.note_retry(secure.error().full());
    delay_ = kIdleDelay;
    co_return;
  }
  insecure_ = false;
  // A crash report goes ahead of the lines. If it has to be retried the cycle ends there with no
  // batch taken; if it is accepted or refused, the lines follow in the same cycle.
  auto entry = ship_.take_crash_entry();
  if (entry) {
    auto op = post_log_json(*config_.client, url,
                            crash_upload_body(config_.component, config_.host, entry->report),
                            config_.device_id, config_.device_secret, config_.timeout);
    auto outcome = co_await std::move(op);
    switch (outcome.kind) {
      case UploadOutcome::Kind::Accepted:
        log::info(kTarget, "crash report sent ({} {})", entry->report.kind,
                  entry->report.fingerprint);
        drop_crash_entry(std::move(*entry));
        break;
      case UploadOutcome::Kind::Refused:
        log::warn(kTarget, "log server refused a crash report: {}", outcome.message);
        drop_crash_entry(std::move(*entry));
        break;
      case UploadOutcome::Kind::Retry:
        ship_.return_crash_entry(std::move(*entry));
        delay_ = backoff(delay_);
        co_return;
    }
  }
  // From here the batch lives only in this coroutine. The Retry branch puts it back; after a
  // refusal the lines are gone.
  auto batch = ship_.take_log_batch(kBatchLines, kBatchBytes);
  if (batch.empty()) {
    delay_ = kIdleDelay;
    co_return;
  }
  ship_.note_url(url);
  auto op =
      post_log_json(*config_.client, url, log_batch_body(config_.component, config_.host, batch),
                    config_.device_id, config_.device_secret, config_.timeout);
  auto outcome = co_await std::move(op);
  switch (outcome.kind) {
    case UploadOutcome::Kind::Accepted:
      ship_.note_accepted(batch.size(), now_ms(*clock_));
      // failing_ is set by the first failed batch and cleared here, so an outage logs one warning
      // and one recovery line.
      if (failing_) {
        log::info(kTarget, "log upload works again");
        failing_ = false;
      }
      delay_ = ship_.queued() > 0 ? kBusyDelay : duration_cast<milliseconds>(kIdleDelay);
      break;
    case UploadOutcome::Kind::Refused:
      ship_.note_refused(batch.size(), outcome.message);
      log::warn(kTarget, "log server refused {} lines: {}", batch.size(), outcome.message);
      delay_ = kIdleDelay;
      break;
    case UploadOutcome::Kind::Retry:
      ship_.requeue_log_batch(std::move(batch));
      if (!failing_) {
        log::warn(kTarget, "log upload failed, retrying: {}", outcome.message);
        failing_ = true;
      }
      ship_.note_retry(outcome.message);
      delay_ = backoff(delay_);
      break;
  }
}

// Sleeps before the first cycle too. The loop has no exit, and the shared_ptr parameters in the
// coroutine frame keep the uploader and clock alive for it.
runtime::Task<void> log_upload_task(std::shared_ptr<LogUploader> uploader,
                                    std::shared_ptr<Clock> clock) {
  while (true) {
    auto sleeping = runtime::sleep(*clock, uploader->delay());
    co_await std::move(sleeping);
    auto running = uploader->cycle();
    co_await std::move(running);
  }
}

void start_log_shipping(runtime::Executor ex, ShippingStart start) {
  LogShipState& ship = ship_state();
  const bool off = start.target.kind == LogTarget::Kind::Off;
  ship.set_target(off, off ? std::string()
                           : log_upload_url(start.target,
                                            start.server_url ? start.server_url() : std::string()));
  ship.switch_log_shipping(start.enabled);
  // Reports from earlier runs are queued only if shipping is on and has a target; otherwise they
  // are deleted rather than kept for later.
  if (ship.shipping_on() && !off) {
    ship.replace_crash_queue(crash::load_pending_reports());
  } else {
    crash::delete_crash_reports();
  }
  if (off) return;
  http::ClientOptions options;
  options.ca_file = start.ca_file;
  auto client = http::Client::create(options);
  if (!client) {
    log::warn(kTarget, "log upload is off: cannot make an HTTP client: {:#}", client.error());
    ship.note_client_error(fmt::format("HTTP 클라이언트를 만들 수 없습니다: {:#}", client.error()));
    return;
  }
  UploadConfig config{start.target,
                      std::move(*client),
                      std::move(start.component),
                      std::move(start.host),
                      std::move(start.device_id),
                      std::move(start.device_secret),
                      std::move(start.server_url)};
  auto clock = real_clock();
  // The uploader keeps a reference to ship, so the object behind ship_state() has to outlive the
  // detached task.
  auto uploader = std::make_shared<LogUploader>(std::move(config), ship, clock);
  runtime::spawn_detached(ex, log_upload_task(uploader, clock), "log upload task");
}

}  // namespace velmora::telemetry::logship

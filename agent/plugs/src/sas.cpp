/*
 * Sends a Ctrl+Alt+Del request within the caller's deadline and turns the library's result into
 * the session's outcome. send() works on a copy of the stored options, fits its timeouts to the
 * time left, makes one sas_request() call and passes the result through outcome_of().
 */
#include <algorithm>
#include <utility>

#include "agent/plugs/plugs.hpp"

namespace velmora::plugs {
namespace {

using std::chrono::milliseconds;

// A default outcome means success. Only a refusal looks at the reply code; its Failed case gets a
// fixed text, while a Failed kind keeps the library's own text.
session::SasOutcome outcome_of(const sas::SasResult& r) {
  if (r) return {};
  const sas::SasError& e = r.error();
  switch (e.kind) {
    case sas::SasError::Kind::Unsupported:
      return {session::SasError::Unsupported, {}};
    case sas::SasError::Kind::ServiceUnavailable:
      return {session::SasError::ServiceUnavailable, {}};
    case sas::SasError::Kind::Refused:
      switch (e.code) {
        case sas::SasReplyCode::BadRequest:
          return {session::SasError::BadRequest, {}};
        case sas::SasReplyCode::NotConsoleSession:
          return {session::SasError::NotConsoleSession, {}};
        case sas::SasReplyCode::RateLimited:
          return {session::SasError::RateLimited, {}};
        case sas::SasReplyCode::Failed:
          break;
      }
      return {session::SasError::Failed, "the service could not send it"};
    case sas::SasError::Kind::Failed:
      break;
  }
  return {session::SasError::Failed, e.text};
}

class SocketSasClient : public session::SasClient {
 public:
  explicit SocketSasClient(sas::SasClientOptions options) : options_(std::move(options)) {}

  session::SasOutcome send(std::chrono::steady_clock::time_point deadline) override {
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= milliseconds(0)) return {session::SasError::Failed, "timed out"};
    // The busy retries take at most a quarter of the time left, the send and the read the rest.
    sas::SasClientOptions o = options_;
    // With 800 ms left, two waits of 300 ms and 200 ms of retries fill the time. The 1 ms floor
    // keeps a tiny remainder from rounding to zero.
    o.io_timeout = std::max(milliseconds(1), std::min(o.io_timeout, left * 3 / 8));
    // With 800 ms left and a 50 ms pause, 200 / 50 allows 4 attempts, if the options permit as
    // many. A zero pause would divide by zero.
    if (o.busy_retry > milliseconds(0))
      o.attempts = static_cast<int>(
          std::clamp<long long>((left / 4) / o.busy_retry, 1, std::max(o.attempts, 1)));
    return outcome_of(sas::sas_request(o));
  }

 private:
  sas::SasClientOptions options_;
};

}  // namespace

std::shared_ptr<session::SasClient> sas_client(sas::SasClientOptions options) {
  return std::make_shared<SocketSasClient>(std::move(options));
}

}  // namespace velmora::plugs

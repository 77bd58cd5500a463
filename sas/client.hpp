// The agent's side of the service's socket: asks for Ctrl+Alt+Del and reads the answer as a
// result word.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/runtime.hpp"
#include "sas/paths.hpp"
#include "sas/protocol.hpp"

namespace velmora::sas {

// Why a request did not send Ctrl+Alt+Del.
struct SasError {
  enum class Kind { Unsupported, ServiceUnavailable, Refused, Failed };
  Kind kind = Kind::Failed;
  SasReplyCode code = SasReplyCode::Failed;  // for Refused
  std::string text;                          // for Failed: what went wrong in the exchange

  static SasError unavailable() { return {Kind::ServiceUnavailable, SasReplyCode::Failed, {}}; }
  static SasError refused(SasReplyCode c) { return {Kind::Refused, c, {}}; }
  static SasError failed(std::string text) {
    return {Kind::Failed, SasReplyCode::Failed, std::move(text)};
  }

  // What callers report: "unsupported", "service_unavailable", the refusal's code, "failed".
  std::string_view word() const;
};

// Success means the service sent Ctrl+Alt+Del.
using SasResult = std::expected<void, SasError>;

struct SasClientOptions {
  std::filesystem::path socket = default_socket_path();
  std::chrono::milliseconds io_timeout{5000};  // each send and receive on the socket
  std::chrono::milliseconds busy_retry{50};
  int attempts = 20;
  std::chrono::milliseconds answer_within{5000};  // ask_for_sas
};

// "ok" (success), or the refusal's code; anything unknown is Failed.
std::expected<void, SasReplyCode> parse_sas_reply(std::string_view bytes);

// One blocking exchange with the service.
SasResult sas_request(const SasClientOptions& options = {});

// Runs sas_request on `pool` and waits for it at most `answer_within` ("timed out").
runtime::Task<SasResult> ask_for_sas(runtime::asio::thread_pool& pool,
                                     SasClientOptions options = {});

}  // namespace velmora::sas

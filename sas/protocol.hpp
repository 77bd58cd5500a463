// The request and reply lines between the service and its clients.
#pragma once

#include <string_view>

namespace velmora::sas {

inline constexpr std::string_view kRequestLine = "velmora-sas/1 send\n";
inline constexpr std::size_t kMaxRequestBytes = 64;

// The word after "err " in a refusal.
enum class SasReplyCode { BadRequest, NotConsoleSession, RateLimited, Failed };

constexpr std::string_view reply_code_word(SasReplyCode c) {
  switch (c) {
    case SasReplyCode::BadRequest:
      return "bad_request";
    case SasReplyCode::NotConsoleSession:
      return "not_console_session";
    case SasReplyCode::RateLimited:
      return "rate_limited";
    case SasReplyCode::Failed:
      break;
  }
  return "failed";
}

}  // namespace velmora::sas

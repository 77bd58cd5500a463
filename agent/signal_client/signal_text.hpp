// The signalling link's owner-facing texts, its address helpers and its reconnect back-off.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velmora::signal_client {

// The Korean user text for the whole error chain of a failed connection (one line, causes after
// ": "); `token_set` says whether an access token is configured.
std::string link_error_text(std::string_view error_chain, bool token_set);

// Status details of the signalling task.
std::string connecting_detail(std::string_view server_url);        // first attempt
std::string reconnecting_detail(std::string_view previous_error);  // after a failure
std::string retry_detail(std::string_view user_text, std::chrono::seconds delay);
std::string disconnected_detail();       // orderly end
std::string_view disconnected_text();    // kept as previous error
std::string_view login_screen_detail();  // stepping aside

// The viewers' signalling address for the agent's.
std::string viewer_signal_url(std::string_view agent_url);

// True for any unencrypted "ws://" address (scheme in any letter case).
bool is_test_server_url(std::string_view url);

// Success, or the error "bad_url".
Status check_server_url(std::string_view url);

// The wait between attempts: 1 s, doubling after each full wait, at most 30 s.
class Backoff {
 public:
  explicit Backoff(std::chrono::seconds initial = std::chrono::seconds(1),
                   std::chrono::seconds max = std::chrono::seconds(30))
      : initial_(initial), max_(max), current_(initial) {}

  std::chrono::seconds current() const { return current_; }
  // The wait elapsed: the next one is twice as long, up to the maximum.
  void elapsed() { current_ = std::min(current_ * 2, max_); }
  // An orderly end, the reconnect signal or the end of stepping aside.
  void reset() { current_ = initial_; }

 private:
  std::chrono::seconds initial_, max_, current_;
};

}  // namespace velmora::signal_client

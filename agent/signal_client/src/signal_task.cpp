/*
 * Keeps the agent connected by running signal_loop again and again and publishing the connection
 * status around each attempt. While a login-screen agent is active it hands the sessions over once
 * and then polls. Otherwise it connects, clears the link state when the connection ends, and waits
 * for the backoff delay or a reconnect signal. The loop has no exit of its own.
 */
#include "agent/signal_client/signal_task.hpp"

#include "agent/signal_client/handover.hpp"
#include "agent/signal_client/signal_loop.hpp"
#include "agent/signal_client/signal_text.hpp"
#include "platform/log.hpp"

namespace velmora::signal_client {

namespace {

constexpr std::string_view kTarget = "agent::signal_client";
constexpr auto kStepAsidePoll = std::chrono::seconds(1);

// Tells a lost connection from one that ended because the user changed the settings.
bool same_connection(const state::Connection& a, const state::Connection& b) {
  return a.server_url == b.server_url && a.access_token == b.access_token &&
         a.from_command_line == b.from_command_line;
}

}  // namespace

runtime::Task<void> signal_task(std::shared_ptr<const context::AgentContext> ctx,
                                std::optional<std::string> enrollment_token,
                                std::shared_ptr<tls::TlsConfig> tls, WsTimings timings) {
  using protocol::ConnectionState;
  state::AgentState& st = *ctx->state;
  Clock& clock = *ctx->clock;
  const runtime::Executor ex = co_await runtime::asio::this_coro::executor;
  Backoff delay;
  std::string previous_error;
  bool stepping_aside = false;
  runtime::Timer wait_until(ex, clock);
  runtime::Wake reconnect(ctx->signals->reconnect);
  runtime::Selector select;

  for (;;) {
    if (login_screen_agent_active(*ctx)) {
      if (!stepping_aside) {
        // Guards the status change and the handover, so they happen once per takeover and not at
        // every one-second poll.
        stepping_aside = true;
        log::info(kTarget, "the login-screen agent serves this device; stepping aside");
        st.set_connection_status(ConnectionState::Connecting, std::string(login_screen_detail()));
        co_await hand_over_sessions(*ctx);
      }
      auto poll = runtime::sleep(clock, kStepAsidePoll);
      co_await std::move(poll);
      continue;
    }
    if (stepping_aside) {
      stepping_aside = false;
      delay.reset();
      previous_error.clear();
      log::info(kTarget, "the login-screen agent has stopped; connecting again");
    }

    // A copy, because the settings may change while connected; it is compared with the current
    // ones afterwards.
    const state::Connection snapshot = st.connection();
    st.set_connection_status(ConnectionState::Connecting,
                             previous_error.empty() ? connecting_detail(snapshot.server_url)
                                                    : reconnecting_detail(previous_error));
    auto connection = signal_loop(snapshot, enrollment_token, ctx, tls, timings);
    Status outcome = co_await std::move(connection);
    st.set_server_link(std::nullopt);
    st.clear_device_statuses();
    // Skips the error status and the wait, since the next turn sets the stepping-aside text.
    if (login_screen_agent_active(*ctx)) continue;

    if (!outcome) {
      log::warn(kTarget, "signalling: {:#}", outcome.error());
      std::string user_text =
          link_error_text(outcome.error().full(), !snapshot.access_token.empty());
      st.set_connection_status(ConnectionState::Error, retry_detail(user_text, delay.current()));
      previous_error = std::move(user_text);
    } else {
      log::info(kTarget, "signalling connection closed");
      delay.reset();
      // With changed settings the end was intended, so no disconnection error is shown.
      if (same_connection(snapshot, st.connection())) {
        st.set_connection_status(ConnectionState::Error, disconnected_detail());
        previous_error = std::string(disconnected_text());
      }
    }

    wait_until.set(clock.now() + delay.current());
    auto chosen_wait = select(wait_until, reconnect);
    runtime::Source* ready = co_await std::move(chosen_wait);
    // Disarms the timer in case the reconnect signal won.
    wait_until.set(std::nullopt);
    if (ready == &wait_until) {
      // Only a wait that ran its full length advances the backoff; a reconnect signal starts it
      // afresh and drops the old error text.
      delay.elapsed();
    } else {
      delay.reset();
      previous_error.clear();
    }
  }
}

}  // namespace velmora::signal_client

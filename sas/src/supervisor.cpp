/*
 * Decides once per cycle whether a console agent should be running and starts, ends or delays it
 * accordingly. Each pass reads the console state, stores a signed-in user's identity, checks the
 * current child, perhaps launches a new one, then sleeps until the cycle time is over or the stop
 * signal changes. Console queries, identity storage and launches run on the blocking pool, but the
 * loop awaits each one, so its local state needs no lock. At most one child is tracked at a time.
 */
#include "sas/supervisor.hpp"

#include <sys/wait.h>

#include <algorithm>

#include "platform/log.hpp"
#include "runtime/select.hpp"

namespace velmora::sas {
namespace {

using std::chrono::seconds;
constexpr std::string_view kTarget = "sas::supervisor";

constexpr auto kFirstBackoff = seconds(2);
constexpr auto kMaxBackoff = seconds(60);
constexpr auto kNotStartedRetry = seconds(5);

// Rounds down, so a test for more than 4 first holds at 5 full seconds: 4.9 s gives 4 and 5.0 s
// gives 5.
long whole_seconds(Clock::duration d) {
  return static_cast<long>(std::chrono::floor<seconds>(d).count());
}

// Starting from 2 s, repeated calls give 4, 8, 16, 32 and then 60, where 64 is cut to the maximum
// and stays.
Clock::duration doubled(Clock::duration b) {
  return std::clamp<Clock::duration>(b * 2, kFirstBackoff, kMaxBackoff);
}

bool same_state(const platform::ConsoleState& a, const platform::ConsoleState& b) {
  return a.session_id == b.session_id && a.locked == b.locked && a.user == b.user;
}

// The agent may run on a known console that is its own session and locked or signed out.
bool may_run(const std::optional<platform::ConsoleState>& s) {
  return s && (!s->user || s->locked);
}

}  // namespace

SupervisorEnv supervisor_env(const LaunchEnv& launch) {
  // The three callbacks share this one copy, so they stay valid after the caller's LaunchEnv is
  // gone.
  auto env_ptr = std::make_shared<LaunchEnv>(with_defaults(launch));
  SupervisorEnv env;
  env.clock = launch.clock;
  env.console_state = [env_ptr] { return platform::console_state(env_ptr->sessions); };
  env.remember_identity = [env_ptr](std::uint32_t id) { return remember_identity(id, *env_ptr); };
  env.launch = [env_ptr](const platform::ConsoleState& s, std::shared_ptr<KillJob> job) {
    return launch_console_agent(s, job, *env_ptr);
  };
  return env;
}

runtime::Task<void> supervise_console_agent(runtime::Runtime& rt, StopReceiver stop,
                                            SupervisorEnv env) {
  auto& clock = *env.clock;
  // Released with this task (also when it is cancelled): the agents still in it are killed.
  auto job = std::make_shared<KillJob>();
  Clock::duration backoff = kFirstBackoff;
  // Already due, so the first agent does not wait for a backoff.
  Clock::time_point next_start = clock.now();
  std::optional<ConsoleAgentChild> child;
  std::optional<std::optional<platform::ConsoleState>> suppressed;
  std::optional<std::pair<std::uint32_t, std::string>> remembered;
  std::optional<Clock::time_point> last_identity_lookup;
  std::optional<std::string> last_start_failure;
  std::optional<std::string> last_refusal;

  auto ex = co_await runtime::asio::this_coro::executor;
  for (;;) {
    auto read_op = runtime::run_blocking(rt.blocking_pool(), env.console_state, "console state");
    auto read = co_await std::move(read_op);
    // A failed query counts as an unknown console, on which no agent may run.
    std::optional<platform::ConsoleState> state = read ? *read : std::nullopt;

    // The identity of a signed-in console user, stored at most every 10 s until it sticks.
    if (state && state->user) {
      std::pair<std::uint32_t, std::string> candidate{state->session_id, *state->user};
      // The pair covers session and user, so a change of either is stored anew. The time is noted
      // before the attempt, so failures are limited too, and a new user may have to wait out the
      // rest of the 10 s.
      if (candidate != remembered &&
          (!last_identity_lookup || whole_seconds(clock.now() - *last_identity_lookup) >= 10)) {
        last_identity_lookup = clock.now();
        auto store = [&env, id = state->session_id] { return env.remember_identity(id); };
        auto store_op =
            runtime::run_blocking(rt.blocking_pool(), std::move(store), "identity store");
        auto stored = co_await std::move(store_op);
        if (stored && *stored) remembered = candidate;
      }
    }

    // Suppression lasts only while session, lock state and user all stay the same; an unknown
    // console on either side lifts it.
    if (suppressed && !(state && *suppressed && same_state(*state, **suppressed)))
      suppressed.reset();

    bool running = false;
    if (child) {
      auto exit = poll_child(*child);
      if (!exit) {
        running = true;
        // An agent that may no longer run, or whose session is not the console's, gets 5 s to
        // leave by itself. If the console becomes suitable again in that time, the count starts
        // over.
        if (may_run(state) && state->session_id == child->session) {
          child->stop_since.reset();
        } else if (!child->stop_since) {
          child->stop_since = clock.now();
        } else if (whole_seconds(clock.now() - *child->stop_since) > 4) {
          log::event(log::Level::Warn, kTarget, {{"session", child->session}},
                     "console agent did not stop by itself; ending it");
          end_child(*child);
          child->ended_by_supervisor = true;
        }
      } else {
        const long secs = whole_seconds(clock.now() - child->started);
        // A child killed by a signal has no exit code: the supervisor's own end counts as 1,
        // any other signal N as 128 + N.
        std::optional<int> code = exit->code;
        if (!code && exit->signal) code = child->ended_by_supervisor ? 1 : 128 + *exit->signal;
        std::vector<log::Field> fields{{"session", child->session}, {"secs", secs}};
        if (code) fields.emplace_back("code", *code);
        if (exit->signal) fields.emplace_back("signal", *exit->signal);
        log::event(log::Level::Info, kTarget, std::move(fields), "console agent ended");
        if (code == 0) {
          backoff = kFirstBackoff;
        } else if (code == 3) {
          // Exit code 3 holds back further starts until the console state changes, however much
          // time passes.
          suppressed = state;
          backoff = kFirstBackoff;
        } else {
          // A run of 60 s or more resets the delay to 2 s. A shorter one doubles it: failing after
          // 10 s with a backoff of 2 s means a wait of 4 s, and the next quick failure 8 s.
          backoff = secs > 59 ? Clock::duration(kFirstBackoff) : doubled(backoff);
        }
        next_start = clock.now() + backoff;
        // The child is reaped, so its number can be reused; left in the job, it could get an
        // unrelated group killed when the job closes.
        job->remove(child->pid);
        child.reset();
      }
    }

    if (!running && !child && !suppressed && clock.now() >= next_start && may_run(state)) {
      // The closure holds its own share of the job, so the job stays open for as long as the
      // launch needs it.
      auto launch = [&env, s = *state, job] { return env.launch(s, job); };
      auto launch_op = runtime::run_blocking(rt.blocking_pool(), std::move(launch), "start task");
      auto launched = co_await std::move(launch_op);
      std::optional<std::string> failure;
      if (!launched) {
        failure = fmt::format("start task: {:#}", launched.error());
      } else if (auto* started = std::get_if<ConsoleAgentChild>(&*launched)) {
        log::event(log::Level::Info, kTarget,
                   {{"session", state->session_id}, {"locked", state->locked}},
                   "console agent started");
        last_start_failure.reset();
        last_refusal.reset();
        // The backoff is kept on a successful start; how the agent ends decides whether it is
        // reset or grows.
        child = std::move(*started);
      } else if (std::holds_alternative<NotStarted>(*launched)) {
        next_start = clock.now() + kNotStartedRetry;
      } else if (auto* refused = std::get_if<Refused>(&*launched)) {
        // Retries come every 5 s, so a refusal is logged only when its reason differs from the
        // last one.
        if (refused->why != last_refusal) {
          log::event(log::Level::Warn, kTarget, {{"session", state->session_id}},
                     "not starting the console agent: {}", refused->why);
          last_refusal = refused->why;
        }
        next_start = clock.now() + kNotStartedRetry;
      } else {
        failure = std::get<Error>(*launched).full();
      }
      if (failure) {
        if (*failure != last_start_failure) {
          log::error(kTarget, "cannot start the console agent: {}", *failure);
          last_start_failure = *failure;
        }
        // Failed starts in a row wait 4, 8, 16, 32 and then 60 s. Unlike a refusal, they lengthen
        // the delay.
        backoff = doubled(backoff);
        next_start = clock.now() + backoff;
      }
    }

    runtime::Selector select;
    runtime::Wake stopped(stop.changed());
    runtime::Timer wait(ex, clock);
    // Counted from the end of the work, so a slow pass delays the next one and passes never
    // overlap.
    wait.set(clock.now() + env.cycle);
    if (env.idle) env.idle();
    co_await select(stopped, wait);
    if (stop.stopped()) break;
  }
  if (child) {
    // On stop the agent gets no grace period. waitid then blocks until it has exited and reaps it,
    // so no zombie is left and its number can leave the job.
    end_child(*child);
    siginfo_t info{};
    ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child->process.get()), &info,
             WEXITED);
    job->remove(child->pid);
  }
}

}  // namespace velmora::sas

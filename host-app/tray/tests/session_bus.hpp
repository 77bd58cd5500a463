// Test support for the tray's bus tests: a private session bus for the whole test process (no
// service activation, so nothing but what a test starts answers), python3-dbusmock services on
// it, a thread that runs a GMainContext the way the shell's main thread does, and sync calls.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/files.hpp"
#include "platform/testing/process.hpp"

namespace velmora::host::tray::testing {

using velmora::testing::eventually;

using velmora::testing::Process;

// A child's command line such that it dies with the test process, even when that one crashes.
inline std::vector<std::string> tied(std::vector<std::string> args) {
  args.insert(args.begin(), {"setpriv", "--pdeathsig", "KILL", "--"});
  return args;
}

class SessionBus {
 public:
  // The process's one private bus; it becomes the session bus before GLib first looks for it.
  static SessionBus& get() {
    static SessionBus bus;
    return bus;
  }
  const std::string& address() const { return address_; }

  // A connection of the test's own, apart from the one the code under test shares.
  GDBusConnection* connection() const { return conn_; }

  // A method call's reply, or nothing (the error is reported as a test failure when `expect`).
  GVariant* call(const std::string& dest, const std::string& path, const std::string& iface,
                 const std::string& method, GVariant* args, bool expect = true) const {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(conn_, dest.c_str(), path.c_str(), iface.c_str(),
                                                  method.c_str(), args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
      if (expect) ADD_FAILURE() << method << ": " << error->message;
      g_clear_error(&error);
    }
    return reply;
  }

  bool has_owner(const std::string& name) const {
    GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "NameHasOwner", g_variant_new("(s)", name.c_str()), false);
    if (!r) return false;
    gboolean owned = FALSE;
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
    return owned;
  }

 private:
  SessionBus() {
    auto socket = dir_.path() / "bus";
    auto config = dir_.path() / "session.conf";
    velmora::testing::write_file(
        config,
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
        "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig>"
        "<type>session</type><listen>unix:path=" +
            socket.string() +
            "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
            "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
            "<allow own=\"*\"/></policy></busconfig>\n");
    address_ = "unix:path=" + socket.string();
    daemon_ = Process(
        tied({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile"}));
    EXPECT_TRUE(velmora::testing::wait_until_listening(socket));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    GError* error = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!conn_) ADD_FAILURE() << "test bus connection: " << error->message;
    g_clear_error(&error);
  }

  velmora::testing::TempDir dir_{"velmora-bus"};
  std::string address_;
  Process daemon_;
  GDBusConnection* conn_ = nullptr;
};

// A python3-dbusmock service on the private bus, up once `name` has an owner.
class MockService {
 public:
  MockService(const std::string& name, std::vector<std::string> args) : name_(name) {
    auto& bus = SessionBus::get();
    std::vector<std::string> argv{"/usr/bin/python3", "-m", "dbusmock"};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = Process(tied(std::move(argv)));
    EXPECT_TRUE(eventually([&] { return bus.has_owner(name); })) << name << " did not come up";
  }
  ~MockService() {
    process_ = Process();
    eventually([&] { return !SessionBus::get().has_owner(name_); });
  }

  // The calls of `method` the service took, as their argument tuples.
  std::vector<GVariant*> calls(const std::string& path, const std::string& method) const {
    std::vector<GVariant*> out;
    GVariant* r = SessionBus::get().call(name_, path, "org.freedesktop.DBus.Mock", "GetMethodCalls",
                                         g_variant_new("(s)", method.c_str()));
    if (!r) return out;
    GVariant* list = g_variant_get_child_value(r, 0);
    for (gsize i = 0; i < g_variant_n_children(list); ++i) {
      GVariant* call = g_variant_get_child_value(list, i);
      out.push_back(g_variant_get_child_value(call, 1));  // (t av): the arguments
      g_variant_unref(call);
    }
    g_variant_unref(list);
    g_variant_unref(r);
    return out;
  }

 private:
  std::string name_;
  Process process_;
};

// The text of argument `i` of a call's `av`.
inline std::string text_arg(GVariant* args, gsize i) {
  GVariant* boxed = g_variant_get_child_value(args, i);
  GVariant* v = g_variant_get_variant(boxed);
  std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)
                        ? g_variant_get_string(v, nullptr)
                        : std::string("<not a text>");
  g_variant_unref(v);
  g_variant_unref(boxed);
  return out;
}

// A thread running the process's default GMainContext, as the shell's main thread does (some of
// libdbusmenu's work is queued there whatever the thread-default context is).
class MainThread {
 public:
  MainThread()
      : context_(g_main_context_ref(g_main_context_default())),
        loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] { g_main_loop_run(loop_); });
  }
  ~MainThread() {
    // Quit from inside the loop: a quit sent before the loop runs would be lost.
    GSource* idle = g_idle_source_new();
    g_source_set_callback(
        idle,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(idle, context_);
    g_source_unref(idle);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // Runs `f` on the thread (never on the caller's) and waits for it, at most 10 s.
  template <class F>
  auto run(F f) -> decltype(f()) {
    using R = decltype(f());
    // `ready` publishes the job to the thread sanitizer, which does not see GLib's own locks.
    struct Job {
      F f;
      std::promise<R> done;
      std::atomic<bool> ready{false};
    };
    auto* job = new Job{std::move(f), {}};
    auto future = job->done.get_future();
    job->ready.store(true, std::memory_order_release);
    GSource* idle = g_idle_source_new();
    g_source_set_callback(
        idle,
        [](gpointer data) -> gboolean {
          std::unique_ptr<Job> job(static_cast<Job*>(data));
          (void)job->ready.load(std::memory_order_acquire);
          if constexpr (std::is_void_v<R>) {
            job->f();
            job->done.set_value();
          } else {
            job->done.set_value(job->f());
          }
          return G_SOURCE_REMOVE;
        },
        job, nullptr);
    g_source_attach(idle, context_);
    g_source_unref(idle);
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the main thread did not answer";
      std::abort();
    }
    return future.get();
  }

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

}  // namespace velmora::host::tray::testing

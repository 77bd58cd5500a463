// Shared helpers of the service's tests: running tasks, and the platform's test helpers.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/use_future.hpp>

#include "platform/testing/files.hpp"
#include "platform/testing/log_recorder.hpp"
#include "platform/testing/mock_logind.hpp"
#include "platform/testing/process.hpp"
#include "runtime/runtime.hpp"

extern char** environ;

namespace velmora::sas::testing {

using velmora::testing::eventually;
using velmora::testing::LogRecorder;
using velmora::testing::MockLogind;
using velmora::testing::Process;
using velmora::testing::read_file;
using velmora::testing::run_command;
using velmora::testing::TempDir;
using velmora::testing::write_file;

// Runs a task on the runtime and waits for it at most `limit`.
template <class T>
T run_task(runtime::Runtime& rt, runtime::Task<T> task,
           std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto f = runtime::asio::co_spawn(rt.make_strand(), std::move(task), runtime::asio::use_future);
  EXPECT_EQ(f.wait_for(limit), std::future_status::ready);
  return f.get();
}

}  // namespace velmora::sas::testing

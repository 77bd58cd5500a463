// The shapes of co_await that GCC 12 compiles right, beside the two it does not (runtime.hpp).
// Each object counts its constructions and destructions; a second destruction of one address is
// the fault this guards against.
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/runtime.hpp"

// The miscompiled shapes run where they are known to compile right.
#if defined(__clang__)
#define VELMORA_COROUTINE_FAULTS_MENDED 1
#else
#define VELMORA_COROUTINE_FAULTS_MENDED 0
#endif

namespace velmora::runtime {
namespace {

// Addresses alive now and destructions of an address that was not alive.
struct Ledger {
  std::set<const void*> alive;
  int stray_destructions = 0;
};
Ledger* ledger = nullptr;

struct Counted {
  int v = 0;
  explicit Counted(int x) : v(x) { ledger->alive.insert(this); }
  Counted(const Counted& o) : v(o.v) { ledger->alive.insert(this); }
  Counted(Counted&& o) noexcept : v(o.v) { ledger->alive.insert(this); }
  Counted& operator=(const Counted&) = default;
  Counted& operator=(Counted&&) = default;
  ~Counted() {
    if (ledger->alive.erase(this) == 0) ++ledger->stray_destructions;
  }
};

struct Pair {
  Counted a;
  Counted b;
};

Task<void> suspend_once() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

Task<int> take_value(Counted c) {
  co_await suspend_once();
  co_return c.v;
}

Task<int> take_ref(const Counted& c) {
  co_await suspend_once();
  co_return c.v;
}

Task<int> take_string(std::string s) {
  co_await suspend_once();
  co_return static_cast<int>(s.size());
}

Task<int> take_pair(Pair p) {
  co_await suspend_once();
  co_return p.a.v + p.b.v;
}

Task<int> answer(int v) {
  co_await suspend_once();
  co_return v;
}

// The next value of a count down from `n`, empty at zero.
Task<std::optional<Counted>> count_down(int& n) {
  co_await suspend_once();
  if (n == 0) co_return std::nullopt;
  co_return Counted{n--};
}

int plus(const Counted& c, int v) {
  return c.v + v;
}

int eights = 0;
void count_eight() {
  ++eights;
}

Task<void> test_then_call() {
  const int v = co_await answer(8);
  if (v == 8) count_eight();
}

#if VELMORA_COROUTINE_FAULTS_MENDED
Task<void> await_in_condition_then_call() {
  if (co_await answer(8) == 8) count_eight();
}
#endif

class CoroutineShapes : public ::testing::Test {
 protected:
  CoroutineShapes() { ledger = &ledger_; }
  ~CoroutineShapes() override { ledger = nullptr; }

  // Runs the coroutine to its end on one thread and returns what it left in `out`.
  template <class F>
  int run(F f) {
    asio::io_context io;
    int out = 0;
    asio::co_spawn(io, f(out), asio::detached);
    io.run();
    return out;
  }

  void expect_balanced() {
    EXPECT_EQ(ledger_.stray_destructions, 0);
    EXPECT_TRUE(ledger_.alive.empty());
  }

  Ledger ledger_;
};

// Temporaries of class type in the operand of co_await, and beside it, live to the end of the
// full-expression and are destroyed once: direct `co_await f(...)` calls need no named operation.
TEST_F(CoroutineShapes, TemporariesOfAwaitedCallsAreDestroyedOnce) {
  EXPECT_EQ(run([](int& out) -> Task<void> { out = co_await take_value(Counted{1}); }), 1);
  EXPECT_EQ(run([](int& out) -> Task<void> { out = co_await take_ref(Counted{2}); }), 2);
  EXPECT_EQ(run([](int& out) -> Task<void> { out = plus(Counted{3}, co_await answer(4)); }), 7);
  EXPECT_EQ(run([](int& out) -> Task<void> { out = co_await take_string(std::string(100, 'x')); }),
            100);
  expect_balanced();
}

// A value declared in a loop's condition, left by co_return after a suspension.
TEST_F(CoroutineShapes, ConditionValueLeftByReturnIsDestroyedOnce) {
  EXPECT_EQ(run([](int& out) -> Task<void> {
              int n = 3;
              while (auto c = co_await count_down(n)) {
                out = c->v;
                if (c->v == 1) co_return;
              }
            }),
            1);
  expect_balanced();
}

// A braced aggregate with members that have destructors: named in a statement of its own it is
// destroyed once; built inside an awaited full-expression GCC 12 destroys its members twice.
TEST_F(CoroutineShapes, BracedAggregateIsNamedBeforeTheAwait) {
  EXPECT_EQ(run([](int& out) -> Task<void> {
              Pair p{Counted{1}, Counted{2}};
              out = co_await take_pair(std::move(p));
            }),
            3);
  expect_balanced();
#if VELMORA_COROUTINE_FAULTS_MENDED
  EXPECT_EQ(run([](int& out) -> Task<void> {
              out = co_await take_pair(Pair{Counted{1}, Counted{2}});
            }),
            3);
  expect_balanced();
#endif
}

// An awaited result tested by if: taken in a statement of its own first. GCC 12 crashes on
// resumption when the condition itself awaits the call and the branch calls a function.
TEST_F(CoroutineShapes, AwaitedResultIsTakenBeforeTheIf) {
  eights = 0;
  run([](int&) { return test_then_call(); });
  EXPECT_EQ(eights, 1);
#if VELMORA_COROUTINE_FAULTS_MENDED
  run([](int&) { return await_in_condition_then_call(); });
  EXPECT_EQ(eights, 2);
#endif
}

}  // namespace
}  // namespace velmora::runtime

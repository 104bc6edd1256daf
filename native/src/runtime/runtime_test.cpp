#include "runtime/runtime.h"

#include <gtest/gtest.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/blocking.h"
#include "platform/platform.h"
#include "testing/within.h"

namespace kelvra::runtime {
namespace {

// Latch on a mutex and a condition variable: libstdc++ 12 builds
// Latch on its atomic wait, which can miss a wake-up on systems
// without futexes (Windows), and the test would hang instead of fail.
class Latch {
 public:
  explicit Latch(int count) : count_(count) {}
  void count_down() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) changed_.notify_all();
  }
  // False when the count did not reach zero within the tests' patience.
  [[nodiscard]] bool wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, testing::k_patience, [this] { return count_ <= 0; });
  }
  [[nodiscard]] bool arrive_and_wait() {
    count_down();
    return wait();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_;
};

// Waits for the latch in the test's own thread, within the tests' patience.
void wait_or_end(Latch& latch, std::string_view what) {
  if (!latch.wait()) testing::give_up_waiting_for(what);
}

Task<int> answer(int value) { co_return value * 2; }

Task<Result<int>> add_answers(int a, int b) {
  const int x = co_await answer(a);
  const int y = co_await answer(b);
  if (x + y < 0) co_return fail("negative");
  co_return x + y;
}

TEST(Runtime, TasksComposeAndBlockOnGivesTheResult) {
  EXPECT_EQ(block_on(add_answers(2, 3)), Result<int>(10));
  EXPECT_EQ(block_on(add_answers(-5, 1)), Result<int>(fail("negative")));
}

Task<bool> runs_on_worker() { co_return on_worker(); }

TEST(Runtime, TasksRunOnWorkersNotOnTheCaller) {
  EXPECT_FALSE(on_worker());
  EXPECT_TRUE(block_on(runs_on_worker()));
  EXPECT_GE(worker_count(), 1u);
  EXPECT_EQ(worker_count(), platform::processor_count());
}

Task<std::pair<bool, bool>> where_blocking_is_forbidden() {
  const bool on_the_worker = blocking_forbidden_on_this_thread();
  auto ask = [] { return blocking_forbidden_on_this_thread(); };
  auto on_the_pool = co_await blocking(std::move(ask));
  co_return std::pair{on_the_worker, on_the_pool.value_or(true)};
}

// The workers are the threads that must never block; the blocking pool's
// threads, and the caller's, may.
TEST(Runtime, OnlyTheWorkersAreMarkedAsNeverBlocking) {
  EXPECT_FALSE(blocking_forbidden_on_this_thread());
  EXPECT_EQ(block_on(where_blocking_is_forbidden()), std::pair(true, false));
}

// Waiting for a task is a wait for whatever it waits on, the network too:
// the main thread never does it, nor a worker.
TEST(Runtime, BlockOnIsAWaitThatNeitherTheMainThreadNorAWorkerMakes) {
  if (!blocking_checked()) GTEST_SKIP() << "release builds do not check where calls may block";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        const ForbidWaitingOnThisThread main_thread;
        (void)block_on(answer(1));
      },
      "Kelvra: runtime::block_on waits for another process or the network, and it was called on "
      "the main thread; run it through runtime::blocking");
  EXPECT_DEATH(
      {
        std::thread worker_like([] {
          forbid_blocking_on_this_thread();
          (void)block_on(answer(1));
        });
        worker_like.join();
      },
      "Kelvra: runtime::block_on may block, and it was called on a runtime worker");
}

Task<long> sum_sequentially(int count) {
  long sum = 0;
  for (int i = 0; i < count; ++i) sum += co_await answer(1);
  co_return sum;
}

// A child that finishes at once hands control straight back; a stack
// that grew per await would overflow long before a million awaits.
TEST(Runtime, ManySequentialAwaitsDoNotGrowTheStack) {
  EXPECT_EQ(block_on(sum_sequentially(1'000'000)), 2'000'000);
}

TEST(Runtime, UnstartedTaskIsDestroyedWithoutRunning) {
  bool ran = false;
  auto make = [](bool& flag) -> Task<void> {
    flag = true;
    co_return;
  };
  { Task<void> task = make(ran); }
  EXPECT_FALSE(ran);
}

Task<Result<bool>> blocking_ran_on_a_worker() {
  auto ran_on_a_worker = co_await blocking([] { return on_worker(); });
  if (!on_worker()) co_return fail("resumed off the workers");
  co_return ran_on_a_worker;
}

TEST(Runtime, BlockingWorkRunsOffTheWorkersAndResumesOnOne) {
  auto ran_on_a_worker = block_on(blocking_ran_on_a_worker());
  ASSERT_TRUE(ran_on_a_worker.has_value()) << error_to_string(ran_on_a_worker.error());
  EXPECT_FALSE(*ran_on_a_worker) << "the blocking job ran on a worker";
}

Task<Result<std::string>> blocking_with_owned_state(std::string name) {
  std::string suffix = "-done";
  // Named first: see the note on g++ 12 in runtime.h.
  auto join = [name, suffix] { return name + suffix; };
  auto joined = co_await blocking(std::move(join));
  co_return joined;
}

// Captures and results that own memory come through intact (a sanitizer
// build catches a double destruction).
TEST(Runtime, BlockingWorkCarriesOwnedValuesBothWays) {
  const std::string long_name(100, 'n');
  EXPECT_EQ(block_on(blocking_with_owned_state(long_name)),
            Result<std::string>(long_name + "-done"));
}

Task<Result<int>> await_started(Started<int>& started) { co_return co_await started; }

// A started job runs with nothing awaiting it yet; its outcome waits for the
// task that awaits it later.
TEST(Runtime, StartedBlockingWorkRunsBeforeItIsAwaited) {
  Latch ran(1);
  Started<int> started = start_blocking([&ran] {
    ran.count_down();
    return 7;
  });
  wait_or_end(ran, "a started job to run with nothing awaiting it");
  auto outcome = block_on(await_started(started));
  ASSERT_TRUE(outcome.has_value()) << error_to_string(outcome.error());
  EXPECT_EQ(*outcome, 7);
}

Task<Result<Result<void>>> blocking_that_fails() {
  co_return co_await blocking([]() -> Result<void> { return fail("disk full"); });
}

TEST(Runtime, BlockingWorkOwnErrorIsKeptApartFromTheRuntimeReport) {
  auto outcome = block_on(blocking_that_fails());
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(error_to_string(outcome->error()), "disk full");
}

// More tasks than workers each wait for a blocking job, and the jobs only
// finish once all of them have started. If waiting held a worker, at most
// worker_count() jobs would ever start and this would hang.
Task<void> wait_at_gate(Latch& gate, std::atomic<int>& finished, Latch& all_done) {
  auto waited = co_await blocking([&gate] { return gate.arrive_and_wait(); });
  if (waited.value_or(false) && on_worker()) finished.fetch_add(1);
  all_done.count_down();
}

TEST(Runtime, WaitingForBlockingWorkDoesNotHoldAWorker) {
  const int count = static_cast<int>(worker_count()) * 4 + 3;
  Latch gate(count);
  Latch all_done(count);
  std::atomic<int> finished{0};
  for (int i = 0; i < count; ++i) spawn(wait_at_gate(gate, finished, all_done));
  wait_or_end(all_done, "every task that waits for a blocking job to finish");
  EXPECT_EQ(finished.load(), count);
}

#if defined(__GLIBC__)
// The allocator's arenas as glibc lists them, its main arena included.
std::size_t allocator_arenas() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* stream = open_memstream(&text, &size);
  if (stream == nullptr) return 0;
  malloc_info(0, stream);
  std::fclose(stream);
  std::size_t count = 0;
  for (std::string_view rest(text, size); rest.find("<heap nr=") != std::string_view::npos;
       ++count) {
    rest.remove_prefix(rest.find("<heap nr=") + 1);
  }
  std::free(text);
  return count;
}

Task<void> allocate_at_gate(Latch& gate, Latch& all_done) {
  auto hold = [&gate] {
    std::vector<char> held(4096);
    return gate.arrive_and_wait() && !held.empty();
  };
  (void)co_await blocking(std::move(hold));
  all_done.count_down();
}

// glibc gives each new thread an arena of its own, up to eight per core, and
// memory freed in one serves only its own threads: the pool's threads,
// many at once when the library checks every app, share as many arenas as
// there are workers.
TEST(Runtime, BlockingThreadsShareAsManyAllocatorArenasAsThereAreWorkers) {
  constexpr int k_count = 64;
  Latch gate(k_count);
  Latch all_done(k_count);
  for (int i = 0; i < k_count; ++i) spawn(allocate_at_gate(gate, all_done));
  wait_or_end(all_done, "every job that allocates while the others hold their threads");
  EXPECT_LE(allocator_arenas(), std::max<std::size_t>(2, worker_count()));
}
#endif

Task<void> busy_task(int index, std::atomic<long>& total, Latch& all_done) {
  const int doubled = co_await answer(index);
  auto plus_one = [doubled] { return doubled + 1; };
  auto from_pool = co_await blocking(plus_one);
  if (from_pool) total.fetch_add(*from_pool);
  all_done.count_down();
}

TEST(Runtime, ThousandsOfConcurrentTasksAllFinishWithTheirOwnResults) {
  constexpr int k_count = 5000;
  std::atomic<long> total{0};
  Latch all_done(k_count);
  for (int i = 0; i < k_count; ++i) spawn(busy_task(i, total, all_done));
  wait_or_end(all_done, "the concurrent tasks to finish");
  // sum of (2i + 1) for i in [0, n) is n^2.
  EXPECT_EQ(total.load(), long{k_count} * k_count);
}

struct NotAnException {};

Task<Result<int>> blocking_that_throws(int which) {
  auto job = [which]() -> int {
    switch (which) {
      case 0:
        throw std::runtime_error("index \"7\" out of range\n");
      case 1:
        throw NotAnException{};
      case 2:
        throw "plain text";
      default:
        throw std::string("a string");
    }
  };
  co_return co_await blocking(job);
}

TEST(Runtime, BlockingJobThatThrowsGivesThePanicReport) {
  struct Case {
    int which;
    std::string pattern;
  };
  const Case cases[] = {
      {0, R"(task (\d+) panicked with message "index \\"7\\" out of range\\n")"},
      {1, R"(task (\d+) panicked)"},
      {2, R"(task (\d+) panicked with message "plain text")"},
      {3, R"(task (\d+) panicked with message "a string")"},
  };
  unsigned long last_id = 0;
  for (const Case& c : cases) {
    auto outcome = block_on(blocking_that_throws(c.which));
    ASSERT_FALSE(outcome.has_value()) << c.which;
    const std::string text = error_to_string(outcome.error());
    std::smatch match;
    ASSERT_TRUE(std::regex_match(text, match, std::regex(c.pattern))) << text;
    const unsigned long id = std::stoul(match[1]);
    EXPECT_GT(id, last_id) << "task numbers are unique and increasing";
    last_id = id;
  }
}

Task<int> throws_directly() {
  throw std::logic_error("escaped");
  co_return 0;
}

Task<void> spawned_that_throws(Latch& done) {
  done.count_down();
  throw std::runtime_error("nobody listens");
  co_return;
}

TEST(Runtime, FaultsEscapingTasksReachBlockOnAndSpawnSurvivesThem) {
  EXPECT_THROW(block_on(throws_directly()), std::logic_error);
  Latch done(1);
  spawn(spawned_that_throws(done));
  wait_or_end(done, "the task whose fault escaped");
  // The workers still run tasks afterwards.
  EXPECT_EQ(block_on(answer(21)), 42);
}

}  // namespace
}  // namespace kelvra::runtime

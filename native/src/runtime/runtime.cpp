#include "runtime/runtime.h"

#include <fmt/format.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/blocking.h"
#include "base/text.h"
#include "platform/platform.h"

namespace kelvra::runtime {
namespace {

thread_local bool t_on_worker = false;

#if defined(__GLIBC__)
// glibc gives each new thread an allocator arena of its own, up to eight per
// core of the machine, and what is freed in an arena serves only the threads
// that use it. The blocking pool runs a burst of short jobs (the library
// checks every app at once) on a hundred threads or more, and each of
// dozens of arenas kept a few megabytes of its own, more of them after each
// refresh. As many arenas as workers keep that bounded. Set before main,
// before threads that would fix glibc's limit.
[[maybe_unused]] const bool g_arenas_limited = [] {
  return mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, platform::processor_count()))) == 1;
}();
#endif

// The fixed set of workers and their one queue of ready coroutines.
class Workers {
 public:
  Workers() {
    const unsigned count = platform::processor_count();
    threads_.reserve(count);
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
    // The runtime lives until the process ends; nobody joins its threads.
    for (auto& thread : threads_) thread.detach();
  }

  void push(std::coroutine_handle<> handle) {
    {
      std::lock_guard lock(mutex_);
      ready_.push_back(handle);
    }
    ready_changed_.notify_one();
  }

  std::size_t size() const { return threads_.size(); }

 private:
  void work() {
    t_on_worker = true;
    forbid_blocking_on_this_thread();
    for (;;) {
      std::coroutine_handle<> next;
      {
        std::unique_lock lock(mutex_);
        ready_changed_.wait(lock, [&] { return !ready_.empty(); });
        next = ready_.front();
        ready_.pop_front();
      }
      next.resume();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_changed_;
  std::deque<std::coroutine_handle<>> ready_;
  std::vector<std::thread> threads_;
};

// The pool for blocking work: a thread per waiting job up to a cap; idle
// threads leave after a while so a burst of installs does not pin threads.
class BlockingPool {
 public:
  void push(std::unique_ptr<BlockingJob> job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_ >= jobs_.size() || threads_ >= k_max_threads) {
      lock.unlock();
      jobs_changed_.notify_one();
      return;
    }
    ++threads_;
    lock.unlock();
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::system_error&) {
      // No thread for the job: when no other thread will take it, it is
      // cancelled rather than left waiting for ever.
      lock.lock();
      --threads_;
      if (threads_ == 0) {
        auto orphans = std::move(jobs_);
        jobs_.clear();
        lock.unlock();
        for (auto& orphan : orphans) orphan->cancel();
      }
    }
  }

 private:
  static constexpr std::size_t k_max_threads = 512;
  static constexpr std::chrono::seconds k_keep_alive{10};

  void work() {
    std::unique_lock lock(mutex_);
    const auto has_job = [&] { return !jobs_.empty(); };
    // The count of jobs taken when this thread ran the last one of a burst.
    std::optional<std::uint64_t> burst_end;
    for (;;) {
      ++idle_;
      bool got = false;
      if (burst_end) {
        got = jobs_changed_.wait_for(lock, k_burst_gap, has_job);
        // Other threads may have run jobs meanwhile: then the burst goes on.
        if (!got && taken_ == *burst_end) {
          lock.unlock();
          return_free_memory();
          lock.lock();
        }
      }
      if (!got) got = jobs_changed_.wait_for(lock, k_keep_alive, has_job);
      --idle_;
      if (!got) break;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      ++taken_;
      lock.unlock();
      job->run();
      job.reset();
      lock.lock();
      burst_end.reset();
      if (jobs_.empty() && idle_ + 1 == threads_) burst_end = taken_;
    }
    --threads_;
  }

  // A burst has ended when no job has come for this long after its last one:
  // inside a burst (a thousand checks at once) the pool often runs dry for a
  // moment, and giving the memory back each time would cost more than the
  // checks themselves.
  static constexpr std::chrono::milliseconds k_burst_gap{200};

  // The last job of a burst is done: what the burst freed goes back to the
  // system rather than stay with the allocator until the next one.
  static void return_free_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
  }

  std::mutex mutex_;
  std::condition_variable jobs_changed_;
  std::deque<std::unique_ptr<BlockingJob>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::uint64_t taken_ = 0;
};

// Created on first use and never destroyed, so that threads still running at
// exit never see a destroyed pool.
Workers& workers() {
  static auto* instance = new Workers();
  return *instance;
}

BlockingPool& blocking_pool() {
  static auto* instance = new BlockingPool();
  return *instance;
}

}  // namespace

void schedule(std::coroutine_handle<> handle) { workers().push(handle); }

std::size_t worker_count() { return workers().size(); }

bool on_worker() { return t_on_worker; }

std::uint64_t next_task_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

namespace detail {

Detached drive_detached(Task<void> task) {
  try {
    co_await task;
  } catch (...) {
    // A spawned task has nobody to report to.
  }
}

}  // namespace detail

void spawn(Task<void> task) { schedule(detail::drive_detached(std::move(task)).handle); }

void post_blocking(std::unique_ptr<BlockingJob> job) { blocking_pool().push(std::move(job)); }

Error panic_error(std::uint64_t task_id, std::exception_ptr fault) {
  try {
    std::rethrow_exception(std::move(fault));
  } catch (const std::exception& e) {
    return make_error(
        fmt::format("task {} panicked with message {}", task_id, debug_quoted(e.what())));
  } catch (const char* message) {
    return make_error(
        fmt::format("task {} panicked with message {}", task_id, debug_quoted(message)));
  } catch (const std::string& message) {
    return make_error(
        fmt::format("task {} panicked with message {}", task_id, debug_quoted(message)));
  } catch (...) {
    return make_error(fmt::format("task {} panicked", task_id));
  }
}

Error cancelled_error(std::uint64_t task_id) {
  return make_error(fmt::format("task {} was cancelled", task_id));
}

}  // namespace kelvra::runtime

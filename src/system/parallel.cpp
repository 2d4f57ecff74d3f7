#include "system/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

namespace fm {
namespace {

int threadsFromEnvironment() {
  const char* value = std::getenv("FRAMEMERGE_THREADS");
  if (value != nullptr) {
    char* end = nullptr;
    const long n = std::strtol(value, &end, 10);
    if (end != value && *end == '\0' && n >= 1 && n <= 64) return static_cast<int>(n);
  }
  // More than four threads gain nothing: by then every step waits on memory.
  const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores, 1u, 4u));
}

std::atomic<int> overridden{0};

// Whether this thread is running a share: a helper always is, the caller
// while its split lasts.
thread_local bool insideShare = false;

struct Share {
  size_t begin;
  size_t end;
};

// Helper threads that live for the whole run: starting a thread costs tens
// of microseconds, and a run splits hundreds of steps. The caller posts the
// shares, takes the first itself, then takes whatever no helper has started
// yet, so a slow helper delays nothing and a missing one is never waited
// for.
class Pool {
 public:
  void run(std::span<const Share> shares, const std::function<void(size_t, size_t)>& work) {
    if (insideShare) {
      // Called from a share of another split: no helper is free for it.
      for (const Share& s : shares) work(s.begin, s.end);
      return;
    }
    std::lock_guard<std::mutex> caller(callMutex_);  // one split at a time
    insideShare = true;
    startHelpers(std::min(shares.size(), static_cast<size_t>(workerThreads())) - 1);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      work_ = &work;
      shares_.assign(shares.begin() + 1, shares.end());
      next_ = 0;
      unfinished_ = shares_.size();
      ++generation_;
    }
    wake_.notify_all();
    work(shares[0].begin, shares[0].end);
    while (runOne()) {
    }
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return unfinished_ == 0; });
    work_ = nullptr;
    insideShare = false;
  }

 private:
  void startHelpers(size_t wanted) {
    while (helpers_ < wanted) {
      try {
        std::thread(&Pool::helperLoop, this).detach();
      } catch (const std::system_error&) {
        return;  // the caller does the shares no helper takes
      }
      ++helpers_;
    }
  }

  // Takes one share not yet started and does it; false when none is left.
  bool runOne() {
    Share share{};
    const std::function<void(size_t, size_t)>* work = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (next_ == shares_.size()) return false;
      share = shares_[next_++];
      work = work_;
    }
    (*work)(share.begin, share.end);
    bool last = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      last = --unfinished_ == 0;
    }
    if (last) done_.notify_one();
    return true;
  }

  void helperLoop() {
    insideShare = true;
    uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return generation_ != seen; });
        seen = generation_;
      }
      while (runOne()) {
      }
    }
  }

  std::mutex callMutex_;
  size_t helpers_ = 0;    // guarded by callMutex_
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(size_t, size_t)>* work_ = nullptr;
  std::vector<Share> shares_;
  size_t next_ = 0;
  size_t unfinished_ = 0;
  uint64_t generation_ = 0;
};

// Never destroyed: its helpers wait for work until the process ends.
// Joining them at exit instead would hang a forked child, which has the
// helpers' records but none of the threads. (Memory checkers count each
// live helper's thread-local block as possibly lost at exit.)
Pool& pool() {
  static Pool* instance = new Pool;
  return *instance;
}

}  // namespace

int workerThreads() {
  const int chosen = overridden.load(std::memory_order_relaxed);
  if (chosen > 0) return chosen;
  static const int fromEnvironment = threadsFromEnvironment();
  return fromEnvironment;
}

void setWorkerThreads(int threads) {
  overridden.store(std::clamp(threads, 0, 64), std::memory_order_relaxed);
}

void splitWork(size_t count, size_t grain, size_t minCount,
               const std::function<void(size_t begin, size_t end)>& work) {
  if (count == 0) return;
  grain = std::max<size_t>(grain, 1);
  const auto threads = count >= minCount ? static_cast<size_t>(workerThreads()) : 1;
  const size_t perThread = (count + threads - 1) / threads;
  const size_t share = std::max((perThread + grain - 1) / grain * grain, grain);
  if (threads == 1 || share >= count) {
    work(0, count);
    return;
  }
  std::vector<Share> shares;
  for (size_t begin = 0; begin < count; begin += share) {
    shares.push_back({begin, std::min(begin + share, count)});
  }
  pool().run(shares, work);
}

}  // namespace fm

namespace fm {

void runTasks(size_t count, const std::function<void(size_t task)>& task) {
  if (count < 3 || workerThreads() == 1) {
    for (size_t t = 0; t < count; ++t) task(t);
    return;
  }
  std::vector<Share> shares(count);
  for (size_t t = 0; t < count; ++t) shares[t] = {t, t + 1};
  pool().run(shares, [&task](size_t begin, size_t) { task(begin); });
}

}  // namespace fm

#include "system/parallel.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <system_error>
#include <utility>

#include "system/system.h"

namespace fm::sys {
namespace {

// The pool whose share this thread is running, if any: a helper always is,
// the caller while its split lasts.
thread_local const ThreadPool* insideShareOf = nullptr;
// This thread's worker index in that pool.
thread_local size_t workerOfThread = 0;

// Tells the core that the thread is only waiting, which on some spares the
// other thread of the core and power.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Waits for done() to hold, for a short while only, without giving up the
// processor: going to sleep and being woken costs tens of microseconds
// (far more on a virtual machine, whose idle processor the host must wake),
// which a handover between threads every few tens of microseconds would
// pay each time. False once the while is over.
template <class Done>
bool spinUntil(Done done) {
  constexpr auto kWhile = std::chrono::microseconds(100);
  const auto until = std::chrono::steady_clock::now() + kWhile;
  for (int k = 0;; ++k) {
    if (done()) return true;
    relax();
    if (k % 64 == 63 && std::chrono::steady_clock::now() >= until) return false;
  }
}

}  // namespace

int hardwareThreads() {
#if FRAMEMERGE_REFERENCE_PATH
  return 1;
#else
  const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores, 1u, 1024u));
#endif
}

ThreadPool::ThreadPool(int threads) : threads_(std::max(threads, 1)) {
  helpers_.reserve(static_cast<size_t>(threads_ - 1));
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& helper : helpers_) helper.join();
}

void ThreadPool::splitWork(size_t count, size_t grain, size_t minCount, const ShareFn& work) {
  if (count == 0) return;
  grain = std::max<size_t>(grain, 1);
  const auto threads = count >= minCount ? static_cast<size_t>(threads_) : 1;
  const size_t perThread = (count + threads - 1) / threads;
  const size_t share = std::max((perThread + grain - 1) / grain * grain, grain);
  if (threads == 1 || share >= count) {
    work(0, count, 0);
    return;
  }
  std::vector<Share> shares;
  for (size_t begin = 0; begin < count; begin += share) {
    shares.push_back({begin, std::min(begin + share, count)});
  }
  run(shares, work);
}

void ThreadPool::runTasks(size_t count, const TaskFn& task) {
  if (count < 3 || threads_ == 1) {
    for (size_t t = 0; t < count; ++t) task(t, 0);
    return;
  }
  std::vector<Share> shares(count);
  for (size_t t = 0; t < count; ++t) shares[t] = {t, t + 1};
  run(shares, [&task](size_t begin, size_t, size_t worker) { task(begin, worker); });
}

void ThreadPool::run(const std::vector<Share>& shares, const ShareFn& work) {
  if (insideShareOf == this) {
    runNested(shares, work);
    return;
  }
  std::lock_guard<std::mutex> caller(callMutex_);  // one split at a time
  const ThreadPool* outer = insideShareOf;
  const size_t outerWorker = workerOfThread;
  insideShareOf = this;
  workerOfThread = 0;
  startHelpers(std::min(shares.size(), static_cast<size_t>(threads_)) - 1);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    split_.work = &work;
    split_.shares.assign(shares.begin() + 1, shares.end());
    split_.next = 0;
    split_.unfinished = split_.shares.size();
    ++generation_;
  }
  wake_.notify_all();
  runOne(split_, shares[0], 0);
  while (runShare(false, 0)) {
  }
  // While the helpers finish their shares, this thread takes shares of a
  // split that one of them asks for meanwhile.
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      done_.wait(lock, [this] { return split_.unfinished == 0 || nestedOpen(); });
      if (split_.unfinished == 0) break;
    }
    while (runShare(true, 0)) {
    }
  }
  std::exception_ptr failure;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    split_.work = nullptr;
    failure = std::exchange(split_.failure, nullptr);
  }
  insideShareOf = outer;
  workerOfThread = outerWorker;
  if (failure) std::rethrow_exception(failure);
}

void ThreadPool::runOne(Split& split, Share share, size_t worker) {
  try {
    (*split.work)(share.begin, share.end, worker);
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!split.failure) split.failure = std::current_exception();
    // The shares not begun are dropped.
    split.unfinished -= split.shares.size() - split.next;
    split.next = split.shares.size();
  }
}

// A split asked for from a share of this pool's split: its shares are open
// to every thread of the pool that has none of the outer split's left, and
// the asking thread takes them too, so that work a step does beside its
// pieces (reading the next file) does not leave the others waiting. One
// such split at a time; another runs whole on the thread that asks.
void ThreadPool::runNested(const std::vector<Share>& shares, const ShareFn& work) {
  const size_t self = workerOfThread;
  Split nested;
  nested.work = &work;
  nested.shares.assign(shares.begin() + 1, shares.end());
  nested.unfinished = nested.shares.size();
  bool shared = false;
  if (!nested.shares.empty()) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (nested_ == nullptr) {
      nested_ = &nested;
      shared = true;
    }
  }
  if (!shared) {
    for (const Share& s : shares) work(s.begin, s.end, self);
    return;
  }
  wake_.notify_all();  // idle helpers
  done_.notify_all();  // a caller waiting for its split's end
  runOne(nested, shares[0], self);
  while (runShare(true, self)) {
  }
  std::exception_ptr failure;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    nestedDone_.wait(lock, [&nested] { return nested.unfinished == 0; });
    nested_ = nullptr;
    failure = std::exchange(nested.failure, nullptr);
  }
  if (failure) std::rethrow_exception(failure);
}

void ThreadPool::startHelpers(size_t wanted) {
  while (helpers_.size() < wanted) {
    try {
      helpers_.emplace_back(&ThreadPool::helperLoop, this, helpers_.size() + 1);
      startElsewhere(helpers_.back(), helpers_.size());
    } catch (const std::system_error&) {
      return;  // the caller does the shares no helper takes
    }
  }
}

// Takes one share not yet started of the split in progress, or of the
// nested one, and does it; false when none is left.
bool ThreadPool::runShare(bool nested, size_t worker) {
  Split* split = nullptr;
  Share share{};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    split = nested ? nested_ : &split_;
    if (split == nullptr || !split->open()) return false;
    share = split->shares[split->next++];
  }
  // The split stays as it is until its last share is done.
  runOne(*split, share, worker);
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    last = --split->unfinished == 0;
  }
  if (last) (nested ? nestedDone_ : done_).notify_all();
  return true;
}

void ThreadPool::helperLoop(size_t worker) {
  insideShareOf = this;
  workerOfThread = worker;
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || generation_ != seen || nestedOpen(); });
      if (stopping_) return;
      seen = generation_;
    }
    while (runShare(false, worker)) {
    }
    while (runShare(true, worker)) {
    }
  }
}

BackgroundThread::~BackgroundThread() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void BackgroundThread::post(std::function<void()> job) {
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread(&BackgroundThread::loop, this);
      startElsewhere(thread_, 1);
    } catch (const std::system_error&) {
      job();  // no thread to be had: the caller does it
      return;
    }
  }
  {
    // Under the lock, so that a thread about to sleep sees the job or is
    // woken for it.
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
    pending_.fetch_add(1, std::memory_order_release);
  }
  changed_.notify_all();
}

struct BackgroundThread::Offer::Claim {
  std::function<void()> task;
  std::atomic<bool> taken{false};
  std::atomic<bool> done{false};
  std::exception_ptr failure;  // what the task threw on the thread
};

BackgroundThread::Offer BackgroundThread::offer(std::function<void()> task) {
  auto claim = std::make_shared<Offer::Claim>();
  claim->task = std::move(task);
  // The job may come after the caller took the task: it then does nothing.
  post([claim] {
    if (claim->taken.exchange(true)) return;
    try {
      claim->task();
    } catch (...) {
      claim->failure = std::current_exception();
    }
    claim->done.store(true, std::memory_order_release);
  });
  return Offer(*this, std::move(claim));
}

void BackgroundThread::Offer::take() {
  if (!claim_->taken.exchange(true)) {
    claim_->task();
    return;
  }
  waitUntilDone();
  if (claim_->failure) std::rethrow_exception(std::exchange(claim_->failure, nullptr));
}

void BackgroundThread::Offer::withdraw() {
  if (claim_->taken.exchange(true)) waitUntilDone();
}

void BackgroundThread::Offer::waitUntilDone() {
  // The job's end wakes whoever sleeps on changed_.
  auto done = [this] { return claim_->done.load(std::memory_order_acquire); };
  if (!spinUntil(done)) {
    std::unique_lock<std::mutex> lock(thread_->mutex_);
    thread_->changed_.wait(lock, done);
  }
}

void BackgroundThread::wait() {
  auto idle = [this] { return pending_.load(std::memory_order_acquire) == 0; };
  if (!spinUntil(idle)) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, idle);
  }
}

void BackgroundThread::loop() {
  auto posted = [this] { return pending_.load(std::memory_order_acquire) != 0; };
  for (;;) {
    if (!spinUntil(posted)) {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || posted(); });
      if (!posted()) return;  // stopping, with nothing left to do
    }
    std::function<void()> job;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
    job = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_.fetch_sub(1, std::memory_order_release);
    }
    changed_.notify_all();
  }
}

}  // namespace fm::sys

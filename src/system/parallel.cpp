#include "system/parallel.h"

#include <algorithm>
#include <system_error>

namespace fm::sys {
namespace {

// The pool whose share this thread is running, if any: a helper always is,
// the caller while its split lasts.
thread_local const ThreadPool* insideShareOf = nullptr;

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
    // Asked from a share of another split: no helper is free for it.
    for (const Share& s : shares) work(s.begin, s.end, 0);
    return;
  }
  std::lock_guard<std::mutex> caller(callMutex_);  // one split at a time
  const ThreadPool* outer = insideShareOf;
  insideShareOf = this;
  startHelpers(std::min(shares.size(), static_cast<size_t>(threads_)) - 1);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    work_ = &work;
    shares_.assign(shares.begin() + 1, shares.end());
    next_ = 0;
    unfinished_ = shares_.size();
    ++generation_;
  }
  wake_.notify_all();
  work(shares[0].begin, shares[0].end, 0);
  while (runOne(0)) {
  }
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [this] { return unfinished_ == 0; });
  work_ = nullptr;
  insideShareOf = outer;
}

void ThreadPool::startHelpers(size_t wanted) {
  while (helpers_.size() < wanted) {
    try {
      helpers_.emplace_back(&ThreadPool::helperLoop, this, helpers_.size() + 1);
    } catch (const std::system_error&) {
      return;  // the caller does the shares no helper takes
    }
  }
}

// Takes one share not yet started and does it; false when none is left.
bool ThreadPool::runOne(size_t worker) {
  Share share{};
  const ShareFn* work = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (next_ == shares_.size()) return false;
    share = shares_[next_++];
    work = work_;
  }
  (*work)(share.begin, share.end, worker);
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    last = --unfinished_ == 0;
  }
  if (last) done_.notify_one();
  return true;
}

void ThreadPool::helperLoop(size_t worker) {
  insideShareOf = this;
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
    }
    while (runOne(worker)) {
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
  wait();
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread(&BackgroundThread::loop, this);
    } catch (const std::system_error&) {
      job();  // no thread to be had: the caller does it
      return;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = std::move(job);
  }
  changed_.notify_all();
}

void BackgroundThread::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !job_; });
}

void BackgroundThread::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || job_; });
    if (!job_) return;  // stopping, with nothing left to do
    lock.unlock();
    job_();
    lock.lock();
    job_ = nullptr;
    changed_.notify_all();
  }
}

}  // namespace fm::sys

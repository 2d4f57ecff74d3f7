// Splitting the work of one step (reading a file, decoding, compositing,
// converting rows) across the processor's cores.
//
// Only work whose pieces are independent is split: every piece writes its
// own bytes from inputs that no other piece writes, so the result is the
// same whatever the number of threads. The calling thread takes a share
// itself and returns once every share is done.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace fm::sys {

// Below this many pixels a second thread costs more than it saves.
constexpr size_t kMinParallelPixels = size_t{1} << 18;

// The rows of an image width wide below which kMinParallelPixels is not
// reached: the minCount of a split over rows.
constexpr size_t minParallelRows(size_t width) {
  return width == 0 ? 1 : (kMinParallelPixels + width - 1) / width;
}

// The threads a run uses by default: one per processor. Steps too small
// to gain from more threads stay on fewer by their size (the split
// thresholds), not by a cap on the count.
int hardwareThreads();

// A fixed set of threads that a run owns and hands to the steps that split
// work. The caller of a split is worker 0 and always takes a share itself;
// helpers are started on first use (starting one costs tens of
// microseconds, and a run splits hundreds of steps) and joined when the pool
// goes. A helper that cannot be started is done without: its shares run on
// the caller. Splits asked for by several threads at once run one after
// the other; a split asked for from inside a share of the same pool runs
// its shares on the thread that asks.
//
// A share that throws (memory that cannot be had, on whichever thread)
// ends its split as if it were the caller's own: the shares not begun are
// dropped, those under way finish, and the caller of the split gets the
// first exception once no thread runs any of its work.
class ThreadPool {
 public:
  // work(begin, end, worker) over one share of 0 .. count; worker is the
  // index (below threads()) of the thread running it, for scratch memory
  // kept per thread.
  using ShareFn = std::function<void(size_t begin, size_t end, size_t worker)>;
  using TaskFn = std::function<void(size_t task, size_t worker)>;

  // threads >= 1 counts the caller.
  explicit ThreadPool(int threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  int threads() const { return threads_; }

  // Calls work over consecutive shares that cover 0 .. count, at most
  // threads() of them, each share's bounds a multiple of grain (bar the end
  // of the last). Below minCount everything is one share on the caller.
  void splitWork(size_t count, size_t grain, size_t minCount, const ShareFn& work);

  // Runs task(0) .. task(count - 1), each once: task 0 on the caller first,
  // the others taken one at a time by the helpers and by the caller as soon
  // as it is free, in no fixed order. For a step that waits on the system
  // in task 0 while the pixel work goes on. With fewer than three tasks or
  // one thread, the caller runs them in order.
  void runTasks(size_t count, const TaskFn& task);

 private:
  struct Share {
    size_t begin;
    size_t end;
  };
  // The shares of a split that the caller leaves to others, taken one at
  // a time: the split in progress, or one asked for from inside a share of
  // it (nested), for the threads that have run out of shares of the outer.
  struct Split {
    const ShareFn* work = nullptr;
    std::vector<Share> shares;
    size_t next = 0;
    size_t unfinished = 0;
    std::exception_ptr failure;  // the first share's that threw
    bool open() const { return next < shares.size(); }
  };
  // Runs one share of split, keeping what it throws.
  void runOne(Split& split, Share share, size_t worker);
  void run(const std::vector<Share>& shares, const ShareFn& work);
  void runNested(const std::vector<Share>& shares, const ShareFn& work);
  void startHelpers(size_t wanted);
  bool runShare(bool nested, size_t worker);
  bool nestedOpen() const { return nested_ != nullptr && nested_->open(); }
  void helperLoop(size_t worker);

  const int threads_;
  std::mutex callMutex_;
  std::vector<std::thread> helpers_;  // guarded by callMutex_
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  Split split_;  // the split in progress
  uint64_t generation_ = 0;
  Split* nested_ = nullptr;  // the one nested split open to all, if any
  std::condition_variable nestedDone_;
  bool stopping_ = false;
};

// One thread that runs one job at a time beside the caller, for work that
// waits on the system (writing a file) while the caller goes on with its
// own. The thread is started on first use and joined when the object goes;
// where it cannot be started, post() runs the job on the caller. Jobs may
// come every few tens of microseconds, so both sides wait a little without
// sleeping before they sleep. What an offered task throws on the thread
// reaches the caller that takes it.
class BackgroundThread {
 public:
  BackgroundThread() = default;
  ~BackgroundThread();
  BackgroundThread(const BackgroundThread&) = delete;
  BackgroundThread& operator=(const BackgroundThread&) = delete;

  // Runs job, which must not throw, after the jobs posted before it;
  // returns at once.
  void post(std::function<void()> job);
  // Returns once every job posted is done.
  void wait();
  // A task offered to the thread, which runs it after the jobs posted
  // before unless the caller takes it first (take()).
  class Offer {
   public:
    // Runs the task on the caller if the thread has not started it, else
    // waits until it is done and throws what it threw there. Once only;
    // the object may go without it, and the thread then runs the task in
    // its turn.
    void take();
    // Makes sure the task runs nowhere from now on: the thread never
    // starts it if it has not, else this waits until it is done (what it
    // threw is dropped). Once only, instead of take(); never throws.
    void withdraw();

   private:
    friend class BackgroundThread;
    struct Claim;
    void waitUntilDone();
    Offer(BackgroundThread& thread, std::shared_ptr<Claim> claim)
        : thread_(&thread), claim_(std::move(claim)) {}
    BackgroundThread* thread_;
    std::shared_ptr<Claim> claim_;
  };
  // What task uses must last until it is taken or withdrawn or the thread
  // has run it.
  Offer offer(std::function<void()> task);

 private:
  void loop();

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_
  std::atomic<size_t> pending_{0};          // jobs posted and not yet done
  bool stopping_ = false;                   // guarded by mutex_
};

}  // namespace fm::sys

#include "system/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "system/read_parts.h"

namespace fm::sys {
namespace {

// Every index is worked on exactly once, shares start on the grain, below
// minCount the caller does everything as one share, and no two shares that
// run at once have the same worker index.
TEST(SplitWork, CoversEveryIndexOnceOnAnyNumberOfThreads) {
  struct Case {
    size_t count, grain, minCount;
  };
  const Case cases[] = {{1, 1, 1},     {7, 1, 1}, {7, 3, 1},     {1000, 64, 1},
                        {1001, 64, 1}, {5, 8, 1}, {100, 1, 101}, {100, 0, 0}};
  for (const int threads : {1, 2, 3, 4, 9}) {
    ThreadPool pool(threads);
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << "threads " << threads << " count " << c.count << " grain " << c.grain);
      std::vector<std::atomic<int>> hits(c.count);
      std::vector<std::atomic<int>> busy(static_cast<size_t>(threads));
      std::mutex mutex;
      std::vector<std::pair<size_t, size_t>> shares;
      pool.splitWork(c.count, c.grain, c.minCount, [&](size_t begin, size_t end, size_t worker) {
        ASSERT_LT(worker, static_cast<size_t>(threads));
        EXPECT_EQ(++busy[worker], 1) << "worker " << worker << " runs two shares at once";
        for (size_t i = begin; i < end; ++i) ++hits[i];
        --busy[worker];
        std::lock_guard<std::mutex> lock(mutex);
        shares.emplace_back(begin, end);
      });
      for (size_t i = 0; i < c.count; ++i) ASSERT_EQ(hits[i], 1) << "index " << i;
      ASSERT_LE(shares.size(), static_cast<size_t>(threads));
      if (c.count < c.minCount) {
        EXPECT_EQ(shares.size(), 1u);
      }
      for (const auto& [begin, end] : shares) {
        if (c.grain > 0) {
          EXPECT_EQ(begin % c.grain, 0u);
        }
      }
    }
  }
}

// A share that splits its own work again must not wait for helpers that
// are busy with the outer split.
TEST(SplitWork, NestedSplitsFinish) {
  ThreadPool pool(3);
  std::atomic<int> total{0};
  pool.splitWork(6, 1, 1, [&](size_t begin, size_t end, size_t) {
    for (size_t i = begin; i < end; ++i) {
      pool.splitWork(10, 1, 1,
                     [&](size_t b, size_t e, size_t) { total += static_cast<int>(e - b); });
    }
  });
  EXPECT_EQ(total, 60);
  pool.splitWork(0, 1, 1, [&](size_t, size_t, size_t) { ADD_FAILURE() << "no work, no call"; });
}

// Two parties that must both arrive before either goes on. wait() gives
// false if the other never came: a generous bound, so that a fault shows as
// a failure rather than a hang, and nothing here is timed.
class Meeting {
 public:
  bool arriveAndWait() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++arrived_;
    met_.notify_all();
    return met_.wait_for(lock, std::chrono::seconds(60), [this] { return arrived_ >= 2; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable met_;
  int arrived_ = 0;
};

// Each task runs once, and the first on the calling thread (the run creates
// its output file there while the helpers composite). With helpers and three
// tasks or more, task 0 really runs beside the others: it cannot finish
// before another task has started.
TEST(RunTasks, RunsEveryTaskOnceTheFirstOnTheCallerBesideTheOthers) {
  for (const int threads : {1, 2, 4}) {
    ThreadPool pool(threads);
    for (const size_t count : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{50}}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads, " << count << " tasks");
      const bool together = threads > 1 && count >= 3;
      std::vector<std::atomic<int>> hits(count);
      std::thread::id first;
      Meeting meeting;
      std::atomic<bool> taken{false};
      pool.runTasks(count, [&](size_t task, size_t worker) {
        if (task == 0) {
          first = std::this_thread::get_id();
          EXPECT_EQ(worker, 0u);
          if (together) {
            EXPECT_TRUE(meeting.arriveAndWait()) << "no task ran beside task 0";
          }
        } else if (together && !taken.exchange(true)) {
          EXPECT_TRUE(meeting.arriveAndWait()) << "task 0 never ran beside this one";
        }
        ++hits[task];
      });
      for (size_t t = 0; t < count; ++t) ASSERT_EQ(hits[t], 1) << "task " << t;
      if (count > 0) {
        EXPECT_EQ(first, std::this_thread::get_id());
      }
    }
  }
}

// A split asked for inside a task (the next file read beside a step's
// pieces) is shared with the threads that have run out of the outer
// split's tasks: here a helper's nested share meets the asking thread's,
// each with its own worker index. Whichever thread asks, the caller or a
// helper, the other one joins.
TEST(RunTasks, ANestedSplitIsSharedWithThreadsThatHaveFinishedTheirs) {
  ThreadPool pool(2);
  for (size_t asking = 0; asking < 3; ++asking) {
    SCOPED_TRACE(::testing::Message() << "task " << asking << " asks");
    Meeting meeting;
    std::atomic<int> nestedShares{0};
    pool.runTasks(3, [&](size_t task, size_t outerWorker) {
      if (task != asking) return;
      pool.splitWork(2, 1, 1, [&](size_t begin, size_t end, size_t worker) {
        EXPECT_EQ(end - begin, 1u);
        EXPECT_LT(worker, 2u);
        if (begin == 0) {
          EXPECT_EQ(worker, outerWorker);
        } else {
          EXPECT_NE(worker, outerWorker);
        }
        EXPECT_TRUE(meeting.arriveAndWait()) << "the nested shares never ran together";
        ++nestedShares;
      });
    });
    EXPECT_EQ(nestedShares, 2);
  }
}

// Pools come and go with their runs: a pool's helpers end with it, and
// several pools may live at once.
// A read's progress counts the parts as join() does, whatever order they
// come in and on whatever threads: ever more bytes, told one call at a
// time, never past a part that failed or came short, up to what join()
// gives.
TEST(ReadProgress, TellsThePartsJoinedFromTheStartWhateverTheirOrder) {
  constexpr size_t kPart = read_parts::kSize;
  const size_t size = 5 * kPart - 10;
  struct Case {
    const char* name;
    size_t failed;  // the part that fails, or none
    size_t shortPart;
    size_t shortBy;
  };
  const Case cases[] = {
      {"every part whole", 9, 9, 0}, {"part 2 failed", 2, 9, 0}, {"part 1 came short", 9, 1, 4096}};
  const std::vector<uint8_t> out(size);
  for (const Case& c : cases) {
    for (const int threads : {1, 4}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << threads << " threads");
      auto parts = read_parts::partsOf<int>(size);
      for (size_t k = 0; k < parts.size(); ++k) {
        parts[k].got = std::min(kPart, size - k * kPart) - (k == c.shortPart ? c.shortBy : 0);
        if (k == c.failed) parts[k] = {0, 5};
      }
      std::vector<size_t> told;
      std::atomic<int> telling{0};
      bool inOrder = true;
      const read_parts::Progress<int>::Tell tell = [&](std::span<const uint8_t> first) {
        inOrder = inOrder && ++telling == 1 && first.data() == out.data() &&
                  (told.empty() || first.size() > told.back());
        told.push_back(first.size());
        --telling;
      };
      read_parts::Progress<int> progress(parts, size, out.data(), tell);
      // The last part first, the first one last.
      std::vector<size_t> order(parts.size());
      for (size_t k = 0; k < order.size(); ++k) order[k] = (k + 3) % order.size();
      ThreadPool pool(threads);
      pool.runTasks(order.size(), [&](size_t task, size_t) { progress.done(order[task]); });
      EXPECT_TRUE(inOrder);
      const read_parts::Joined<int> joined = read_parts::join(parts, size);
      if (joined.bytes == 0) {
        EXPECT_TRUE(told.empty());
      } else {
        ASSERT_FALSE(told.empty());
        EXPECT_EQ(told.back(), joined.bytes);
      }
    }
  }
}

TEST(ThreadPool, HelpersEndWithTheirPool) {
  for (int round = 0; round < 20; ++round) {
    ThreadPool a(4), b(2);
    std::atomic<int> total{0};
    a.splitWork(8, 1, 1, [&](size_t begin, size_t end, size_t) {
      b.splitWork(4, 1, 1, [&](size_t x, size_t y, size_t) { total += static_cast<int>(y - x); });
      total += static_cast<int>(end - begin);
    });
    EXPECT_EQ(total, 8 + 4 * 4);
  }
}

// A job runs beside the caller, one after the other, each seen whole by
// the caller once it has waited; the last one posted finishes before the
// thread goes.
TEST(BackgroundThread, RunsEachJobBesideTheCallerInOrder) {
  std::vector<int> done;
  {
    BackgroundThread thread;
    std::atomic<bool> release{false};
    thread.post([&] {
      while (!release) std::this_thread::yield();  // the caller goes on meanwhile
      done.push_back(1);
    });
    release = true;
    thread.post([&] { done.push_back(2); });  // queued behind the first
    thread.wait();
    EXPECT_EQ(done, (std::vector<int>{1, 2}));
    thread.post([&] { done.push_back(3); });
  }
  EXPECT_EQ(done, (std::vector<int>{1, 2, 3}));
}

// An offered task runs once: on the caller when the thread is still busy
// with an earlier job, and done when take() returns either way; one never
// taken runs on the thread in its turn.
TEST(BackgroundThread, AnOfferedTaskRunsOnceOnWhicheverComesToItFirst) {
  BackgroundThread thread;
  std::atomic<bool> release{false};
  thread.post([&] {
    while (!release) std::this_thread::yield();
  });
  std::atomic<int> runs{0};
  std::thread::id ranOn;
  BackgroundThread::Offer busy = thread.offer([&] {
    ranOn = std::this_thread::get_id();
    ++runs;
  });
  busy.take();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ranOn, std::this_thread::get_id());  // the thread was busy
  release = true;
  thread.wait();
  EXPECT_EQ(runs, 1);  // the thread's turn found it taken

  // An idle thread or the caller: once either way.
  for (int k = 0; k < 100; ++k) {
    int n = 0;
    BackgroundThread::Offer offered = thread.offer([&n] { ++n; });
    offered.take();
    EXPECT_EQ(n, 1);
  }

  // Never taken: the thread runs it.
  std::atomic<int> later{0};
  {
    BackgroundThread::Offer offered = thread.offer([&later] { ++later; });
  }
  thread.wait();
  EXPECT_EQ(later, 1);
}

}  // namespace
}  // namespace fm::sys

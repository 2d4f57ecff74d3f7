// Splitting the work of one step (reading a file, decoding, blending,
// converting rows) across the processor's cores.
//
// Only work whose pieces are independent is split: every piece writes its
// own bytes from inputs that no other piece writes, so the result is the
// same whatever the number of threads. The calling thread takes a share
// itself and returns once every share is done.
#pragma once

#include <cstddef>
#include <functional>

namespace fm {

// Below this many pixels a second thread costs more than it saves.
constexpr size_t kMinParallelPixels = size_t{1} << 18;

// The rows of an image width wide below which kMinParallelPixels is not
// reached: the minCount of a split over rows.
constexpr size_t minParallelRows(size_t width) {
  return width == 0 ? 1 : (kMinParallelPixels + width - 1) / width;
}

// How many threads a step may use: the processor count up to 4, or
// FRAMEMERGE_THREADS when it is a number from 1 to 64. Read on first use.
int workerThreads();

// Overrides workerThreads() from now on (1 to 64); 0 goes back to the
// default. For tests that check that the count changes nothing.
void setWorkerThreads(int threads);

// Calls work(begin, end) over consecutive shares that cover 0 .. count, at
// most workerThreads() of them, each share's bounds a multiple of grain
// (bar the end of the last). Below minCount everything is one share on the
// calling thread. Where no thread can be had, the shares run here in turn,
// as they do when called from within a share. work must not throw.
void splitWork(size_t count, size_t grain, size_t minCount,
               const std::function<void(size_t begin, size_t end)>& work);

// Runs task(0) .. task(count - 1), each once: task 0 on the calling thread
// first, the others taken one at a time by the helpers and by the caller as
// soon as it is free, in no fixed order. For a step that waits on the
// system in task 0 while the pixel work goes on. With fewer than three
// tasks or one thread, the caller runs them in order. task must not throw.
void runTasks(size_t count, const std::function<void(size_t task)>& task);

}  // namespace fm

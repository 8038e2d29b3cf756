// Parallel loops of the core: one TBB task per index, on the threads of the
// caller's task arena, balanced by TBB's work stealing.
#ifndef ZELKORA_PARALLEL_H
#define ZELKORA_PARALLEL_H

#include <atomic>
#include <cstddef>
#include <memory>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace zk {

// Calls f(i) for i = 0 ... n - 1, each index its own task, and returns when
// all have returned (an exception thrown by one of them is rethrown here,
// the indices not yet started are skipped). The loop is isolated: a thread
// that waits for it runs only its tasks, never outer work that would hold
// it up. The atomics state what TBB guarantees anyway (what the caller
// wrote before the loop is seen by every task, what a task wrote is seen
// after the loop), in a form the thread sanitizer can check, since the TBB
// library it runs against is not instrumented.
template <typename F>
void for_each_index(std::size_t n, F f) {
  if (n == 0) return;
  std::unique_ptr<std::atomic<int>[]> done(new std::atomic<int>[n]);
  for (std::size_t i = 0; i < n; ++i) done[i].store(0, std::memory_order_relaxed);
  std::atomic<int>* flags = done.get();
  std::atomic<int> start{0};
  start.store(1, std::memory_order_release);
  struct Finish {
    std::atomic<int>& flag;
    ~Finish() { flag.store(1, std::memory_order_release); }
  };
  auto joined = [&] {
    for (std::size_t i = 0; i < n; ++i) (void)flags[i].load(std::memory_order_acquire);
  };
  try {
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(
          tbb::blocked_range<std::size_t>(0, n, 1),
          [&](const tbb::blocked_range<std::size_t>& r) {
            (void)start.load(std::memory_order_acquire);
            for (std::size_t i = r.begin(); i != r.end(); ++i) {
              Finish finish{flags[i]};
              f(i);
            }
          },
          tbb::simple_partitioner());
    });
  } catch (...) {
    joined();
    throw;
  }
  joined();
}

}  // namespace zk

#endif

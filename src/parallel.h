// Parallel loops of the core: one TBB task per index, on the threads of the
// caller's task arena, balanced by TBB's work stealing.
#ifndef ZELKORA_PARALLEL_H
#define ZELKORA_PARALLEL_H

#include <atomic>
#include <cstddef>
#include <memory>
#include <stdexcept>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

namespace zk {

// Calls f(i) for i = 0 ... n - 1, each index its own task, and returns when
// all have returned (an exception thrown by one of them is rethrown here,
// the indices not yet started are skipped). The loop is isolated: a thread
// that waits for it runs only its tasks, never outer work that would hold
// it up. Its task group is isolated too: when a loop around it is cancelled
// (an exception in a sibling task, a stop), this loop still runs every one
// of its tasks or throws, so the code after it never reads the results of
// tasks that did not run; should it return with an index not run, it
// throws LoopCancelled instead.
//
// The atomics state what TBB guarantees anyway (what the caller wrote
// before the loop is seen by every task, what a task wrote is seen after
// the loop), in a form the thread sanitizer can check, since the TBB
// library it runs against is not instrumented. With oneTBB the tasks are
// those of a task group, whose workers touch nothing of the caller's stack
// after a task but the group's atomic count, so that the sanitizer sees no
// plain access of theirs to the stack that the caller reuses afterwards
// (the tree of a parallel_for keeps a plain pointer there, read by the
// worker that ends the last task).
struct LoopCancelled : std::runtime_error {
  LoopCancelled() : std::runtime_error("a parallel loop was cancelled before all its tasks ran") {}
};

template <typename F>
void for_each_index(std::size_t n, F f) {
  if (n == 0) return;
  std::unique_ptr<std::atomic<int>[]> done(new std::atomic<int>[n]);
  for (std::size_t i = 0; i < n; ++i) done[i].store(0, std::memory_order_relaxed);
  std::atomic<int>* flags = done.get();
  std::atomic<int> start{0};
  start.store(1, std::memory_order_release);
  std::atomic<std::size_t> completed{0};
  struct Finish {
    std::atomic<int>& flag;
    ~Finish() { flag.store(1, std::memory_order_release); }
  };
  auto one = [&](std::size_t i) {
    (void)start.load(std::memory_order_acquire);
    Finish finish{flags[i]};
    f(i);
    completed.fetch_add(1, std::memory_order_relaxed);
  };
  auto joined = [&] {
    for (std::size_t i = 0; i < n; ++i) (void)flags[i].load(std::memory_order_acquire);
  };
  try {
    tbb::this_task_arena::isolate([&] {
      tbb::task_group_context context(tbb::task_group_context::isolated);
#if TBB_VERSION_MAJOR >= 2021
      tbb::task_group tasks(context);
      for (std::size_t i = 1; i < n; ++i) tasks.run([&one, i] { one(i); });
      tasks.run_and_wait([&one] { one(0); });
#else
      tbb::parallel_for(
          tbb::blocked_range<std::size_t>(0, n, 1),
          [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t i = r.begin(); i != r.end(); ++i) one(i);
          },
          tbb::simple_partitioner(), context);
#endif
    });
  } catch (...) {
    joined();
    throw;
  }
  joined();
  if (completed.load(std::memory_order_relaxed) != n) throw LoopCancelled();
}

}  // namespace zk

#endif

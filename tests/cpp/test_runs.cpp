// The runs of an analysis and how they stop. A stop (the callback throwing,
// as the host does on a user interrupt or a time limit) may come at any
// point: before an iteration of a chain, inside a wave of candidate fits of
// the chain, the climb or the moves of several variables, inside the merges
// and splits of classes, inside a polishing, or while a sequence makes its
// next run ahead. Wherever it comes, on any number of threads, the stop is
// what leaves the analysis, no parallel loop hands the code after it tasks
// that did not run, and every run marked made holds the result it holds
// when nothing stops.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <tbb/task_arena.h>

#include "datafile.h"
#include "parallel.h"
#include "runs.h"

using Eigen::MatrixXi;
using Eigen::VectorXi;

namespace {

struct StopAnalysis {};

// Three classes of 6 variables of 3 modalities, variables 1 and 2 a copy
// of variable 0 on some rows of class 0, so that the climb, the moves of
// several variables and the steps on the paths have blocks to find.
datafile three_classes(int n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> U(0.0, 1.0);
  const int d = 6;
  MatrixXi x(n, d);
  for (int i = 0; i < n; ++i) {
    const int c = i % 3;
    for (int j = 0; j < d; ++j) x(i, j) = U(gen) < 0.6 ? c + 1 : 1 + static_cast<int>(gen() % 3u);
    if (c == 0 && U(gen) < 0.7) x(i, 1) = x(i, 2) = x(i, 0);
  }
  return datafile(x, VectorXi::Constant(d, 3));
}

// The runs of an analysis as zelkora() plans them: for K = 2 and 3 a
// sequence of two runs at once from their starts and two later runs (which
// `agree` below zero always makes), each with every move after its chain,
// and a fixed-structure run of each K.
struct Plan {
  std::vector<zk::RunSpec> specs;
  std::vector<zk::Sequence> seqs;
};

Plan analysis_plan(int d) {
  Plan p;
  int seed = 100;
  for (int K = 2; K <= 3; ++K) {
    zk::Sequence s;
    s.at_once = 2;
    s.agree = -1.0;
    for (int r = 0; r < 4; ++r) {
      zk::RunSpec spec;
      spec.K = K;
      spec.seed = ++seed;
      spec.labels = VectorXi::LinSpaced(d, 0, d - 1);
      if (r == 0) spec.start = MatrixXi::Zero(K, d);
      if (r == 1) spec.start = spec.labels.transpose().replicate(K, 1);
      spec.climbs = true;
      spec.opt = zk::Options::chain_alone();
      spec.opt.nb_iter_stop = 4;
      spec.opt.starts = 2;
      spec.opt.refine = 1.0;
      spec.opt.merge_splits = 4;
      spec.opt.group_rounds = 2;
      spec.opt.group_redraws = 1;
      spec.opt.path_rounds = 1;
      spec.opt.climb_path_iterations = 2;
      spec.opt.polish_maxit = 50;
      s.runs.push_back(p.specs.size());
      p.specs.push_back(spec);
    }
    p.seqs.push_back(s);
  }
  for (int K = 2; K <= 3; ++K) {
    zk::RunSpec spec;
    spec.K = K;
    spec.seed = ++seed;
    spec.labels = VectorXi::LinSpaced(d, 0, d - 1);
    spec.opt = zk::Options::chain_alone();
    spec.opt.nb_iter_stop = 0;
    zk::Sequence s;
    s.runs.push_back(p.specs.size());
    p.specs.push_back(spec);
    p.seqs.push_back(s);
  }
  return p;
}

struct Outcome {
  std::vector<zk::RunResult> res;
  std::vector<char> made;
  std::string left;  // what left the analysis: "" (nothing), "stop" or another exception's text
};

// The analysis on `threads` threads, its callback raising a stop flag at
// its `stop_at`-th call (0: never), after which every call throws, as the
// host's does. `calls` counts the calls.
Outcome analyse(const datafile& data, int threads, long long stop_at, long long* calls = nullptr) {
  Plan plan = analysis_plan(static_cast<int>(data.mat_datafile.cols()));
  Outcome out;
  out.res.resize(plan.specs.size());
  std::unique_ptr<std::atomic<int>[]> finished(new std::atomic<int>[plan.specs.size()]);
  for (std::size_t r = 0; r < plan.specs.size(); ++r) finished[r].store(0);
  std::atomic<long long> count{0};
  const std::function<void()> check = [&] {
    const long long c = count.fetch_add(1, std::memory_order_relaxed) + 1;
    if (stop_at > 0 && c >= stop_at) throw StopAnalysis();
  };
  tbb::task_arena arena(threads);
  arena.execute([&] {
    try {
      zk::run_sequences(data, plan.seqs, plan.specs, out.res, finished.get(), check);
    } catch (StopAnalysis&) {
      out.left = "stop";
    } catch (std::exception& e) {
      out.left = e.what();
    } catch (...) {
      out.left = "an unknown exception";
    }
  });
  for (std::size_t r = 0; r < plan.specs.size(); ++r) out.made.push_back(static_cast<char>(finished[r].load()));
  if (calls) *calls = count.load();
  return out;
}

// Matrices of the same shape and entries (Eigen's == asks for the shape).
template <typename M>
bool same(const M& a, const M& b) {
  return a.rows() == b.rows() && a.cols() == b.cols() && a == b;
}

void expect_same_run(const zk::RunResult& a, const zk::RunResult& b, const std::string& what) {
  EXPECT_TRUE(same(a.omega, b.omega)) << what;
  EXPECT_EQ(a.fit.Get_bic(), b.fit.Get_bic()) << what;
  EXPECT_TRUE(same(a.fit.proba_post, b.fit.proba_post)) << what;
  EXPECT_EQ(a.moves, b.moves) << what;
  EXPECT_EQ(a.iterations, b.iterations) << what;
}

}  // namespace

TEST(ParallelLoop, ALoopInsideACancelledLoopRunsAllItsTasksOrThrows) {
  // Task 0 of the outer loop throws while the others are inside loops of
  // their own; those inner loops must not return with tasks not run.
  for (int threads : {2, 4, 8}) {
    std::atomic<int> short_loops{0}, inner_done{0};
    bool thrown = false;
    tbb::task_arena arena(threads);
    arena.execute([&] {
      try {
        zk::for_each_index(16, [&](std::size_t i) {
          if (i == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            throw StopAnalysis();
          }
          std::vector<int> ran(64, 0);
          zk::for_each_index(64, [&](std::size_t j) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            ran[j] = 1;
          });
          inner_done.fetch_add(1);
          for (int r : ran)
            if (!r) {
              short_loops.fetch_add(1);
              break;
            }
        });
      } catch (StopAnalysis&) {
        thrown = true;
      }
    });
    EXPECT_TRUE(thrown) << threads << " threads";
    EXPECT_EQ(short_loops.load(), 0) << threads << " threads: inner loops returned with tasks not run";
  }
}

TEST(Runs, AnalysisIsTheSameOnAnyNumberOfThreads) {
  const datafile data = three_classes(120, 7u);
  const Outcome one = analyse(data, 1, 0);
  ASSERT_EQ(one.left, "");
  for (char m : one.made) EXPECT_TRUE(m);
  // The plan makes every kind of move, so that the stops below fall inside
  // each of them.
  long long climb = 0, groups = 0, merges = 0, sweeps = 0;
  for (const zk::RunResult& r : one.res) {
    climb += r.climb_fits;
    groups += r.group_fits;
    merges += r.merge_split_fits;
    sweeps += r.path_sweeps;
  }
  EXPECT_GT(climb, 0);
  EXPECT_GT(groups, 0);
  EXPECT_GT(merges, 0);
  EXPECT_GT(sweeps, 0);
  for (int threads : {3, 12}) {
    const Outcome many = analyse(data, threads, 0);
    ASSERT_EQ(many.left, "");
    for (std::size_t r = 0; r < one.res.size(); ++r)
      expect_same_run(one.res[r], many.res[r],
                      "run " + std::to_string(r) + ", " + std::to_string(threads) + " threads");
  }
}

TEST(Runs, AStopAtAnyPointEndsTheAnalysisWithTheStopAndNoHalfMadeRun) {
  const datafile data = three_classes(120, 7u);
  long long calls = 0;
  const Outcome full = analyse(data, 1, 0, &calls);
  ASSERT_EQ(full.left, "");
  ASSERT_GT(calls, 100);
  // The first calls (the initial fits), then points spread over the whole
  // analysis: chains, climbs, moves of several variables, merges and
  // splits, polishing and, on 12 threads, the runs made ahead.
  std::vector<long long> points = {1, 2, 3, 5, 8, 13};
  for (int i = 1; i < 24; ++i) points.push_back(calls * i / 24);
  points.push_back(calls);
  for (int threads : {1, 2, 4, 12}) {
    for (long long at : points) {
      const std::string what = "stop at call " + std::to_string(at) + " of " + std::to_string(calls) + ", " +
                               std::to_string(threads) + " threads";
      const Outcome stopped = analyse(data, threads, at);
      EXPECT_EQ(stopped.left, "stop") << what;
      for (std::size_t r = 0; r < stopped.res.size(); ++r)
        if (stopped.made[r]) expect_same_run(full.res[r], stopped.res[r], what + ", run " + std::to_string(r));
    }
    // The same analysis afterwards, on the same threads, is whole again.
    const Outcome again = analyse(data, threads, 0);
    ASSERT_EQ(again.left, "");
    for (std::size_t r = 0; r < full.res.size(); ++r)
      expect_same_run(full.res[r], again.res[r], "again, run " + std::to_string(r));
  }
}

TEST(Runs, HistoryFollowsTheStagesOfARunWithTheirBics) {
  const datafile data = three_classes(120, 7u);
  const Outcome one = analyse(data, 1, 0);
  ASSERT_EQ(one.left, "");
  const Plan plan = analysis_plan(6);
  int moved = 0;
  for (std::size_t r = 0; r < one.res.size(); ++r) {
    const zk::RunResult& res = one.res[r];
    const std::string what = "run " + std::to_string(r);
    const std::vector<zk::HistoryPoint>& h = res.history;
    ASSERT_GE(h.size(), 2u) << what;
    EXPECT_EQ(h.front().stage, zk::Stage::chain) << what;
    EXPECT_EQ(h.back().stage, zk::Stage::polish) << what;
    EXPECT_EQ(h.back().bic, res.fit.Get_bic()) << what;
    if (!plan.specs[r].climbs) {
      EXPECT_EQ(h.size(), 2u) << what;
      EXPECT_EQ(h.front().bic, res.search_bic) << what;
      continue;
    }
    EXPECT_EQ(h.front().bic, res.chain_bic) << what;
    EXPECT_EQ(h[h.size() - 2].bic, res.search_bic) << what;
    // At most one climb after the chain and after every move, each move
    // recorded once; every stage between the chain and the polishing
    // gained more than the 0.001 a move needs (the polishing's EM may lose
    // a hair in its last iteration).
    int climbs = 0, groups = 0, paths = 0, merges = 0;
    for (std::size_t i = 1; i < h.size(); ++i) {
      climbs += h[i].stage == zk::Stage::climb;
      groups += h[i].stage == zk::Stage::group;
      paths += h[i].stage == zk::Stage::paths;
      merges += h[i].stage == zk::Stage::merge_split;
      EXPECT_NE(h[i].stage, zk::Stage::chain) << what << ", point " << i;
      if (h[i].stage == zk::Stage::polish) {
        EXPECT_GE(h[i].bic, h[i - 1].bic - 1e-9 * std::abs(h[i - 1].bic)) << what;
      } else {
        EXPECT_GT(h[i].bic, h[i - 1].bic + 0.0005) << what << ", point " << i;
      }
    }
    EXPECT_EQ(groups, res.group_moves) << what;
    EXPECT_EQ(paths, res.path_moves) << what;
    EXPECT_EQ(merges, res.merge_split_moves) << what;
    EXPECT_LE(climbs, 1 + groups + paths + merges) << what;
    EXPECT_EQ(climbs > 0, res.moves > 0) << what;
    moved += climbs + groups + paths + merges;
  }
  EXPECT_GT(moved, 0);  // the plan makes moves, so the history shows some
}

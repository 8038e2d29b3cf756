// The core on threads: every candidate fit makes exactly the number of
// draws predicted before it runs (which is what lets candidates start their
// own generators at precomputed offsets), a search gives the same result on
// any number of threads, searches running side by side do not disturb one
// another, and a callback that throws on a worker thread ends the search.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "MCMCAlgo.h"
#include "datafile.h"
#include "model.h"
#include "parallel.h"
#include "parameters.h"
#include "rng.h"
#include "support_mixture.h"

using Eigen::MatrixXi;
using Eigen::VectorXi;

namespace {

struct StopSearch {};

// n rows of codes drawn uniformly in 1 ... top[j] for variables of mods[j]
// modalities (top[j] <= mods[j]: a variable may show fewer codes than it has
// modalities), plus a copy of variable 0 into variable 1 on a third of the
// rows, so that blocks have something to find.
datafile coded_data(int n, const std::vector<int>& mods, const std::vector<int>& top, unsigned seed) {
  std::mt19937 gen(seed);
  const int d = static_cast<int>(mods.size());
  MatrixXi x(n, d);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < d; ++j) x(i, j) = 1 + static_cast<int>(gen() % static_cast<unsigned>(top[j]));
  if (d >= 2)
    for (int i = 0; i < n; i += 3) x(i, 1) = std::min(x(i, 0), top[1]);
  VectorXi m(d);
  for (int j = 0; j < d; ++j) m[j] = mods[j];
  return datafile(x, m);
}

// A random label matrix: K rows of d labels in 0 ... d.
MatrixXi random_labels(int K, int d, std::mt19937& gen) {
  MatrixXi omega(K, d);
  for (int k = 0; k < K; ++k)
    for (int j = 0; j < d; ++j) omega(k, j) = static_cast<int>(gen() % static_cast<unsigned>(d + 1));
  return omega;
}

}  // namespace

TEST(DrawCounts, GenerationOfABlockMakesThePredictedDraws) {
  // Pairs with at most 4 modalities before (scored maps), more than 4
  // (random maps), a later variable with more modalities (no map onto it),
  // and single variables.
  const std::vector<std::vector<int>> cases = {
      {2},    {5},       {2, 2},       {3, 2}, {4, 4},    {4, 3, 2, 2}, {4, 1},
      {6, 3}, {7, 7, 7}, {9, 4, 4, 2}, {3, 5}, {2, 3, 4}, {5, 5, 3, 2}, {4, 2, 4, 1},
  };
  for (const std::vector<int>& mods : cases) {
    const int d = static_cast<int>(mods.size());
    const datafile data = coded_data(60, mods, mods, 5u + static_cast<unsigned>(d));
    const model m(MatrixXi(MatrixXi::Zero(1, d)), 1);
    VectorXi mv(d);
    for (int j = 0; j < d; ++j) mv[j] = mods[j];
    std::string what = "modalities";
    for (int v : mods) what += " " + std::to_string(v);
    zk::Rng g(11);
    param_block B(0, 0, data, m, Eigen::VectorXd::Ones(data.nbprofil), 1, g);
    EXPECT_EQ(g.draws(), param_block::draws_of_generation(mv)) << what;
    if (d >= 2 && mods[0] >= 2) {
      const std::uint64_t before = g.draws();
      B.Optimise_gamma(0, 0, data, m, 5, Eigen::VectorXd::Ones(data.nbprofil), data.eff_datafile, g);
      EXPECT_EQ(g.draws() - before, param_block::draws_of_optimisation(mv, 5)) << what;
    }
  }
}

TEST(DrawCounts, EachCandidateFitMakesThePredictedDraws) {
  // Variables whose largest observed code is above 5 or not (the block
  // correspondence is then optimised or not), with more modalities than
  // codes shown, in non-increasing numbers of modalities.
  struct Case {
    std::vector<int> mods, top;
    int K;
  };
  const std::vector<Case> cases = {
      {{8, 7, 6, 4, 3, 3, 2, 2}, {8, 5, 6, 4, 3, 2, 2, 2}, 2},
      {{6, 6, 4, 2, 2}, {6, 6, 4, 2, 2}, 3},
      {{9, 5, 5, 3}, {4, 5, 3, 3}, 1},
      {{3, 3, 3, 2, 2, 2}, {3, 3, 3, 2, 2, 2}, 2},
  };
  std::mt19937 gen(2024);
  int checked = 0;
  for (const Case& c : cases) {
    const int d = static_cast<int>(c.mods.size());
    const datafile data = coded_data(150, c.mods, c.top, 77u + static_cast<unsigned>(d));
    for (int rep = 0; rep < 12; ++rep) {
      const model m_old(random_labels(c.K, d, gen), c.K);
      zk::Rng g(static_cast<unsigned>(rep));
      const parameters p_old(data, m_old, g);
      // New structures as the search builds them: one variable moved to
      // another label (used or not), or a whole block relabelled.
      for (int move = 0; move < 6; ++move) {
        const int k = static_cast<int>(gen() % static_cast<unsigned>(c.K));
        MatrixXi omega = m_old.omega;
        if (move % 3 == 2) {
          const int from = omega(k, static_cast<int>(gen() % static_cast<unsigned>(d)));
          for (int j = 0; j < d; ++j)
            if (omega(k, j) == from) omega(k, j) = d + 1;
        } else {
          omega(k, static_cast<int>(gen() % static_cast<unsigned>(d))) = static_cast<int>(gen() % (d + 1u));
        }
        const model m_new(omega, c.K);
        const std::uint64_t predicted = p_old.draws_of_neighbour_start(data, m_new, m_old, k);
        for (int nb_iter : {6, 0}) {
          zk::Rng h(1000u + static_cast<unsigned>(move));
          const parameters fit(data, m_new, m_old, p_old, k, nb_iter, h);
          EXPECT_EQ(h.draws(), predicted)
              << "case K = " << c.K << ", d = " << d << ", rep " << rep << ", move " << move;
          ++checked;
        }
      }
    }
  }
  EXPECT_EQ(checked, 4 * 12 * 6 * 2);
}

namespace {

struct SearchResult {
  MatrixXi omega;
  parameters best;
  std::uint64_t draws = 0;
};

SearchResult search(const datafile& data, const MatrixXi& omega0, int K, int patience, unsigned seed) {
  zk::Rng g(seed);
  const MCMCAlgo a(data, omega0, K, 2, 1, 2, 6, patience, g);
  return SearchResult{a.best_model.omega, a.best_param, g.draws()};
}

MatrixXi alone(int K, int d) {
  MatrixXi omega(K, d);
  for (int k = 0; k < K; ++k)
    for (int j = 0; j < d; ++j) omega(k, j) = j;
  return omega;
}

}  // namespace

TEST(Threads, SearchIsTheSameOnAnyNumberOfThreads) {
  const datafile data = coded_data(300, {7, 6, 4, 3, 2, 2}, {7, 6, 4, 3, 2, 2}, 31u);
  for (unsigned seed : {1u, 5u}) {
    for (int K : {1, 2}) {
      SearchResult one;
      tbb::task_arena(1).execute([&] { one = search(data, alone(K, 6), K, 8, seed); });
      for (int threads : {2, 4}) {
        SearchResult many;
        tbb::task_arena(threads).execute([&] { many = search(data, alone(K, 6), K, 8, seed); });
        const std::string what =
            "seed " + std::to_string(seed) + ", K " + std::to_string(K) + ", threads " + std::to_string(threads);
        EXPECT_EQ(many.omega, one.omega) << what;
        EXPECT_EQ(many.draws, one.draws) << what;
        EXPECT_TRUE(mixsupport::same_parameters(many.best, one.best)) << what;
      }
    }
  }
}

TEST(Threads, SearchesSideBySideGiveTheirOwnResults) {
  // Several searches at once, each with its candidates in parallel too (the
  // nesting of the runs of one analysis), against the same searches one
  // after the other on one thread.
  const datafile data = coded_data(200, {6, 6, 3, 2, 2}, {6, 6, 3, 2, 2}, 8u);
  const int runs = 6;
  std::vector<SearchResult> alone_results(runs), together(runs);
  tbb::task_arena(1).execute([&] {
    for (int r = 0; r < runs; ++r) alone_results[r] = search(data, alone(1 + r % 3, 5), 1 + r % 3, 5, 40u + r);
  });
  tbb::task_arena(4).execute([&] {
    zk::for_each_index(runs, [&](std::size_t i) {
      const int r = static_cast<int>(i);
      together[r] = search(data, alone(1 + r % 3, 5), 1 + r % 3, 5, 40u + r);
    });
  });
  for (int r = 0; r < runs; ++r) {
    EXPECT_EQ(together[r].omega, alone_results[r].omega) << "run " << r;
    EXPECT_EQ(together[r].draws, alone_results[r].draws) << "run " << r;
    EXPECT_TRUE(mixsupport::same_parameters(together[r].best, alone_results[r].best)) << "run " << r;
  }
}

TEST(Threads, CallbackThrowingOnAWorkerEndsTheSearch) {
  const datafile data = coded_data(200, {6, 5, 3, 2, 2}, {6, 5, 3, 2, 2}, 9u);
  std::atomic<int> fits{0};
  bool thrown = false;
  tbb::task_arena(4).execute([&] {
    try {
      zk::Rng g(3);
      MCMCAlgo a(data, alone(2, 5), 2, 2, 1, 2, 6, 1000000, g, MCMCAlgo::Callback(), [&] {
        if (++fits >= 40) throw StopSearch();
      });
    } catch (StopSearch&) {
      thrown = true;
    }
  });
  EXPECT_TRUE(thrown);
  EXPECT_GE(fits.load(), 40);
}

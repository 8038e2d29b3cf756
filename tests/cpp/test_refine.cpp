// The greedy climb after a search: it only ever raises the BIC, groups a
// block of dependent variables that the start kept apart, keeps to its
// budget of candidate fits, and repeats itself for a seed on any number of
// threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include <tbb/task_arena.h>

#include "MCMCAlgo.h"
#include "datafile.h"
#include "model.h"
#include "parameters.h"
#include "rng.h"
#include "support_mixture.h"

using Eigen::MatrixXi;

namespace {

struct Start {
  model m;
  parameters p;
};

Start alone_fit(const datafile& data, int K, zk::Rng& g) {
  MatrixXi omega(K, data.modalite.size());
  for (int k = 0; k < K; ++k)
    for (Eigen::Index j = 0; j < omega.cols(); ++j) omega(k, j) = static_cast<int>(j);
  model m(omega, K);
  parameters p(data, m, g);
  p.Estimation(1, 2, 6, data, m);
  return {m, p};
}

}  // namespace

TEST(Refine, ClimbsToTheDependentBlockWithinItsBudget) {
  const mixsupport::Simulated sim = mixsupport::simulate_dependent_block(400, 5, 0.8, {3, 2});
  const datafile data(sim.data, sim.modalities);
  zk::Rng g(3);
  Start s = alone_fit(data, 2, g);
  const double before = s.p.bic;
  std::atomic<int> calls{0};
  const int moves = MCMCAlgo::Refine(data, s.m, s.p, 3, 500, g, [&] { ++calls; });
  EXPECT_GE(moves, 2);
  EXPECT_LE(calls, 500);
  EXPECT_GT(s.p.bic, before + 0.001 * moves);
  // Variables 0, 1 and 2 follow one path in one class: that class groups them.
  int grouped = 0;
  for (int k = 0; k < 2; ++k) grouped += s.m.omega(k, 0) == s.m.omega(k, 1) && s.m.omega(k, 1) == s.m.omega(k, 2);
  EXPECT_EQ(grouped, 1);
  // The structure and its parameters belong together.
  EXPECT_EQ(s.m.var_block.size(), 2u);
  for (int k = 0; k < 2; ++k)
    EXPECT_EQ(s.p.param_blocks[k].size(), static_cast<std::size_t>(s.m.omega.row(k).maxCoeff() + 1));
}

TEST(Refine, BudgetCountsEveryFitAndZeroChangesNothing) {
  const mixsupport::Simulated sim = mixsupport::simulate_dependent_block(300, 8, 0.8, {3});
  const datafile data(sim.data, sim.modalities);
  for (long long cap : {0LL, 1LL, 7LL}) {
    zk::Rng g(11);
    Start s = alone_fit(data, 2, g);
    const MatrixXi omega = s.m.omega;
    const double bic = s.p.bic;
    const std::uint64_t draws = g.draws();
    std::atomic<int> calls{0};
    const int moves = MCMCAlgo::Refine(data, s.m, s.p, 2, cap, g, [&] { ++calls; });
    EXPECT_EQ(calls.load(), cap) << "cap " << cap;
    if (cap == 0) {
      EXPECT_EQ(moves, 0);
      EXPECT_EQ(g.draws(), draws);
      EXPECT_EQ(s.m.omega, omega);
      EXPECT_EQ(s.p.bic, bic);
    }
  }
}

TEST(Refine, SameSeedGivesTheSameClimb) {
  const mixsupport::Simulated sim = mixsupport::simulate_dependent_block(250, 4, 0.7, {3, 2});
  const datafile data(sim.data, sim.modalities);
  zk::Rng ga(21), gb(21);
  Start a = alone_fit(data, 2, ga), b = alone_fit(data, 2, gb);
  // One climb on one thread, the other on four: the same draws, the same climb.
  int ma = -1, mb = -1;
  tbb::task_arena one(1), four(4);
  one.execute([&] { ma = MCMCAlgo::Refine(data, a.m, a.p, 3, 300, ga); });
  four.execute([&] { mb = MCMCAlgo::Refine(data, b.m, b.p, 3, 300, gb); });
  EXPECT_EQ(ga.draws(), gb.draws());
  EXPECT_EQ(ma, mb);
  EXPECT_EQ(a.m.omega, b.m.omega);
  EXPECT_EQ(a.p.bic, b.p.bic);
  EXPECT_EQ(a.p.proba_post, b.p.proba_post);
}

// The moves judged by the fit they lead to, after the polishing: they only
// raise the BIC, leave the fit that of its structure with its polishing,
// make nothing where they do not apply, and repeat themselves for a seed on
// any number of threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

#include <tbb/task_arena.h>

#include "candidates.h"
#include "datafile.h"
#include "model.h"
#include "parameters.h"
#include "polished_moves.h"
#include "rng.h"
#include "support_mixture.h"

using Eigen::MatrixXi;

namespace {

struct Polished {
  zk::Candidate c;
  std::vector<double> trace;
  bool converged = false;
  int iterations = 0;
};

// The fit of every variable alone in K classes, polished.
Polished polished_alone(const datafile& data, int K, zk::Rng& g) {
  MatrixXi omega(K, data.mat_datafile.cols());
  for (int k = 0; k < K; ++k)
    for (Eigen::Index j = 0; j < omega.cols(); ++j) omega(k, j) = static_cast<int>(j);
  model m(omega, K);
  parameters p(data, m, g);
  p.Estimation(1, 6, data, m);
  Polished out{{m, p}, {}, false, 0};
  out.iterations = out.c.fit.Polish(1e-6, 1000, data, m, out.trace, out.converged);
  return out;
}

}  // namespace

// From the polished fit of every variable alone, the dependent variables
// 0, 1 and 2 of class 0 are worth grouping: the moves group them, each
// replacing fit beats the one before (the BIC of the result is that of its
// structure, recomputed), and the polishing reported is the result's own.
TEST(PolishedMoves, RaiseTheBicAndReportThePolishingOfTheirResult) {
  const mixsupport::Simulated sim = mixsupport::simulate_dependent_block(500, 11, 0.8, {3, 2});
  const datafile data(sim.data, sim.modalities);
  zk::Rng g(5);
  Polished s = polished_alone(data, 2, g);
  const double before = s.c.fit.bic;
  // The check may run on several threads at once.
  std::atomic<int> checks{0};
  const zk::PolishedMovesStats st = zk::polished_moves(
      data, s.c, zk::Options(), g, [&] { checks.fetch_add(1, std::memory_order_relaxed); }, s.trace, s.converged,
      s.iterations);
  EXPECT_GE(st.moves, 1);
  EXPECT_GE(st.polishes, st.moves);
  EXPECT_GT(checks.load(), 0);
  EXPECT_GT(s.c.fit.bic, before + 10.0);
  int grouped = 0;
  for (int k = 0; k < 2; ++k)
    grouped += s.c.structure.omega(k, 0) == s.c.structure.omega(k, 1) ||
               s.c.structure.omega(k, 1) == s.c.structure.omega(k, 2);
  EXPECT_GE(grouped, 1);
  parameters again = s.c.fit;
  again.Compte_nbparam(data, s.c.structure);
  again.Probapost(s.c.structure, data.mat_datafile);
  again.Likelihood(data.eff_datafile);
  EXPECT_EQ(again.bic, s.c.fit.bic);
  ASSERT_FALSE(s.trace.empty());
  EXPECT_EQ(static_cast<int>(s.trace.size()), s.iterations + 1);
  EXPECT_EQ(s.trace.back(), s.c.fit.Get_like());
}

// Switched off, or on data larger than polished_work, they neither move nor
// draw.
TEST(PolishedMoves, MakeNothingWhereTheyDoNotApply) {
  const mixsupport::Simulated sim = mixsupport::simulate_dependent_block(300, 4, 0.8, {3, 2});
  const datafile data(sim.data, sim.modalities);
  zk::Options off, large;
  off.polished_moves = 0;
  large.polished_work = 1.0;
  for (const zk::Options& opt : {off, large}) {
    zk::Rng g(9);
    Polished s = polished_alone(data, 2, g);
    const MatrixXi omega = s.c.structure.omega;
    const double bic = s.c.fit.bic;
    const std::uint64_t draws = g.draws();
    EXPECT_FALSE(zk::polished_moves_apply(data, 2, opt));
    const zk::PolishedMovesStats st =
        zk::polished_moves(data, s.c, opt, g, nullptr, s.trace, s.converged, s.iterations);
    EXPECT_EQ(st.moves, 0);
    EXPECT_EQ(st.polishes, 0);
    EXPECT_EQ(s.c.structure.omega, omega);
    EXPECT_EQ(s.c.fit.bic, bic);
    EXPECT_EQ(g.draws(), draws);
  }
  EXPECT_TRUE(zk::polished_moves_apply(data, 2, zk::Options()));
}

TEST(PolishedMoves, SameSeedGivesTheSameMovesOnAnyNumberOfThreads) {
  const mixsupport::Simulated sim = mixsupport::simulate_dependent_block(400, 17, 0.7, {3, 3, 2, 2});
  const datafile data(sim.data, sim.modalities);
  struct Out {
    MatrixXi omega;
    double bic = 0.0;
    std::uint64_t draws = 0;
    std::vector<double> trace;
  };
  std::vector<Out> outs;
  for (int threads : {1, 4}) {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      zk::Rng g(21);
      Polished s = polished_alone(data, 3, g);
      zk::polished_moves(data, s.c, zk::Options(), g, nullptr, s.trace, s.converged, s.iterations);
      outs.push_back({s.c.structure.omega, s.c.fit.bic, g.draws(), s.trace});
    });
  }
  EXPECT_EQ(outs[0].omega, outs[1].omega);
  EXPECT_EQ(outs[0].bic, outs[1].bic);
  EXPECT_EQ(outs[0].draws, outs[1].draws);
  EXPECT_EQ(outs[0].trace, outs[1].trace);
}

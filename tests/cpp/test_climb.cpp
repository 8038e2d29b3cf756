// The greedy climb after a search: it only ever raises the BIC, groups a
// block of dependent variables that the start kept apart, keeps to its
// budget of candidate fits, and repeats itself for a seed on any number of
// threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "MCMCAlgo.h"
#include "association.h"
#include "candidates.h"
#include "climb.h"
#include "group_moves.h"
#include "path_steps.h"
#include "datafile.h"
#include "model.h"
#include "parameters.h"
#include "rng.h"
#include "support_mixture.h"

using Eigen::MatrixXi;

namespace {

using Start = zk::Candidate;

Start alone_fit(const datafile& data, int K, zk::Rng& g) {
  MatrixXi omega(K, data.modalite.size());
  for (int k = 0; k < K; ++k)
    for (Eigen::Index j = 0; j < omega.cols(); ++j) omega(k, j) = static_cast<int>(j);
  model m(omega, K);
  parameters p(data, m, g);
  p.Estimation(1, 2, 6, data, m);
  return {m, p};
}

// The climb as its definition reads: variable after variable, candidate
// after candidate, each fitted from the current fit with draws taken
// straight from g (and, with path_iterations, its class's paths set from
// its posteriors, then that many EM iterations if one changed).
int plain_climb(const datafile& data, model& m, parameters& p, int partners, long long max_fits, zk::Rng& g,
                long long& fits, int path_iterations = 0, int* refitted = nullptr) {
  const int K = static_cast<int>(m.omega.rows()), d = static_cast<int>(m.omega.cols());
  int moves = 0;
  fits = 0;
  while (fits < max_fits) {
    int moved = 0;
    for (int k = 0; k < K && fits < max_fits; ++k) {
      const Eigen::MatrixXd assoc = zk::class_association(data, p, k);
      for (int j = 0; j < d && fits < max_fits; ++j) {
        std::vector<int> order;
        for (int l = 0; l < d; ++l)
          if (l != j) order.push_back(l);
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return assoc(j, a) > assoc(j, b); });
        std::vector<int> dest;
        for (int l : order)
          if (static_cast<int>(dest.size()) < partners && m.omega(k, l) != m.omega(k, j) &&
              std::find(dest.begin(), dest.end(), m.omega(k, l)) == dest.end())
            dest.push_back(m.omega(k, l));
        int size_j = 0, fresh = 0;
        for (int l = 0; l < d; ++l) size_j += m.omega(k, l) == m.omega(k, j);
        while ((m.omega.row(k).array() == fresh).any()) ++fresh;
        if (size_j > 1) dest.push_back(fresh);
        double top = MCMCAlgo::score_of(p.bic) + zk::Options::min_gain;
        model best_m = m;
        parameters best_p;
        for (int label : dest) {
          if (fits == max_fits) break;
          MatrixXi omega = m.omega;
          omega(k, j) = label;
          model cand(omega, m.nbcl);
          parameters fit(data, cand, m, p, k, g);
          ++fits;
          if (path_iterations > 0) {
            const Eigen::VectorXd t = mixsupport::posterior_column(fit.proba_post, k);
            std::vector<double> te(static_cast<std::size_t>(t.size()));
            for (Eigen::Index i = 0; i < t.size(); ++i) te[i] = t[i] * data.eff_datafile[i];
            bool changed = false;
            for (zk::block_slot& b : fit.param_blocks[k])
              if (b && b->refit_discrete(data.mat_datafile, te.data())) changed = true;
            if (changed) fit.Estimation_continue(path_iterations, data, cand);
            if (changed && refitted) ++*refitted;
          }
          if (MCMCAlgo::score_of(fit.bic) > top) {
            top = MCMCAlgo::score_of(fit.bic);
            best_m = cand;
            best_p = fit;
          }
        }
        if (best_m.omega != m.omega) {
          m = best_m;
          p = best_p;
          ++moved;
        }
      }
    }
    moves += moved;
    if (moved == 0) break;
  }
  return moves;
}

// The settings of the moves in these tests: every block of two or more
// drawn anew twice by the moves of several variables, and the step on the
// paths of every candidate with `path_iterations` > 0.
zk::Options with_paths(int path_iterations = 0) {
  zk::Options opt;
  opt.group_redraws = 2;
  opt.climb_path_iterations = path_iterations;
  return opt;
}

// The structure, the parameters and the generator that two searches end
// with are the same, to the bit and to the next draw.
void expect_same_end(const Start& s, const zk::Rng& g, const Start& ref, const zk::Rng& gr, const std::string& at) {
  EXPECT_EQ(s.structure.omega, ref.structure.omega) << at;
  EXPECT_TRUE(mixsupport::same_parameters(s.fit, ref.fit)) << at;
  EXPECT_EQ(g.draws(), gr.draws()) << at;
  zk::Rng a = g, b = gr;
  EXPECT_EQ(a.rand(), b.rand()) << at;
}

}  // namespace

TEST(Climb, ClimbsToTheDependentBlockWithinItsBudget) {
  const mixsupport::Simulated sim = mixsupport::simulate_dependent_block(400, 5, 0.8, {3, 2});
  const datafile data(sim.data, sim.modalities);
  zk::Rng g(3);
  Start s = alone_fit(data, 2, g);
  const double before = s.fit.bic;
  std::atomic<int> calls{0};
  const int moves = zk::climb(data, s, with_paths(), 500, g, [&] { ++calls; });
  EXPECT_GE(moves, 2);
  EXPECT_LE(calls, 500);
  EXPECT_GT(s.fit.bic, before + 0.001 * moves);
  // Variables 0, 1 and 2 follow one path in one class: that class groups them.
  int grouped = 0;
  for (int k = 0; k < 2; ++k)
    grouped += s.structure.omega(k, 0) == s.structure.omega(k, 1) && s.structure.omega(k, 1) == s.structure.omega(k, 2);
  EXPECT_EQ(grouped, 1);
  // The structure and its parameters belong together.
  EXPECT_EQ(s.structure.var_block.size(), 2u);
  for (int k = 0; k < 2; ++k)
    EXPECT_EQ(s.fit.param_blocks[k].size(), static_cast<std::size_t>(s.structure.omega.row(k).maxCoeff() + 1));
}

TEST(Climb, BudgetCountsEveryFitAndZeroChangesNothing) {
  const mixsupport::Simulated sim = mixsupport::simulate_dependent_block(300, 8, 0.8, {3});
  const datafile data(sim.data, sim.modalities);
  for (long long cap : {0LL, 1LL, 7LL}) {
    zk::Rng g(11);
    Start s = alone_fit(data, 2, g);
    const MatrixXi omega = s.structure.omega;
    const double bic = s.fit.bic;
    const std::uint64_t draws = g.draws();
    std::atomic<int> calls{0};
    long long fits = -1;
    const int moves = zk::climb(
        data, s, with_paths(), cap, g, [&] { ++calls; }, &fits);
    EXPECT_EQ(fits, cap) << "cap " << cap;
    // Fits made ahead of a move and then dropped are not the climb's.
    EXPECT_GE(calls.load(), cap) << "cap " << cap;
    if (cap == 0) {
      EXPECT_EQ(calls.load(), 0);
      EXPECT_EQ(moves, 0);
      EXPECT_EQ(g.draws(), draws);
      EXPECT_EQ(s.structure.omega, omega);
      EXPECT_EQ(s.fit.bic, bic);
    }
  }
}

TEST(Climb, SameSeedGivesTheSameClimb) {
  const mixsupport::Simulated sim = mixsupport::simulate_dependent_block(250, 4, 0.7, {3, 2});
  const datafile data(sim.data, sim.modalities);
  zk::Rng ga(21), gb(21);
  Start a = alone_fit(data, 2, ga), b = alone_fit(data, 2, gb);
  // One climb on one thread, the other on four: the same draws, the same climb.
  int ma = -1, mb = -1;
  tbb::task_arena one(1), four(4);
  one.execute([&] { ma = zk::climb(data, a, with_paths(), 300, ga); });
  four.execute([&] { mb = zk::climb(data, b, with_paths(), 300, gb); });
  EXPECT_EQ(ga.draws(), gb.draws());
  EXPECT_EQ(ma, mb);
  EXPECT_EQ(a.structure.omega, b.structure.omega);
  EXPECT_EQ(a.fit.bic, b.fit.bic);
  EXPECT_EQ(a.fit.proba_post, b.fit.proba_post);
}

TEST(Climb, FittingAheadClimbsAsOneVariableAtATime) {
  // Ten variables, dependent ones among them: moves early in every sweep,
  // so that fits made ahead of a move are dropped. Budgets that end the
  // climb within a window, and one that lets it run out.
  const mixsupport::Simulated sim = mixsupport::simulate_dependent_block(300, 17, 0.8, {3, 3, 2, 2, 2, 3, 2});
  const datafile data(sim.data, sim.modalities);
  // With the step on the paths of every candidate too.
  for (const int paths : {0, 6})
    for (long long cap : {5LL, 18LL, 47LL, 2000LL}) {
      zk::Rng g0(5);
      const Start s0 = alone_fit(data, 2, g0);
      Start ref = s0;
      zk::Rng gr = g0;
      long long ref_fits = 0;
      int refitted = 0;
      const int ref_moves = plain_climb(data, ref.structure, ref.fit, 3, cap, gr, ref_fits, paths, &refitted);
      // The step changes the paths of some candidates (else it would not be tested).
      if (paths > 0 && cap == 2000) {
        EXPECT_GT(refitted, 0);
      }
      for (int threads : {1, 5, 15}) {
        Start s = s0;
        zk::Rng g = g0;
        std::atomic<long long> calls{0};
        long long fits = -1;
        int moves = -1;
        tbb::task_arena arena(threads);
        arena.execute([&] {
          moves = zk::climb(
              data, s, with_paths(paths), cap, g, [&] { ++calls; }, &fits);
        });
        const std::string at =
            "cap " + std::to_string(cap) + ", " + std::to_string(threads) + " threads, paths " + std::to_string(paths);
        EXPECT_EQ(moves, ref_moves) << at;
        EXPECT_EQ(fits, ref_fits) << at;
        expect_same_end(s, g, ref, gr, at);
        if (threads == 1) {
          EXPECT_EQ(calls.load(), fits) << at;
        }
        if (threads == 15 && cap == 2000) {
          // The case fits ahead and drops (else it would not test that).
          EXPECT_GT(calls.load(), fits);
          EXPECT_GE(ref_moves, 2);
        }
      }
    }
}

namespace {

// One class, `d` variables of three modalities, all on one path of
// modalities (variable j's code is a rotation of variable 0's by j) with
// probability rho, independent and uniform otherwise.
datafile one_path(int n, unsigned seed, double rho, int d) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> U(0.0, 1.0);
  std::uniform_int_distribution<int> code(1, 3);
  Eigen::MatrixXi x(n, d);
  for (int i = 0; i < n; ++i) {
    const bool on_path = U(gen) < rho;
    const int x0 = code(gen);
    for (int j = 0; j < d; ++j) x(i, j) = on_path ? (x0 - 1 + j) % 3 + 1 : code(gen);
  }
  return datafile(x, Eigen::VectorXi::Constant(d, 3));
}

Start fit_of(const datafile& data, const MatrixXi& omega, zk::Rng& g) {
  model m(omega, static_cast<int>(omega.rows()));
  parameters p(data, m, g);
  p.Estimation(1, 2, 6, data, m);
  return {m, p};
}

}  // namespace

TEST(GroupMoves, MergesTwoBlocksOfOnePath) {
  // Variables 0 ... 3 on one path, fitted as two pairs: the best move of
  // several variables is the merge of the pairs.
  const datafile data = one_path(500, 7, 0.7, 4);
  zk::Rng g(2);
  MatrixXi omega(1, 4);
  omega << 0, 0, 1, 1;
  Start s = fit_of(data, omega, g);
  const double before = s.fit.bic;
  long long fits = -1;
  std::atomic<int> calls{0};
  EXPECT_TRUE(zk::group_moves(
      data, s, with_paths(), 1000, g, [&] { ++calls; }, &fits));
  EXPECT_EQ(s.structure.omega(0, 0), s.structure.omega(0, 3));
  EXPECT_EQ((s.structure.omega.row(0).array() == s.structure.omega(0, 0)).count(), 4);
  EXPECT_GT(s.fit.bic, before + 0.001);
  // Every candidate of the class was fitted: no pair to move (no block of
  // three), two blocks drawn anew twice each, and one merge.
  EXPECT_EQ(fits, 5);
  EXPECT_EQ(calls.load(), 5);
  // The structure and its parameters belong together, with the
  // probabilities of the new fit.
  EXPECT_EQ(s.structure.var_block[0].size(), 1u);
  EXPECT_EQ(s.fit.proba_post.rows(), data.mat_datafile.rows());
}

TEST(GroupMoves, SameResultOnAnyNumberOfThreadsAndWithinItsBudget) {
  // A fitted structure with blocks of three or more variables in both
  // classes, so that pairs are moved, blocks drawn anew and merged.
  const mixsupport::Simulated sim = mixsupport::simulate_dependent_block(400, 9, 0.8, {3, 3, 2, 2});
  const datafile data(sim.data, sim.modalities);
  zk::Rng g0(4);
  MatrixXi omega(2, 7);
  omega << 0, 0, 0, 1, 1, 1, 2, 0, 1, 1, 1, 2, 2, 2;
  const Start s0 = fit_of(data, omega, g0);
  // With the step on the paths of every candidate too (it draws nothing).
  for (const int paths : {0, 6})
    for (long long cap : {0LL, 3LL, 1000LL}) {
      Start ref = s0;
      zk::Rng gr = g0;
      long long ref_fits = -1;
      tbb::task_arena one(1);
      bool ref_moved = false;
      one.execute([&] { ref_moved = zk::group_moves(data, ref, with_paths(paths), cap, gr, {}, &ref_fits); });
      const std::string at = "cap " + std::to_string(cap) + ", paths " + std::to_string(paths);
      if (cap == 0) {
        EXPECT_FALSE(ref_moved);
        EXPECT_EQ(gr.draws(), g0.draws());
        EXPECT_EQ(ref.structure.omega, s0.structure.omega);
      } else {
        EXPECT_LE(ref_fits, cap) << at;
        EXPECT_GT(gr.draws(), g0.draws()) << at;
      }
      if (cap == 3) {
        EXPECT_EQ(ref_fits, 3);
      }
      // The case moves (else the threads would have nothing to agree on).
      if (cap == 1000) {
        EXPECT_TRUE(ref_moved);
      }
      if (ref_moved) {
        EXPECT_GT(ref.fit.bic, s0.fit.bic + 0.001) << at;
      }
      for (int threads : {4, 15}) {
        Start s = s0;
        zk::Rng g = g0;
        long long fits = -1;
        bool moved = false;
        tbb::task_arena arena(threads);
        arena.execute([&] { moved = zk::group_moves(data, s, with_paths(paths), cap, g, {}, &fits); });
        EXPECT_EQ(moved, ref_moved) << at;
        EXPECT_EQ(fits, ref_fits) << at;
        expect_same_end(s, g, ref, gr, at);
      }
    }
}

TEST(PathSteps, SetsTheScrambledPathsOfABlockBack) {
  // Three variables on one path, fitted as one block whose correspondence
  // is then scrambled: the steps on the correspondences find the path
  // again and raise the BIC above the fit given the same EM iterations.
  const datafile data = one_path(600, 11, 0.6, 3);
  zk::Rng g(4);
  MatrixXi omega(1, 3);
  omega << 0, 0, 0;
  Start s = fit_of(data, omega, g);
  param_block& B = mixsupport::fitted(s.fit.param_blocks[0][0]);
  for (int h = 0; h < 3; ++h) {
    B.delta(1, h) = (h + 2) % 3;
    B.delta(2, h) = h;
  }
  B.Qui_dpt(B.block_vars, data.mat_datafile, B.delta);
  s.fit.Probapost(s.structure, data.mat_datafile);
  s.fit.Likelihood(data.eff_datafile);
  const zk::Rng untouched = g;
  parameters reference = s.fit.without_probabilities();
  long long sweeps = -1;
  int calls = 0;
  ASSERT_TRUE(zk::path_steps(
      data, s, [&] { ++calls; }, &sweeps));
  const param_block& R = mixsupport::fitted(s.fit.param_blocks[0][0]);
  for (int h = 0; h < 3; ++h)
    for (int j = 1; j < 3; ++j) EXPECT_EQ(R.delta(j, h), (h + j) % 3) << "path " << h << ", variable " << j;
  ASSERT_GE(sweeps, 1);
  EXPECT_EQ(calls, sweeps + 1);
  reference.Estimation_continue(static_cast<int>(sweeps) * zk::Options::path_iterations, data, s.structure);
  EXPECT_GT(s.fit.bic, reference.bic + 0.001);
  EXPECT_EQ(g.draws(), untouched.draws());
  // From the found paths there is nothing left to do: the fit stays to the bit.
  const parameters found = s.fit;
  EXPECT_FALSE(zk::path_steps(data, s, zk::Callback(), &sweeps));
  EXPECT_EQ(sweeps, 0);
  EXPECT_TRUE(mixsupport::same_parameters(s.fit, found));
}

// The search over block structures: its initial fit, its stopping rule, its
// per-iteration callback, its reproducibility for a seed, its treatment of
// criteria that are not numbers, and whether it finds a block of dependent
// variables in simulated data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "MCMCAlgo.h"
#include "datafile.h"
#include "model.h"
#include "options.h"
#include "parameters.h"
#include "support_rng.h"
#include "support_mixture.h"

using Eigen::MatrixXi;
using Eigen::VectorXi;
using mixsupport::ivec;
using mixsupport::rows;

namespace {

struct StopSearch {};

// The same labels for every class, as the host gives them.
MatrixXi replicate(const VectorXi& labels, int K) {
  MatrixXi omega(K, labels.size());
  for (int k = 0; k < K; ++k) omega.row(k) = labels.transpose();
  return omega;
}

// The fit the search starts from: a fresh start and one Estimation.
parameters initial_fit(const datafile& data, const MatrixXi& omega0, int K, int nb_round, int second, int nb_iter) {
  const model m(omega0, K);
  parameters p(data, m, testrng::g());
  p.Estimation(nb_round, second, nb_iter, data, m);
  return p;
}

// First seed from `from` on whose sequence draw number `position` (1-based)
// has the value `value`.
unsigned seed_with_draw(int position, int value, unsigned from) {
  for (unsigned s = from; s < from + 20000000u; ++s) {
    testrng::srand(s);
    for (int i = 1; i < position; ++i) testrng::rand();
    if (testrng::rand() == value) return s;
  }
  ADD_FAILURE() << "no seed found";
  return 0;
}

// The search written out step by step from its rules, slowly: one
// iteration draws a class and two variables; a class whose labels are
// exactly 0 .. d - 1 gets one candidate (the first drawn variable joins the
// second one's block) accepted by the logistic rule; any other class gets
// the 2X + 1 candidates (each variable of the drawn block into the second
// block, then into a new block, then the whole block under the new label),
// the current fit gets 10 t / patience + 1 extra EM iterations, and one of
// the 2X + 2 states is drawn with probability proportional to exp(bic). A
// move that beats the best replaces it; a gain of more than 0.001 resets
// the stall count. A bic that is not a number scores minus infinity.
struct ReferenceSearch {
  model best_model;
  parameters best_param;
  int iterations = 0;

  ReferenceSearch(const datafile& data, const MatrixXi& omega0, int nbcl, int nb_round, int second, int nb_iter,
                  int patience) {
    const double minus_inf = -std::numeric_limits<double>::infinity();
    auto score = [&](double b) { return std::isnan(b) ? minus_inf : b; };
    model cur(omega0, nbcl);
    parameters cur_p(data, cur, testrng::g());
    cur_p.Estimation(nb_round, second, nb_iter, data, cur);
    best_model = cur;
    best_param = cur_p;
    if (patience <= 0) return;
    int t = 0;
    do {
      ++iterations;
      ++t;
      const MatrixXi W = cur.omega;
      const int K = static_cast<int>(W.rows()), d = static_cast<int>(W.cols());
      const int k = testrng::rand() % K;
      const int b_from = W(k, testrng::rand() % d);
      const int b_to = W(k, testrng::rand() % d);
      int b_new = 0;
      while ((W.row(k).array() == b_new).any()) ++b_new;
      std::vector<model> S;
      std::vector<parameters> P;
      int chosen = -1;
      if (b_new == d) {
        int j0 = 0;
        while (W(k, j0) != b_from) ++j0;
        MatrixXi C = W;
        C(k, j0) = b_to;
        S.emplace_back(C, nbcl);
        P.emplace_back(data, S[0], cur, cur_p, k, testrng::g());
        const double s0 = score(P[0].bic), s1 = score(cur_p.bic);
        const double u = testrng::rand() / 32767.0;
        if (1.0 / (1.0 + std::exp(s1 - s0)) > u) chosen = 0;
      } else {
        std::vector<MatrixXi> C;
        for (int j = 0; j < d; ++j) {
          if (W(k, j) != b_from) continue;
          C.push_back(W);
          C.back()(k, j) = b_to;
          C.push_back(W);
          C.back()(k, j) = b_new;
        }
        C.push_back(W);
        for (int j = 0; j < d; ++j)
          if (W(k, j) == b_from) C.back()(k, j) = b_new;
        std::vector<double> s;
        for (const MatrixXi& c : C) {
          S.emplace_back(c, nbcl);
          P.emplace_back(data, S.back(), cur, cur_p, k, testrng::g());
          s.push_back(score(P.back().bic));
        }
        cur_p.Estimation_continue(10 * t / patience + 1, data, cur);
        s.push_back(score(cur_p.bic));
        double M = minus_inf;
        for (double x : s) M = std::max(M, x);
        const double u = testrng::rand() / 32767.0;
        if (M != minus_inf) {
          std::vector<double> cum;
          double run = 0.0;
          for (double x : s) cum.push_back(run += std::exp(x - M));
          int r = 0;
          for (double c : cum)
            if (u > c / run) ++r;
          if (r < static_cast<int>(C.size())) chosen = r;
        }
      }
      if (chosen >= 0) {
        cur = S[chosen];
        cur_p = P[chosen];
        const double c = score(cur_p.bic), b = score(best_param.bic);
        if (c > b) {
          if (c > b + 0.001) t = 0;
          best_model = cur;
          best_param = cur_p;
        }
      }
    } while (t < patience);
  }
};

// ---------------------------------------------------------------------------

TEST(StructureSearch, NoIterationWhenPatienceIsNotPositive) {
  const mixsupport::Simulated sim = mixsupport::simulate_dependent_block(150, 3, 0.8, {3, 2});
  const datafile data(sim.data, sim.modalities);
  struct Case {
    int nb_iter_stop, nb_round, second, nb_iter, K;
    VectorXi labels;
  };
  const std::vector<Case> cases = {
      {0, 1, 2, 6, 2, ivec({0, 1, 2, 3, 4})},
      {-1, 1, 2, 6, 2, ivec({0, 0, 1, 2, 2})},
      {-7, 2, 0, 3, 3, ivec({1, 1, 1, 3, 0})},
      {0, 0, 5, 6, 1, ivec({0, 1, 1, 1, 2})},
  };
  for (const Case& c : cases) {
    const std::string what = "patience " + std::to_string(c.nb_iter_stop) + ", labels " + std::to_string(c.labels[0]) +
                             std::to_string(c.labels[1]) + std::to_string(c.labels[2]) + std::to_string(c.labels[3]) +
                             std::to_string(c.labels[4]);
    const MatrixXi omega0 = replicate(c.labels, c.K);
    testrng::srand(123);
    const std::uint64_t before_expected = testrng::draw_count();
    const parameters expected = initial_fit(data, omega0, c.K, c.nb_round, c.second, c.nb_iter);
    const std::uint64_t expected_draws = testrng::draw_count() - before_expected;

    testrng::srand(123);
    int calls = 0;
    const std::uint64_t before = testrng::draw_count();
    const MCMCAlgo a(data, omega0, c.K, 2, c.nb_round, c.second, c.nb_iter, c.nb_iter_stop, testrng::g(),
                     [&] { ++calls; });
    EXPECT_EQ(testrng::draw_count() - before, expected_draws) << what;
    EXPECT_EQ(calls, 0) << what;
    EXPECT_EQ(a.Get_best_omega(), omega0) << what;
    EXPECT_TRUE(mixsupport::same_parameters(a.best_param, expected)) << what;
    EXPECT_EQ(a.Get_best_bic(), expected.bic) << what;
    EXPECT_EQ(a.Get_best_like(), expected.like) << what;
    EXPECT_EQ(a.Get_nb_param(), expected.nb_param) << what;

    // The same settings given as options.
    zk::Options opt = zk::Options::chain_alone();
    opt.nb_round = c.nb_round;
    opt.nb_iter = c.nb_iter;
    opt.nb_iter_stop = c.nb_iter_stop;
    testrng::srand(123);
    const MCMCAlgo o(data, omega0, c.K, opt, testrng::g());
    EXPECT_TRUE(mixsupport::same_parameters(o.best_param, expected)) << what;
    EXPECT_EQ(o.Get_best_bic(), expected.bic) << what;
  }
}

TEST(StructureSearch, InitialFitIsTheBestOfSeveralStartsDrawnInOrder) {
  // Starts drawn one after the other: the kept fit is the one with the
  // largest BIC, the earliest on ties, and the generator ends after all of
  // them; the chain then runs from that fit.
  const mixsupport::Simulated sim = mixsupport::simulate_dependent_block(200, 3, 0.8, {3, 3, 2});
  const datafile data(sim.data, sim.modalities);
  bool later_won = false;  // the fixture has a case where a later start wins
  for (int K : {1, 2, 3}) {
    const MatrixXi omega0 = replicate(ivec({0, 0, 1, 2, 2, 3}), K);
    const model m(omega0, K);
    for (int starts : {1, 4}) {
      const std::string what = "K " + std::to_string(K) + ", starts " + std::to_string(starts);
      testrng::srand(77);
      const std::uint64_t start_count = testrng::draw_count();
      std::vector<parameters> each;
      for (int s = 0; s < starts; ++s) {
        each.emplace_back(data, m, testrng::g());
        each.back().Estimation(1, 9, data, m);
      }
      const std::uint64_t expected_draws = testrng::draw_count() - start_count;
      std::size_t best = 0;
      for (std::size_t s = 1; s < each.size(); ++s)
        if (each[s].bic > each[best].bic) best = s;
      later_won = later_won || best > 0;

      zk::Options opt;
      opt.starts = starts;
      opt.nb_iter = 9;
      opt.nb_iter_stop = 0;
      testrng::srand(77);
      std::uint64_t before = testrng::draw_count();
      int fits = 0;
      const parameters p = MCMCAlgo::initial_fit(data, m, opt, testrng::g(), [&] { ++fits; });
      EXPECT_EQ(testrng::draw_count() - before, expected_draws) << what;
      EXPECT_EQ(fits, starts) << what;
      EXPECT_TRUE(mixsupport::same_parameters(p, each[best])) << what;
      EXPECT_GE(p.bic, each[0].bic) << what;

      // The search from it without iterations returns that fit.
      testrng::srand(77);
      before = testrng::draw_count();
      const MCMCAlgo a(data, omega0, K, opt, testrng::g());
      EXPECT_EQ(a.Get_best_bic(), each[best].bic) << what;
      EXPECT_EQ(testrng::draw_count() - before, expected_draws) << what;
    }
  }
  EXPECT_TRUE(later_won);
}

TEST(StructureSearch, StopsAfterPatienceIterationsWhenNothingImproves) {
  // One class and one variable: every iteration proposes the current
  // structure again (both variable draws hit variable 0), whose blocks are
  // copied from a fit that already sits at its maximum, so no iteration can
  // gain. Draws per iteration: class, two variables, one proportion, the
  // acceptance draw. The initial fit draws 3 (alpha) + 1 (proportion).
  MatrixXi raw(30, 1);
  for (int i = 0; i < 30; ++i) raw(i, 0) = (i * i) % 3 + 1;
  const datafile data(raw, ivec({3}));
  for (int patience : {1, 2, 5, 9}) {
    testrng::srand(static_cast<unsigned>(patience));
    int calls = 0;
    const std::uint64_t before = testrng::draw_count();
    const MCMCAlgo a(data, rows({{0}}), 1, 2, 1, 2, 6, patience, testrng::g(), [&] { ++calls; });
    EXPECT_EQ(calls, patience);
    EXPECT_EQ(testrng::draw_count() - before, static_cast<std::uint64_t>(4 + 5 * patience)) << "patience " << patience;
    EXPECT_EQ(a.Get_best_omega(), rows({{0}}));
    // The best is the fit at its maximum: alpha is the frequency of the codes.
    const Eigen::VectorXd alpha = a.Get_alpha(0, 0)[0];
    for (int h = 0; h < 3; ++h) {
      double count = 0;
      for (int i = 0; i < 30; ++i) count += raw(i, 0) == h + 1;
      EXPECT_NEAR(alpha[h], count / 30.0, 1e-12);
    }
  }
}

TEST(StructureSearch, ExceptionFromCallbackEndsTheSearch) {
  MatrixXi raw(30, 1);
  for (int i = 0; i < 30; ++i) raw(i, 0) = (i * i) % 3 + 1;
  const datafile data(raw, ivec({3}));
  for (int throw_at : {1, 3}) {
    testrng::srand(5);
    int calls = 0;
    const std::uint64_t before = testrng::draw_count();
    EXPECT_THROW(
        {
          MCMCAlgo a(data, rows({{0}}), 1, 2, 1, 2, 6, 50, testrng::g(), [&] {
            if (++calls == throw_at) throw StopSearch();
          });
        },
        StopSearch);
    EXPECT_EQ(calls, throw_at);
    // The callback comes before each iteration: throw_at - 1 iterations ran.
    EXPECT_EQ(testrng::draw_count() - before, static_cast<std::uint64_t>(4 + 5 * (throw_at - 1)));
  }
  // A search on richer data is stopped the same way.
  const mixsupport::Simulated sim = mixsupport::simulate_dependent_block(200, 8, 0.8, {3});
  const datafile data2(sim.data, sim.modalities);
  int calls = 0;
  testrng::srand(9);
  EXPECT_THROW(MCMCAlgo(data2, replicate(ivec({0, 1, 2, 3}), 2), 2, 2, 1, 2, 6, 1000, testrng::g(),
                        [&] {
                          if (++calls == 4) throw StopSearch();
                        }),
               StopSearch);
  EXPECT_EQ(calls, 4);
}

TEST(StructureSearch, SameSeedGivesTheSameSearch) {
  const mixsupport::Simulated sim = mixsupport::simulate_dependent_block(300, 4, 0.8, {3, 2});
  const datafile data(sim.data, sim.modalities);
  const MatrixXi omega0 = replicate(ivec({0, 1, 2, 3, 4}), 2);
  for (unsigned seed : {1u, 77u}) {
    testrng::srand(seed);
    const std::uint64_t b1 = testrng::draw_count();
    int calls1 = 0;
    const MCMCAlgo a(data, omega0, 2, 2, 1, 2, 6, 4, testrng::g(), [&] { ++calls1; });
    const std::uint64_t d1 = testrng::draw_count() - b1;
    // The fourth argument is not read, and a callback draws nothing.
    testrng::srand(seed);
    const std::uint64_t b2 = testrng::draw_count();
    const MCMCAlgo b(data, omega0, 2, 99, 1, 2, 6, 4, testrng::g());
    const std::uint64_t d2 = testrng::draw_count() - b2;
    EXPECT_EQ(d1, d2) << seed;
    EXPECT_GE(calls1, 4) << seed;
    EXPECT_EQ(a.Get_best_omega(), b.Get_best_omega()) << seed;
    EXPECT_TRUE(mixsupport::same_parameters(a.best_param, b.best_param)) << seed;
    // The options form with the patience alone set: the same search.
    zk::Options opt = zk::Options::chain_alone();
    opt.nb_iter_stop = 4;
    testrng::srand(seed);
    const MCMCAlgo o(data, omega0, 2, opt, testrng::g());
    EXPECT_EQ(o.Get_best_omega(), a.Get_best_omega()) << seed;
    EXPECT_TRUE(mixsupport::same_parameters(o.best_param, a.best_param)) << seed;
    // A copy of the result is the same result.
    const MCMCAlgo c = a;
    EXPECT_EQ(c.Get_best_omega(), a.Get_best_omega());
    EXPECT_TRUE(mixsupport::same_parameters(c.best_param, a.best_param));
  }
}

TEST(StructureSearch, BestIsNoWorseThanInitialFitAndDescribesItsStructure) {
  const mixsupport::Simulated sim = mixsupport::simulate_dependent_block(250, 6, 0.7, {3, 2});
  const datafile data(sim.data, sim.modalities);
  struct Case {
    unsigned seed;
    int K;
    VectorXi labels;
    int patience;
  };
  const std::vector<Case> cases = {{2, 2, ivec({0, 1, 2, 3, 4}), 5},
                                   {3, 2, ivec({0, 0, 0, 1, 1}), 3},
                                   {4, 3, ivec({4, 3, 2, 1, 0}), 3},
                                   {5, 1, ivec({0, 2, 2, 4, 4}), 5}};
  for (const Case& c : cases) {
    const MatrixXi omega0 = replicate(c.labels, c.K);
    testrng::srand(c.seed);
    const parameters init = initial_fit(data, omega0, c.K, 1, 2, 6);
    testrng::srand(c.seed);
    const MCMCAlgo a(data, omega0, c.K, 2, 1, 2, 6, c.patience, testrng::g());
    EXPECT_GE(a.Get_best_bic(), init.bic) << "seed " << c.seed;
    // The best structure is the best model's labels, with its variable lists.
    const model rebuilt(a.Get_best_omega(), c.K);
    EXPECT_EQ(a.best_model.omega, a.Get_best_omega());
    ASSERT_EQ(a.best_model.var_block.size(), rebuilt.var_block.size());
    for (int k = 0; k < c.K; ++k) {
      ASSERT_EQ(a.best_model.var_block[k].size(), rebuilt.var_block[k].size()) << k;
      for (std::size_t b = 0; b < rebuilt.var_block[k].size(); ++b)
        EXPECT_EQ(a.best_model.var_block[k][b], rebuilt.var_block[k][b]) << k << "," << b;
    }
    // Its criteria are those of its stored parameters.
    parameters r = a.best_param;
    r.Probapost(rebuilt, data.mat_datafile);
    r.Compte_nbparam(data, rebuilt);
    r.Likelihood(data.eff_datafile);
    EXPECT_EQ(r.nb_param, a.Get_nb_param()) << "seed " << c.seed;
    EXPECT_NEAR(r.like, a.Get_best_like(), 1e-9 * std::fabs(r.like)) << "seed " << c.seed;
    EXPECT_NEAR(r.bic, a.Get_best_bic(), 1e-9 * std::fabs(r.bic)) << "seed " << c.seed;
    EXPECT_NEAR(a.Get_propor().sum(), 1.0, 1e-12);
    EXPECT_EQ(a.Sauv_probapost().rows(), data.mat_datafile.rows());
    EXPECT_EQ(a.Sauv_probapost().cols(), c.K);
    // Every label used in the best structure has a built block.
    for (int k = 0; k < c.K; ++k)
      for (Eigen::Index j = 0; j < a.Get_best_omega().cols(); ++j) {
        const int b = a.Get_best_omega()(k, j);
        EXPECT_EQ(a.Get_alpha(k, b).size(), static_cast<std::size_t>(rebuilt.var_block[k][b].size()));
      }
  }
}

TEST(StructureSearch, FollowsTheChainDrawForDraw) {
  // Small data sets, varied starting structures (singletons, a label gap,
  // blocks, one class), several seeds: the search and the step-by-step
  // chain above consume the same draws and end on the same best.
  const mixsupport::Simulated sim = mixsupport::simulate_dependent_block(160, 21, 0.8, {3});
  const datafile data(sim.data, sim.modalities);
  struct Case {
    int K;
    MatrixXi omega0;
    int patience;
  };
  const std::vector<Case> cases = {
      {2, replicate(ivec({0, 1, 2, 3}), 2), 4},
      {2, rows({{0, 2, 2, 3}, {1, 1, 0, 0}}), 3},
      {2, replicate(ivec({0, 0, 0, 0}), 2), 3},
      {1, rows({{0, 2, 1, 3}}), 6},
      {3, rows({{0, 0, 1, 1}, {0, 1, 2, 3}, {3, 3, 3, 0}}), 2},
  };
  for (std::size_t ci = 0; ci < cases.size(); ++ci) {
    const Case& c = cases[ci];
    for (unsigned seed : {1u, 2u, 3u}) {
      const std::string what = "case " + std::to_string(ci) + " seed " + std::to_string(seed);
      testrng::srand(seed);
      const std::uint64_t b0 = testrng::draw_count();
      const ReferenceSearch ref(data, c.omega0, c.K, 1, 2, 6, c.patience);
      const std::uint64_t ref_draws = testrng::draw_count() - b0;
      testrng::srand(seed);
      int calls = 0;
      const std::uint64_t b1 = testrng::draw_count();
      const MCMCAlgo a(data, c.omega0, c.K, 2, 1, 2, 6, c.patience, testrng::g(), [&] { ++calls; });
      EXPECT_EQ(testrng::draw_count() - b1, ref_draws) << what;
      EXPECT_EQ(calls, ref.iterations) << what;
      EXPECT_GE(calls, c.patience) << what;
      EXPECT_EQ(a.Get_best_omega(), ref.best_model.omega) << what;
      EXPECT_TRUE(mixsupport::same_parameters(a.best_param, ref.best_param)) << what;
    }
  }
}

TEST(StructureSearch, ScoreThatIsNotANumberCountsAsMinusInfinity) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double in, out;
  };
  const std::vector<Case> cases = {{std::numeric_limits<double>::quiet_NaN(), -inf},
                                   {-std::numeric_limits<double>::quiet_NaN(), -inf},
                                   {-inf, -inf},
                                   {inf, inf},
                                   {-1234.5, -1234.5},
                                   {0.0, 0.0},
                                   {std::numeric_limits<double>::lowest(), std::numeric_limits<double>::lowest()}};
  for (const Case& c : cases) EXPECT_EQ(MCMCAlgo::score_of(c.in), c.out) << c.in;
}

TEST(StructureSearch, RecoversFromAStartThatGivesAProfileProbabilityZero) {
  // Two variables with two modalities, every combination present. A start
  // in which some profile gets probability 0 in every class has likelihood
  // minus infinity. Two ways to get there with one class:
  // - variables in one block (labels 0, 0) and rho drawn as exactly 1: the
  //   profiles off the paths get 0. The 7th draw of the fresh start is rho
  //   (alpha 2 + 2, tau 2).
  // - variables alone (labels 0, 1) and the first alpha entry of variable 0
  //   drawn as exactly 0: the profiles with code 1 get 0.
  // The M-step shares such profiles equally among the classes instead of
  // dividing 0 by 0, so the EM of the initial fit already leaves them
  // possible, and the search goes on from finite criteria.
  MatrixXi raw(40, 2);
  for (int i = 0; i < 40; ++i) {
    raw(i, 0) = i % 2 + 1;
    raw(i, 1) = (i / 2) % 2 + 1;
  }
  const datafile data(raw, ivec({2, 2}));
  ASSERT_EQ(data.mat_datafile.rows(), 4);
  struct Case {
    const char* what;
    MatrixXi omega0;
    int position, value;
  };
  const std::vector<Case> cases = {{"one block, rho = 1", rows({{0, 0}}), 7, 32767},
                                   {"two blocks, an alpha of 0", rows({{0, 1}}), 1, 0}};
  for (const Case& c : cases) {
    const unsigned seed = seed_with_draw(c.position, c.value, 1);
    testrng::srand(seed);
    const parameters init = initial_fit(data, c.omega0, 1, 1, 2, 6);
    EXPECT_TRUE(std::isfinite(init.bic)) << c.what;
    EXPECT_TRUE(init.proba_post.allFinite()) << c.what;
    testrng::srand(seed);
    const MCMCAlgo a(data, c.omega0, 1, 2, 1, 2, 6, 10, testrng::g());
    EXPECT_TRUE(std::isfinite(a.Get_best_bic())) << c.what;
    EXPECT_TRUE(std::isfinite(a.Get_best_like())) << c.what;
    EXPECT_TRUE(std::isfinite(a.Get_propor()[0])) << c.what;
  }
}

TEST(StructureSearch, SelectionAndAcceptanceRules) {
  const double inf = std::numeric_limits<double>::infinity();
  struct PickCase {
    std::vector<double> scores;
    double u;
    std::size_t expected;
  };
  // Index C (the last score, the current state) or more means staying.
  const std::vector<PickCase> picks = {
      {{-inf, -inf, -inf}, 0.0, 3},                                     // every score minus infinity: stay
      {{-inf, -inf, -inf}, 1.0, 3},   {{0.0, -inf, -inf}, 0.5, 0},      // only candidate 0 counts
      {{0.0, -inf, -inf}, 1.0, 0},                                      // u = 1 does not pass a cumulated 1
      {{-inf, 2.0, -inf}, 0.5, 1},    {{5.0, 5.0, 5.0, 5.0}, 0.0, 0},   // equal scores: quarters
      {{5.0, 5.0, 5.0, 5.0}, 0.3, 1}, {{5.0, 5.0, 5.0, 5.0}, 0.75, 2},  // strict: 0.75 is not above 0.75
      {{5.0, 5.0, 5.0, 5.0}, 1.0, 3}, {{-1000.0, 0.0}, 0.999, 1},       // exp(-1000) underflows to 0
  };
  for (const PickCase& c : picks) {
    std::vector<double> s = c.scores;
    EXPECT_EQ(MCMCAlgo::pick(s, c.u), c.expected) << "u = " << c.u;
  }
  // A score that is not a number enters as minus infinity.
  std::vector<double> with_nan = {std::nan(""), 1.0};
  for (double& v : with_nan) v = MCMCAlgo::score_of(v);
  EXPECT_EQ(MCMCAlgo::pick(with_nan, 0.5), 1u);
  // u = 0 passes no cumulated probability: the first index, whatever its weight.
  EXPECT_EQ(MCMCAlgo::pick(with_nan, 0.0), 0u);

  EXPECT_TRUE(MCMCAlgo::accept(-10.0, -inf, 0.999));  // above a current at minus infinity
  EXPECT_FALSE(MCMCAlgo::accept(-10.0, -inf, 1.0));   // ... unless u = 1
  EXPECT_FALSE(MCMCAlgo::accept(-inf, -10.0, 0.0));   // a candidate at minus infinity
  EXPECT_FALSE(MCMCAlgo::accept(-inf, -inf, 0.0));
  EXPECT_TRUE(MCMCAlgo::accept(3.0, 3.0, 0.49));  // equal scores: one half
  EXPECT_FALSE(MCMCAlgo::accept(3.0, 3.0, 0.5));
  EXPECT_FALSE(MCMCAlgo::accept(1e6, 0.0, 1.0));
}

TEST(StructureSearch, FindsTheBlockOfDependentVariables) {
  // 800 individuals, two classes; in class 0, variables 0, 1, 2 follow a
  // correspondence 85% of the time; variables 3 and 4 are independent. The
  // search starts with every variable alone.
  for (unsigned seed : {1u, 2u, 3u}) {
    const mixsupport::Simulated sim = mixsupport::simulate_dependent_block(800, 100 + seed, 0.85, {3, 2});
    const datafile data(sim.data, sim.modalities);
    const MatrixXi omega0 = replicate(ivec({0, 1, 2, 3, 4}), 2);
    testrng::srand(seed);
    const MCMCAlgo a(data, omega0, 2, 2, 1, 2, 6, 30, testrng::g());
    const MatrixXi& w = a.Get_best_omega();
    bool grouped = false;
    for (int k = 0; k < 2; ++k) grouped = grouped || (w(k, 0) == w(k, 1) && w(k, 1) == w(k, 2));
    EXPECT_TRUE(grouped) << "seed " << seed << ", best structure\n" << w;
    // The chosen structure beats the one it started from.
    testrng::srand(seed);
    const parameters init = initial_fit(data, omega0, 2, 1, 2, 6);
    EXPECT_GT(a.Get_best_bic(), init.bic + 10.0) << "seed " << seed;
  }
}

}  // namespace

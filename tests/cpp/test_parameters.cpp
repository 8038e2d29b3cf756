// Mixture parameters: parameter count, E-step, likelihood and BIC, the
// mixture M-step, the EM runs and the two ways of starting a mixture (from
// scratch, and from the fit of a structure that differs in one class).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "datafile.h"
#include "model.h"
#include "param_block.h"
#include "parameters.h"
#include "support_rng.h"
#include "support_mixture.h"

using Eigen::MatrixXd;
using Eigen::MatrixXi;
using Eigen::VectorXd;
using Eigen::VectorXi;
using mixsupport::dvec;
using mixsupport::ivec;
using mixsupport::rows;

namespace {

// ---------------------------------------------------------------------------
// Fixtures

// A block built by hand. For two or more variables the list of profiles on
// the paths is found by scanning the profiles against delta.
param_block hand_block(const std::vector<VectorXd>& alpha, const VectorXd& tau, double rho, const MatrixXi& delta,
                       const VectorXi& vars, const MatrixXi& mat) {
  param_block B;
  B.Set_variables(vars);
  B.alpha = alpha;
  B.tau = tau;
  B.rho = rho;
  B.delta = delta;
  std::vector<int> on;
  if (vars.size() >= 2) {
    for (Eigen::Index i = 0; i < mat.rows(); ++i) {
      bool ok = true;
      for (Eigen::Index j = 1; j < vars.size(); ++j)
        if (mat(i, vars[j]) - 1 != delta(j, mat(i, vars[0]) - 1)) ok = false;
      if (ok) on.push_back(static_cast<int>(i));
    }
  }
  B.qui_dpt.resize(static_cast<Eigen::Index>(on.size()));
  for (std::size_t i = 0; i < on.size(); ++i) B.qui_dpt[static_cast<Eigen::Index>(i)] = on[i];
  return B;
}

zk::block_slot hand_single(const VectorXd& alpha, int var) {
  param_block B;
  B.Set_variables(ivec({var}));
  B.alpha = {alpha};
  B.rho = 0.0;
  return mixsupport::held(B);
}

// Fourteen individuals over three variables with 3, 2 and 2 modalities, and
// a two-class mixture set by hand. Class 0 uses labels {0, 2}: variables 0
// and 1 form block 0, whose paths are 1 -> 2, 2 -> 1, 3 -> 2; variable 2 is
// block 2; no variable carries label 1. Class 1 has three one-variable
// blocks.
struct HandMixture {
  // clang-format off
  MatrixXi raw = rows({{1, 2, 1}, {2, 1, 2}, {3, 2, 1}, {1, 2, 1}, {2, 1, 1}, {3, 2, 2}, {2, 1, 2},
                       {1, 1, 1}, {3, 1, 2}, {1, 2, 1}, {2, 2, 2}, {3, 2, 1}, {2, 1, 2}, {1, 2, 2}});
  // clang-format on
  datafile data{raw, ivec({3, 2, 2})};
  model m{rows({{0, 0, 2}, {0, 1, 2}}), 2};
  parameters p;

  HandMixture() {
    const MatrixXi& mat = data.mat_datafile;
    p.param_blocks.resize(2);
    p.param_blocks[0].resize(3);
    p.param_blocks[0][0] = mixsupport::held(hand_block({dvec({0.2, 0.3, 0.5}), dvec({0.6, 0.4})}, dvec({0.1, 0.7, 0.2}),
                                                       0.35, rows({{0, 1, 2}, {1, 0, 1}}), ivec({0, 1}), mat));
    p.param_blocks[0][2] = hand_single(dvec({0.45, 0.55}), 2);
    p.param_blocks[1] = {hand_single(dvec({0.5, 0.25, 0.25}), 0), hand_single(dvec({0.3, 0.7}), 1),
                         hand_single(dvec({0.8, 0.2}), 2)};
    p.propor = dvec({0.4, 0.6});
    p.proba_block.resize(2);
    p.Compte_nbparam(data, m);
  }
};

// n individuals over variables with the given modalities; each later
// variable copies the first one's code (folded into its range) about half
// of the time, so that the EM has something to move towards.
MatrixXi random_raw(int n, const VectorXi& mod, unsigned seed) {
  std::mt19937 gen(seed);
  MatrixXi X(n, mod.size());
  for (int i = 0; i < n; ++i)
    for (Eigen::Index j = 0; j < mod.size(); ++j) {
      if (i < mod[j])
        X(i, j) = i + 1;  // every code occurs
      else if (j > 0 && gen() % 2 == 0)
        X(i, j) = (X(i, 0) - 1) % mod[j] + 1;
      else
        X(i, j) = static_cast<int>(gen() % static_cast<unsigned>(mod[j])) + 1;
    }
  return X;
}

std::uint64_t draws_of(const std::function<void()>& f) {
  const std::uint64_t before = testrng::draw_count();
  f();
  return testrng::draw_count() - before;
}

// ---------------------------------------------------------------------------
// Parameter count

TEST(ParameterCount, CountsFreeParametersOfEveryBlock) {
  struct Case {
    const char* what;
    MatrixXi omega;
    VectorXi mod;
    int expected;  // worked out by hand in the comment of each case
  };
  const std::vector<Case> cases = {
      // 1 + (2 + 1 + 3 - 1) + (2 + 1)
      {"two classes: a pair (3, 2), then two singletons", rows({{0, 0}, {0, 1}}), ivec({3, 2}), 9},
      // one class: 0 + 2 m0 - 1
      {"pair (4, 2)", rows({{0, 0}}), ivec({4, 2}), 7},
      {"pair (2, 2)", rows({{0, 0}}), ivec({2, 2}), 3},
      // (m0 - 1) + (m1 - 1) + m0 = 2 m0 + 1 for m1 = 3
      {"pair (4, 3)", rows({{0, 0}}), ivec({4, 3}), 9},
      // m1 = 3, m0 = 2: 1 + 2 + 2
      {"pair (2, 3)", rows({{0, 0}}), ivec({2, 3}), 5},
      // the reduction looks at the block's second variable, not at variable 1
      // of the data: block {0, 2} with (3, 2): 5; block {1} with 5: 4
      {"pair of variables 0 and 2", rows({{0, 1, 0}}), ivec({3, 5, 2}), 9},
      // three variables never get it: (2 + 1 + 1) + 3
      {"triple (3, 2, 2)", rows({{0, 0, 0}}), ivec({3, 2, 2}), 7},
      // (1 + 1 + 1) + 2
      {"triple (2, 2, 2)", rows({{0, 0, 0}}), ivec({2, 2, 2}), 5},
      // singletons: (m - 1) each, one class adds nothing
      {"singletons (3, 2, 4)", rows({{0, 1, 2}}), ivec({3, 2, 4}), 6},
      // labels {0, 2} with a pair under label 2 (4, 2): 7, singleton 3: 2;
      // second class one triple (4, 3, 2): 3 + 2 + 1 + 4 = 10; plus K - 1 = 1
      {"label gap and label order", rows({{2, 0, 2}, {0, 0, 0}}), ivec({4, 3, 2}), 20},
      // three classes of singletons (2, 2): 2 + 3 * 2
      {"three classes", rows({{0, 1}, {1, 0}, {0, 1}}), ivec({2, 2}), 8},
  };
  for (const Case& c : cases) {
    // The count reads the structure and the numbers of modalities only.
    const datafile data(MatrixXi::Ones(1, c.mod.size()), c.mod);
    const model m(c.omega, static_cast<int>(c.omega.rows()));
    parameters p;
    p.Compte_nbparam(data, m);
    EXPECT_EQ(p.nb_param, c.expected) << c.what;
    EXPECT_EQ(p.Get_nb_param(), c.expected) << c.what;
  }
}

// ---------------------------------------------------------------------------
// E-step

TEST(MixtureEStep, JointProbabilitiesAreProportionTimesBlockProducts) {
  HandMixture h;
  const MatrixXi& mat = h.data.mat_datafile;
  h.p.Probapost(h.m, mat);
  ASSERT_EQ(h.p.proba_post.rows(), mat.rows());
  ASSERT_EQ(h.p.proba_post.cols(), 2);
  for (Eigen::Index i = 0; i < mat.rows(); ++i) {
    const VectorXi row = mat.row(i).transpose();
    for (int k = 0; k < 2; ++k) {
      const double expected = h.p.propor[k] * mixsupport::slow_class_prob(h.p, h.m, k, row);
      EXPECT_NEAR(h.p.proba_post(i, k), expected, 1e-15) << "profile " << i << " class " << k;
      for (std::size_t b = 0; b < h.m.var_block[k].size(); ++b) {
        const VectorXi& vars = h.m.var_block[k][b];
        // Only a block of two or more variables keeps its column (its
        // M-step reads it); the others are in the joint probability above.
        const int c = h.p.proba_column[k][b];
        ASSERT_EQ(c >= 0, vars.size() >= 2) << "class " << k << " label " << b;
        if (c < 0) continue;
        EXPECT_NEAR(h.p.proba_block[k](i, c),
                    mixsupport::slow_block_prob(mixsupport::fitted(h.p.param_blocks[k][b]), vars, row), 1e-15)
            << "profile " << i << " class " << k << " label " << b;
      }
    }
  }
  // Two profiles by hand. (2, 1, 2) lies on the path from code 2:
  // class 0: [0.65 * 0.3 * 0.6 + 0.35 * 0.7] * 0.55 = 0.362 * 0.55, times 0.4;
  // class 1: 0.25 * 0.3 * 0.2, times 0.6.
  // (1, 1, 1) is off the paths: class 0: 0.65 * 0.2 * 0.6 * 0.45, times 0.4;
  // class 1: 0.5 * 0.3 * 0.8, times 0.6.
  struct Hand {
    VectorXi row;
    double joint0, joint1;
  };
  const std::vector<Hand> by_hand = {{ivec({2, 1, 2}), 0.4 * 0.362 * 0.55, 0.6 * 0.015},
                                     {ivec({1, 1, 1}), 0.4 * 0.078 * 0.45, 0.6 * 0.12}};
  for (const Hand& c : by_hand) {
    Eigen::Index at = -1;
    for (Eigen::Index i = 0; i < mat.rows(); ++i)
      if (mat.row(i).transpose() == c.row) at = i;
    ASSERT_GE(at, 0);
    EXPECT_NEAR(h.p.proba_post(at, 0), c.joint0, 1e-15) << c.row.transpose();
    EXPECT_NEAR(h.p.proba_post(at, 1), c.joint1, 1e-15) << c.row.transpose();
  }
  // Nothing is normalised: the rows of the joint probabilities do not sum to 1.
  EXPECT_LT(h.p.proba_post.sum(), 0.5 * static_cast<double>(mat.rows()));
}

TEST(MixtureEStep, UnusedLabelHasNoColumnAndNoEffect) {
  HandMixture h;
  const MatrixXi& mat = h.data.mat_datafile;
  h.p.Probapost(h.m, mat);
  // Class 0: the pair at label 0 keeps a column; the empty label 1 and the
  // single variable at label 2 keep none. Class 1 has single variables only.
  EXPECT_EQ(h.p.proba_column[0], std::vector<int>({0, -1, -1}));
  EXPECT_EQ(h.p.proba_column[1], std::vector<int>({-1, -1, -1}));
  ASSERT_EQ(h.p.proba_block[0].cols(), 1);
  ASSERT_EQ(h.p.proba_block[0].rows(), mat.rows());
  ASSERT_EQ(h.p.proba_block[1].cols(), 0);

  // The same mixture with the labels of class 0 closed up to {0, 1}.
  parameters q = h.p;
  q.param_blocks[0] = {h.p.param_blocks[0][0], h.p.param_blocks[0][2]};
  const model closed(rows({{0, 0, 1}, {0, 1, 2}}), 2);
  q.Probapost(closed, mat);
  EXPECT_EQ(q.proba_column[0], std::vector<int>({0, -1}));
  for (Eigen::Index i = 0; i < mat.rows(); ++i)
    for (int k = 0; k < 2; ++k) EXPECT_DOUBLE_EQ(h.p.proba_post(i, k), q.proba_post(i, k)) << i << "," << k;

  // A fresh start for the structure with the gap: three slots, the middle one
  // an empty block, and the pair's column of block probabilities alone.
  testrng::srand(11);
  const parameters fresh(h.data, h.m, testrng::g());
  ASSERT_EQ(fresh.param_blocks.size(), 2u);
  ASSERT_EQ(fresh.param_blocks[0].size(), 3u);
  EXPECT_FALSE(fresh.param_blocks[0][1]);
  EXPECT_EQ(fresh.Get_alpha(0, 1).size(), 0u);
  EXPECT_EQ(fresh.Get_tau(0, 1).size(), 0);
  EXPECT_EQ(fresh.Get_alpha(0, 0).size(), 2u);
  EXPECT_EQ(fresh.Get_alpha(0, 2).size(), 1u);
  EXPECT_EQ(fresh.proba_column[0], std::vector<int>({0, -1, -1}));
  ASSERT_EQ(fresh.proba_block[0].cols(), 1);
  for (Eigen::Index i = 0; i < mat.rows(); ++i) {
    const VectorXi row = mat.row(i).transpose();
    EXPECT_NEAR(fresh.proba_post(i, 0), fresh.propor[0] * mixsupport::slow_class_prob(fresh, h.m, 0, row),
                1e-14 * fresh.proba_post(i, 0) + 1e-300);
  }
}

// ---------------------------------------------------------------------------
// Likelihood and BIC

TEST(MixtureCriteria, LikelihoodFromCountsEqualsSumOverIndividuals) {
  {
    HandMixture h;
    h.p.Probapost(h.m, h.data.mat_datafile);
    h.p.Likelihood(h.data.eff_datafile);
    const double slow = mixsupport::slow_loglik(h.p, h.m, h.raw);
    EXPECT_NEAR(h.p.like, slow, 1e-12);
    EXPECT_EQ(h.p.Get_like(), h.p.like);
    // nb_param of the hand structure: 1 + (2 + 1 + 2) + 1 + (2 + 1 + 1) = 11.
    EXPECT_EQ(h.p.nb_param, 11);
    EXPECT_NEAR(h.p.bic, slow - 0.5 * 11 * std::log(14.0), 1e-12);
    EXPECT_EQ(h.p.Get_bic(), h.p.bic);
    // The weights given are the ones used, for the sum and for the penalty.
    h.p.Likelihood(2.0 * h.data.eff_datafile);
    EXPECT_NEAR(h.p.like, 2.0 * slow, 1e-12);
    EXPECT_NEAR(h.p.bic, 2.0 * slow - 0.5 * 11 * std::log(28.0), 1e-12);
  }
  // A fitted three-class mixture on 200 individuals with many repeated rows.
  const MatrixXi raw = random_raw(200, ivec({3, 2, 2, 3}), 5);
  const datafile data(raw, ivec({3, 2, 2, 3}));
  ASSERT_LT(data.mat_datafile.rows(), 60);
  const model m(rows({{0, 0, 1, 2}, {0, 1, 2, 0}, {1, 1, 1, 0}}), 3);
  testrng::srand(3);
  parameters p(data, m, testrng::g());
  p.Probapost(m, data.mat_datafile);
  p.Likelihood(data.eff_datafile);
  const double slow = mixsupport::slow_loglik(p, m, raw);
  EXPECT_NEAR(p.like, slow, 1e-9 * std::fabs(slow));
  EXPECT_NEAR(p.bic, slow - 0.5 * p.nb_param * std::log(200.0), 1e-9 * std::fabs(slow));
}

// ---------------------------------------------------------------------------
// Mixture M-step

TEST(MixtureMstep, ProportionsAndBlocksAreWeightedFrequencies) {
  HandMixture h;
  const MatrixXi& mat = h.data.mat_datafile;
  const VectorXd& e = h.data.eff_datafile;
  h.p.Probapost(h.m, mat);
  const parameters before = h.p;
  h.p.Mstep(h.data, h.m);

  const double N = e.sum();
  for (int k = 0; k < 2; ++k) {
    const VectorXd t = mixsupport::posterior_column(before.proba_post, k);
    double num = 0.0;
    for (Eigen::Index i = 0; i < mat.rows(); ++i) num += e[i] * t[i];
    EXPECT_NEAR(h.p.propor[k], num / N, 1e-14) << "class " << k;

    for (std::size_t b = 0; b < h.m.var_block[k].size(); ++b) {
      const VectorXi& vars = h.m.var_block[k][b];
      if (vars.size() == 0) continue;
      const param_block& old = mixsupport::fitted(before.param_blocks[k][b]);
      const param_block& now = mixsupport::fitted(h.p.param_blocks[k][b]);
      const Eigen::Index d = vars.size();
      // Share of each profile's weight that goes to the dependency part.
      VectorXd z = VectorXd::Zero(mat.rows());
      std::vector<bool> on(static_cast<std::size_t>(mat.rows()), false);
      for (Eigen::Index i = 0; i < mat.rows() && d >= 2; ++i) {
        const VectorXi row = mat.row(i).transpose();
        const int x0 = row[vars[0]] - 1;
        bool path = true;
        for (Eigen::Index j = 1; j < d; ++j)
          if (row[vars[j]] - 1 != old.delta(j, x0)) path = false;
        on[static_cast<std::size_t>(i)] = path;
        if (path) z[i] = old.rho * old.tau[x0] / mixsupport::slow_block_prob(old, vars, row);
      }
      for (Eigen::Index j = 0; j < d; ++j) {
        VectorXd a = VectorXd::Zero(old.alpha[j].size());
        for (Eigen::Index i = 0; i < mat.rows(); ++i) a[mat(i, vars[j]) - 1] += (1.0 - z[i]) * t[i] * e[i];
        a /= a.sum();
        ASSERT_EQ(now.alpha[j].size(), a.size());
        for (Eigen::Index x = 0; x < a.size(); ++x)
          EXPECT_NEAR(now.alpha[j][x], a[x], 1e-13) << "class " << k << " label " << b << " var " << j;
      }
      if (d >= 2) {
        VectorXd tau = VectorXd::Zero(old.tau.size());
        double dep = 0.0, total = 0.0;
        for (Eigen::Index i = 0; i < mat.rows(); ++i) {
          total += t[i] * e[i];
          if (!on[static_cast<std::size_t>(i)]) continue;
          tau[mat(i, vars[0]) - 1] += t[i] * e[i] * z[i];
          dep += t[i] * e[i] * z[i];
        }
        for (Eigen::Index x = 0; x < tau.size(); ++x) EXPECT_NEAR(now.tau[x], tau[x] / tau.sum(), 1e-13);
        EXPECT_NEAR(now.rho, dep / total, 1e-13);
        EXPECT_EQ(now.delta, old.delta);
        EXPECT_EQ(now.qui_dpt, old.qui_dpt);
      } else {
        EXPECT_EQ(now.rho, 0.0);
      }
    }
  }
  // The slot of the unused label is left alone.
  EXPECT_FALSE(h.p.param_blocks[0][1]);
}

// ---------------------------------------------------------------------------
// EM runs

struct FittedFixture {
  MatrixXi raw = random_raw(120, ivec({3, 3, 2}), 21);
  datafile data{raw, ivec({3, 3, 2})};
  model m{rows({{0, 0, 1}, {0, 1, 2}}), 2};
  parameters start;
  FittedFixture() {
    testrng::srand(8);
    start = parameters(data, m, testrng::g());
    // Move away from the fitted point so that every M-step shows.
    start.propor = dvec({0.8, 0.2});
    start.Probapost(m, data.mat_datafile);
  }
  // `steps` M-steps by hand: E-step, then M-step and E-step in turn, then the
  // likelihood.
  parameters by_hand(int steps) const {
    parameters q = start;
    q.Probapost(m, data.mat_datafile);
    for (int s = 0; s < steps; ++s) {
      q.Mstep(data, m);
      q.Probapost(m, data.mat_datafile);
    }
    q.Likelihood(data.eff_datafile);
    return q;
  }
};

TEST(EMRuns, EstimationMakesRoundsTimesIterationsMsteps) {
  FittedFixture f;
  struct Case {
    int nb_round, second, nb_iter, msteps;
  };
  const std::vector<Case> cases = {{1, 0, 6, 6}, {1, 2, 6, 6},  {1, 99, 6, 6}, {2, 1, 3, 6}, {3, 0, 1, 3},
                                   {0, 2, 6, 0}, {-1, 0, 6, 0}, {2, 0, 0, 0},  {1, 0, -4, 0}};
  for (const Case& c : cases) {
    const std::string what = "Estimation(" + std::to_string(c.nb_round) + ", " + std::to_string(c.second) + ", " +
                             std::to_string(c.nb_iter) + ")";
    parameters p = f.start;
    p.like = p.bic = 12345.0;  // stale values that the run must replace
    p.Estimation(c.nb_round, c.second, c.nb_iter, f.data, f.m);
    EXPECT_TRUE(mixsupport::same_parameters(p, f.by_hand(c.msteps))) << what;
    // One M-step more or fewer is visible.
    EXPECT_FALSE(mixsupport::same_estimates(p, f.by_hand(c.msteps + 1))) << what;
    if (c.msteps > 0) {
      EXPECT_FALSE(mixsupport::same_estimates(p, f.by_hand(c.msteps - 1))) << what;
    }
    // like and bic describe the parameters as stored.
    parameters r = p;
    r.Probapost(f.m, f.data.mat_datafile);
    r.Likelihood(f.data.eff_datafile);
    EXPECT_EQ(r.like, p.like) << what;
    EXPECT_EQ(r.bic, p.bic) << what;
    EXPECT_EQ(r.proba_post, p.proba_post) << what;
    if (c.msteps == 0) {
      EXPECT_TRUE(mixsupport::same_estimates(p, f.start)) << what;
    }
  }
}

TEST(EMRuns, EstimationContinueRunsGivenMstepsThenLikelihood) {
  FittedFixture f;
  for (int n : {0, 1, 4}) {
    parameters p = f.start;
    p.like = p.bic = 12345.0;
    p.Estimation_continue(n, f.data, f.m);
    EXPECT_TRUE(mixsupport::same_parameters(p, f.by_hand(n))) << n << " iterations";
  }
  // EM never lowers the likelihood on this fixture.
  double last = -INFINITY;
  for (int n = 0; n <= 8; ++n) {
    const double l = f.by_hand(n).like;
    EXPECT_GE(l, last - 1e-9) << n;
    last = l;
  }
}

TEST(OneClass, ProportionIsOneAfterMstepAndCountStartsFromZero) {
  const MatrixXi raw = random_raw(50, ivec({3, 2, 2}), 2);
  const datafile data(raw, ivec({3, 2, 2}));
  const model m(rows({{0, 0, 1}}), 1);
  testrng::srand(4);
  parameters p(data, m, testrng::g());
  // (2 + 1 + 3 - 1) + 1, and nothing for the proportions.
  EXPECT_EQ(p.nb_param, 6);
  p.propor[0] = 0.3;
  p.Probapost(m, data.mat_datafile);
  p.Mstep(data, m);
  EXPECT_NEAR(p.propor[0], 1.0, 1e-14);
  p.Probapost(m, data.mat_datafile);
  for (Eigen::Index i = 0; i < data.mat_datafile.rows(); ++i) {
    const VectorXi row = data.mat_datafile.row(i).transpose();
    EXPECT_NEAR(p.proba_post(i, 0), mixsupport::slow_class_prob(p, m, 0, row), 1e-14);
  }
  p.Likelihood(data.eff_datafile);
  EXPECT_NEAR(p.bic, mixsupport::slow_loglik(p, m, raw) - 3.0 * std::log(50.0), 1e-9);
}

// ---------------------------------------------------------------------------
// Fresh start

TEST(FreshStart, BuildsEachPresentLabelOnceThenProportionsThenShortEM) {
  HandMixture h;
  // Draws: class 0, label 0 (variables 0, 1 with 3 and 2 modalities):
  // alpha 3 + 2, tau 3, rho 1, and for the pair the 6 onto maps from 3 onto
  // 2 modalities scored with 2*3 + 2 + 1 draws each, then one choice: 55;
  // label 2: 2. Class 1: 3 + 2 + 2. Proportions: 2. Total 66 + 7 + 2.
  testrng::srand(17);
  parameters p;
  EXPECT_EQ(draws_of([&] { p = parameters(h.data, h.m, testrng::g()); }), 75u);

  // Its first blocks are the generating constructor's, then the proportions;
  // the short EM that follows is six M-steps.
  testrng::srand(17);
  parameters q;
  q.param_blocks.resize(2);
  q.proba_block.resize(2);
  const VectorXd ones = VectorXd::Ones(h.data.mat_datafile.rows());
  q.param_blocks[0].resize(3);
  q.param_blocks[0][0] = mixsupport::held(param_block(0, 0, h.data, h.m, ones, 1, testrng::g()));
  q.param_blocks[0][2] = mixsupport::held(param_block(0, 2, h.data, h.m, ones, 1, testrng::g()));
  q.param_blocks[1].resize(3);
  for (int b = 0; b < 3; ++b)
    q.param_blocks[1][b] = mixsupport::held(param_block(1, b, h.data, h.m, ones, 1, testrng::g()));
  q.propor = mixsupport::next_proportions(2);
  q.Probapost(h.m, h.data.mat_datafile);
  q.Compte_nbparam(h.data, h.m);
  for (int s = 0; s < 6; ++s) {
    q.Mstep(h.data, h.m);
    q.Probapost(h.m, h.data.mat_datafile);
  }
  q.Likelihood(h.data.eff_datafile);
  for (int k = 0; k < 2; ++k)
    for (int b = 0; b < 3; ++b) {
      if (h.m.var_block[k][b].size() == 0) continue;
      const param_block &pb = mixsupport::fitted(p.param_blocks[k][b]), &qb = mixsupport::fitted(q.param_blocks[k][b]);
      EXPECT_EQ(pb.delta, qb.delta) << k << "," << b;
      for (std::size_t j = 0; j < pb.alpha.size(); ++j)
        EXPECT_TRUE(pb.alpha[j].isApprox(qb.alpha[j], 1e-12)) << k << "," << b;
      EXPECT_NEAR(pb.rho, qb.rho, 1e-12);
    }
  EXPECT_TRUE(p.propor.isApprox(q.propor, 1e-12));
  EXPECT_NEAR(p.like, q.like, 1e-9);
  EXPECT_EQ(p.nb_param, 11);
  // like and bic belong to the stored parameters.
  parameters r = p;
  r.Probapost(h.m, h.data.mat_datafile);
  r.Likelihood(h.data.eff_datafile);
  EXPECT_EQ(r.like, p.like);
  EXPECT_EQ(r.bic, p.bic);
}

// ---------------------------------------------------------------------------
// Neighbour start

struct NeighbourFixture {
  MatrixXi raw;
  datafile data;
  NeighbourFixture(int top0, const VectorXi& mod) : raw(make_raw(top0)), data(raw, mod) {}
  // Forty individuals; variable 0 runs through codes 1 .. top0, variables 1
  // and 2 through 1 .. 2.
  static MatrixXi make_raw(int top0) {
    MatrixXi X(40, 3);
    for (int i = 0; i < 40; ++i) {
      X(i, 0) = i % top0 + 1;
      X(i, 1) = (i / 2) % 2 + 1;
      X(i, 2) = (i / 3 + i) % 2 + 1;
    }
    return X;
  }
};

TEST(NeighbourStart, IdenticalStructuresCopyEveryBlockAndDrawOnlyProportions) {
  const MatrixXi raw = random_raw(80, ivec({3, 2, 2}), 9);
  const datafile data(raw, ivec({3, 2, 2}));
  for (int K : {1, 2, 3}) {
    MatrixXi omega(K, 3);
    for (int k = 0; k < K; ++k) omega.row(k) = (k % 2 == 0 ? ivec({0, 0, 2}) : ivec({1, 0, 1})).transpose();
    const model m(omega, K);
    testrng::srand(30 + K);
    const parameters old(data, m, testrng::g());
    for (int k = 0; k < K; ++k) {
      const std::string what = "K = " + std::to_string(K) + ", k = " + std::to_string(k);
      testrng::srand(7);
      parameters p;
      EXPECT_EQ(draws_of([&] { p = parameters(data, m, m, old, k, 0, testrng::g()); }), static_cast<std::uint64_t>(K))
          << what;
      testrng::srand(7);
      const VectorXd pi = mixsupport::next_proportions(K);
      EXPECT_TRUE(p.propor.isApprox(pi, 1e-15)) << what;
      for (int c = 0; c < K; ++c)
        for (std::size_t b = 0; b < old.param_blocks[c].size(); ++b)
          EXPECT_TRUE(mixsupport::same_block(p.param_blocks[c][b], old.param_blocks[c][b]))
              << what << " class " << c << " label " << b;
      // The five-argument form: the same start, then six EM iterations.
      testrng::srand(7);
      parameters full;
      EXPECT_EQ(draws_of([&] { full = parameters(data, m, m, old, k, testrng::g()); }), static_cast<std::uint64_t>(K))
          << what;
      parameters hand = old;
      hand.propor = p.propor;
      hand.Probapost(m, data.mat_datafile);
      for (int s = 0; s < 6; ++s) {
        hand.Mstep(data, m);
        hand.Probapost(m, data.mat_datafile);
      }
      hand.Likelihood(data.eff_datafile);
      EXPECT_TRUE(mixsupport::same_parameters(full, hand)) << what;
    }
  }
}

TEST(NeighbourStart, RelabelledBlockIsDrawnAnewWithClassWeightsAndTheRestCopied) {
  const MatrixXi raw = random_raw(80, ivec({3, 2, 2}), 12);
  const datafile data(raw, ivec({3, 2, 2}));
  const model m_old(rows({{0, 0, 1}, {0, 1, 2}}), 2);
  // Class 0: the pair {0, 1} moves from label 0 to label 2, same variables.
  const model m_new(rows({{2, 2, 1}, {0, 1, 2}}), 2);
  testrng::srand(41);
  const parameters old(data, m_old, testrng::g());

  testrng::srand(99);
  parameters p;
  // alpha 3 + 2, tau 3, rho 1, 6 onto maps * 9 + 1: 64; proportions 2.
  EXPECT_EQ(draws_of([&] { p = parameters(data, m_new, m_old, old, 0, 0, testrng::g()); }), 66u);
  ASSERT_EQ(p.param_blocks[0].size(), 3u);
  EXPECT_FALSE(p.param_blocks[0][0]);
  EXPECT_TRUE(mixsupport::same_block(p.param_blocks[0][1], old.param_blocks[0][1]));
  for (int b = 0; b < 3; ++b) EXPECT_TRUE(mixsupport::same_block(p.param_blocks[1][b], old.param_blocks[1][b])) << b;
  EXPECT_EQ(p.proba_block[1], old.proba_block[1]);

  // The new block is the generating constructor's with the posterior weights
  // of class 0 under the old fit, followed by the proportions.
  testrng::srand(99);
  const VectorXd w = mixsupport::posterior_column(old.proba_post, 0);
  const param_block expected(0, 2, data, m_new, w, 1, testrng::g());
  const VectorXd pi = mixsupport::next_proportions(2);
  EXPECT_TRUE(mixsupport::same_block(mixsupport::fitted(p.param_blocks[0][2]), expected));
  EXPECT_FALSE(mixsupport::same_block(p.param_blocks[0][2], old.param_blocks[0][0]));
  EXPECT_TRUE(p.propor.isApprox(pi, 1e-15));
}

TEST(NeighbourStart, ChangedBlocksAreGeneratedWithTheFittedWeightsOfTheirClass) {
  // Two variables with two modalities: the profiles (1, 1) and (2, 2) follow
  // the identity, (1, 2) and (2, 1) the exchange. The old fit gives the first
  // two mostly to class 0 and the other two mostly to class 1 (weights 0.99
  // and 0.01: a weight of exactly 0 would leave the scoring of a map with
  // no weight on its paths undefined), so the pair built for class 0
  // follows the identity and the one built for class 1 the exchange.
  MatrixXi raw(1000, 2);
  for (int i = 0; i < 1000; ++i) {
    const int a = i % 2 + 1, flip = (i / 2) % 2;
    raw(i, 0) = a;
    raw(i, 1) = flip ? 3 - a : a;
  }
  const datafile data(raw, ivec({2, 2}));
  ASSERT_EQ(data.mat_datafile.rows(), 4);
  const model m_old(rows({{0, 1}, {0, 1}}), 2);
  testrng::srand(5);
  parameters old(data, m_old, testrng::g());
  for (Eigen::Index i = 0; i < 4; ++i) {
    const bool identity = data.mat_datafile(i, 0) == data.mat_datafile(i, 1);
    old.proba_post(i, 0) = identity ? 0.198 : 0.002;
    old.proba_post(i, 1) = identity ? 0.002 : 0.198;
  }
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
    for (int k = 0; k < 2; ++k) {
      MatrixXi omega = m_old.omega;
      omega(k, 1) = 0;
      const model m_new(omega, 2);
      testrng::srand(seed);
      const parameters p(data, m_new, m_old, old, k, 0, testrng::g());
      const MatrixXi expected = k == 0 ? rows({{0, 1}, {0, 1}}) : rows({{0, 1}, {1, 0}});
      EXPECT_EQ(p.Get_delta(k, 0), expected) << "class " << k << " seed " << seed;
    }
  }
}

TEST(NeighbourStart, AProfileThatNoClassProducesWeighsTheSameInEveryClass) {
  // Profile 0's joint probabilities are all 0 (no class produces it): its
  // weight in the generation of a changed block is 1 / K, as if every
  // class gave it the same probability, not 0 / 0.
  MatrixXi raw(400, 3);
  for (int i = 0; i < 400; ++i) {
    raw(i, 0) = i % 3 + 1;
    raw(i, 1) = (i / 3) % 2 ? raw(i, 0) : (i / 7) % 3 + 1;
    raw(i, 2) = (i / 5) % 2 + 1;
  }
  const datafile data(raw, ivec({3, 3, 2}));
  const model m_old(rows({{0, 1, 2}, {0, 1, 2}}), 2);
  testrng::srand(7);
  parameters old(data, m_old, testrng::g());
  parameters even = old;
  for (Eigen::Index l = 0; l < 2; ++l) {
    old.proba_post(0, l) = 0.0;
    even.proba_post(0, l) = 0.25;
  }
  for (int k = 0; k < 2; ++k) {
    MatrixXi omega = m_old.omega;
    omega(k, 1) = 0;
    const model m_new(omega, 2);
    testrng::srand(11);
    const parameters p(data, m_new, m_old, old, k, testrng::g());
    testrng::srand(11);
    const parameters q(data, m_new, m_old, even, k, testrng::g());
    EXPECT_TRUE(std::isfinite(p.Get_bic())) << "class " << k;
    EXPECT_TRUE(mixsupport::same_parameters(p, q)) << "class " << k;
  }
}

TEST(NeighbourStart, CorrespondenceOptimisedOnlyWhenFirstVariableShowsCodeAboveFive) {
  struct Case {
    const char* what;
    int top0;  // largest code of variable 0 among the profiles
    VectorXi mod;
    int K;
    VectorXi old_row, new_row;  // row of the changed class (the last one)
    unsigned expected;
  };
  // Block construction (variables with modalities m_j): alpha sum m_j, tau
  // m_0, rho 1; a pair whose earlier variable has more than 4 modalities
  // draws once per modality beyond the later one's; a pair (2, 2) draws
  // 2 * 7 + 1 = 15. The improvement with 5 proposals draws
  // E + 5 (3 + E + 1) + E, E = sum m_j + m_0 + 1. Then K proportions.
  const std::vector<Case> cases = {
      // (6 + 2 + 6 + 1 + 4) + (15 + 5 * 19 + 15) + 2
      {"pair, code 6 shown", 6, ivec({6, 2, 2}), 2, ivec({0, 1, 2}), ivec({0, 0, 2}), 19 + 125 + 2},
      // six modalities declared but code 6 never shown: 19 + 2
      {"pair, code 6 declared not shown", 5, ivec({6, 2, 2}), 2, ivec({0, 1, 2}), ivec({0, 0, 2}), 19 + 2},
      // (5 + 2 + 5 + 1 + 3) + 2
      {"pair, codes up to 5", 5, ivec({5, 2, 2}), 2, ivec({0, 1, 2}), ivec({0, 0, 2}), 16 + 2},
      // (6 + 2 + 2 + 6 + 1 + 4 + 15) + (17 + 5 * 21 + 17) + 2
      {"triple, code 6 shown", 6, ivec({6, 2, 2}), 2, ivec({0, 1, 2}), ivec({0, 0, 0}), 36 + 139 + 2},
      // (5 + 2 + 2 + 5 + 1 + 3 + 15) + 2
      {"triple, codes up to 5", 5, ivec({5, 2, 2}), 2, ivec({0, 1, 2}), ivec({0, 0, 0}), 33 + 2},
      // two new one-variable blocks, {1} then {0}: 2 + 6, never improved
      {"singletons, code 6 shown", 6, ivec({6, 2, 2}), 2, ivec({0, 1, 2}), ivec({1, 0, 2}), 8 + 2},
      // block {1, 2}: its first variable is 1, with codes up to 2: 22 + 2
      {"pair of later variables", 6, ivec({6, 2, 2}), 2, ivec({0, 1, 2}), ivec({0, 1, 1}), 22 + 2},
      // the same variables under a new label: drawn and improved
      {"relabelled pair, code 6 shown", 6, ivec({6, 2, 2}), 2, ivec({0, 0, 2}), ivec({1, 1, 2}), 19 + 125 + 2},
      {"one class, pair, code 6 shown", 6, ivec({6, 2, 2}), 1, ivec({0, 1, 2}), ivec({0, 0, 2}), 19 + 125 + 1},
  };
  for (const Case& c : cases) {
    const NeighbourFixture f(c.top0, c.mod);
    ASSERT_EQ(f.data.mat_datafile.col(0).maxCoeff(), c.top0) << c.what;
    MatrixXi omega_old(c.K, 3), omega_new(c.K, 3);
    for (int k = 0; k < c.K - 1; ++k) omega_old.row(k) = omega_new.row(k) = ivec({0, 1, 2}).transpose();
    omega_old.row(c.K - 1) = c.old_row.transpose();
    omega_new.row(c.K - 1) = c.new_row.transpose();
    const model m_old(omega_old, c.K), m_new(omega_new, c.K);
    testrng::srand(61);
    const parameters old(f.data, m_old, testrng::g());
    const int k = c.K - 1;
    testrng::srand(62);
    parameters p;
    EXPECT_EQ(draws_of([&] { p = parameters(f.data, m_new, m_old, old, k, 0, testrng::g()); }), c.expected) << c.what;
    testrng::srand(62);
    EXPECT_EQ(draws_of([&] { p = parameters(f.data, m_new, m_old, old, k, testrng::g()); }), c.expected) << c.what;
  }
}

TEST(NeighbourStart, IterationCountSixGivesTheFiveArgumentResult) {
  const NeighbourFixture f(6, ivec({6, 2, 2}));
  const model m_old(rows({{0, 1, 2}, {0, 1, 2}}), 2);
  const model m_new(rows({{0, 1, 2}, {0, 0, 2}}), 2);
  testrng::srand(70);
  const parameters old(f.data, m_old, testrng::g());
  testrng::srand(71);
  const parameters five(f.data, m_new, m_old, old, 1, testrng::g());
  testrng::srand(71);
  const parameters six(f.data, m_new, m_old, old, 1, 6, testrng::g());
  EXPECT_TRUE(mixsupport::same_parameters(five, six));
  // And it differs from a start given no EM iteration.
  testrng::srand(71);
  const parameters none(f.data, m_new, m_old, old, 1, 0, testrng::g());
  EXPECT_FALSE(mixsupport::same_estimates(five, none));
  // The criteria of the result belong to its parameters.
  parameters r = five;
  r.Probapost(m_new, f.data.mat_datafile);
  r.Compte_nbparam(f.data, m_new);
  r.Likelihood(f.data.eff_datafile);
  EXPECT_EQ(r.nb_param, five.nb_param);
  EXPECT_EQ(r.like, five.like);
  EXPECT_EQ(r.bic, five.bic);
  // K - 1 = 1; class 0: singletons 5 + 1 + 1; class 1: the pair (6, 2)
  // counts (5 + 1) + (6 - 1) and the singleton 1.
  EXPECT_EQ(five.nb_param, 1 + (5 + 1 + 1) + (11 + 1));
}

}  // namespace

// Covariates of class membership: the priors of the E-step, the Newton step
// of the M-step, the starts and the parameter count.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "membership.h"
#include "support_mixture.h"

using Eigen::MatrixXd;
using Eigen::MatrixXi;
using Eigen::VectorXd;
using mixsupport::ivec;

namespace {

// n individuals, each a profile of its own, with the design (1, x).
struct WithCovariate {
  datafile data;
  MatrixXi raw;
};

datafile with_design(const MatrixXi& raw, const Eigen::VectorXi& mod, const VectorXd& x) {
  datafile df = datafile::of_profiles(raw, mod, VectorXd::Ones(raw.rows()));
  auto d = std::make_shared<MatrixXd>(raw.rows(), 2);
  for (Eigen::Index i = 0; i < raw.rows(); ++i) {
    (*d)(i, 0) = 1.0;
    (*d)(i, 1) = x[i];
  }
  df.design = d;
  return df;
}

// Two classes, logit of class 1 = b0 + b1 x with x standard normal, and six
// binary items of probabilities 0.8 / 0.25 of code 1.
WithCovariate latent_class_regression(int n, unsigned seed, double b0, double b1) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> N(0.0, 1.0);
  std::uniform_real_distribution<double> U(0.0, 1.0);
  MatrixXi raw(n, 6);
  VectorXd x(n);
  const double p1[2][6] = {{0.8, 0.85, 0.75, 0.8, 0.7, 0.9}, {0.25, 0.2, 0.3, 0.15, 0.35, 0.2}};
  for (int i = 0; i < n; ++i) {
    x[i] = N(gen);
    const int c = U(gen) < 1.0 / (1.0 + std::exp(-(b0 + b1 * x[i]))) ? 1 : 0;
    for (int j = 0; j < 6; ++j) raw(i, j) = U(gen) < p1[c][j] ? 1 : 2;
  }
  return {with_design(raw, ivec({2, 2, 2, 2, 2, 2}), x), raw};
}

// The log-likelihood from the definition: sum_i log sum_k pi_ik f_k(y_i).
double slow_loglik(const parameters& p, const model& m, const MatrixXi& raw) {
  const MatrixXd pi = p.prior.priors();
  double l = 0.0;
  for (Eigen::Index i = 0; i < raw.rows(); ++i) {
    const Eigen::VectorXi row = raw.row(i).transpose();
    double s = 0.0;
    for (Eigen::Index k = 0; k < m.omega.rows(); ++k)
      s += pi(i, k) * mixsupport::slow_class_prob(p, m, static_cast<int>(k), row);
    l += std::log(s);
  }
  return l;
}

}  // namespace

TEST(Membership, PriorsAreTheSoftmaxOfTheLinearPredictorsAgainstClassZero) {
  auto d = std::make_shared<MatrixXd>(2, 2);
  *d << 1.0, 0.0, 1.0, 2.0;
  zk::membership m(d);
  m.beta = MatrixXd::Zero(2, 3);
  m.beta(0, 1) = 0.5;
  m.beta(1, 1) = -1.0;
  m.beta(1, 2) = 1.0;
  const MatrixXd pi = m.priors();
  for (int i = 0; i < 2; ++i) {
    const double x = (*d)(i, 1);
    const double e1 = std::exp(0.5 - x), e2 = std::exp(x), s = 1.0 + e1 + e2;
    EXPECT_NEAR(pi(i, 0), 1.0 / s, 1e-15);
    EXPECT_NEAR(pi(i, 1), e1 / s, 1e-15);
    EXPECT_NEAR(pi(i, 2), e2 / s, 1e-15);
  }
  EXPECT_EQ(m.free_parameters(), 4);
  // Classes taken in another order keep their priors (against the new
  // class 0).
  zk::membership moved = m;
  moved.take_classes({2, 0, 1});
  const MatrixXd again = moved.priors();
  for (int i = 0; i < 2; ++i)
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(again(i, k), pi(i, (k + 2) % 3), 1e-15);
  EXPECT_EQ(moved.beta.col(0), Eigen::VectorXd::Zero(2));
  // Large predictors do not overflow.
  m.beta(1, 2) = 800.0;
  const MatrixXd big = m.priors();
  EXPECT_TRUE(big.allFinite());
  EXPECT_NEAR(big(1, 2), 1.0, 1e-15);
}

TEST(Membership, StartsMakeTheDrawsOfAStartWithoutCovariatesAndPriorsEqualToTheProportions) {
  const WithCovariate w = latent_class_regression(200, 3, -0.5, 1.2);
  datafile plain = w.data;
  plain.design = nullptr;
  const model m(Eigen::MatrixXi(mixsupport::rows({{0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}})), 2);
  testrng::srand(11);
  const std::uint64_t at = testrng::draw_count();
  parameters without(plain, m, testrng::g());
  const std::uint64_t drawn = testrng::draw_count() - at;
  testrng::srand(11);
  zk::Rng g = testrng::g();
  parameters with(w.data, m, g);
  EXPECT_EQ(g.draws() - testrng::g().draws(), drawn);
  // The coefficients a start sets give every profile the proportions as
  // its priors.
  parameters p = without;
  p.prior = zk::membership(w.data.design);
  p.prior.from_proportions(without.propor);
  const MatrixXd pi = p.prior.priors();
  for (Eigen::Index i = 0; i < pi.rows(); ++i)
    for (Eigen::Index k = 0; k < 2; ++k) ASSERT_NEAR(pi(i, k), without.propor[k], 1e-14);
  // The parameter count adds the slopes: (K - 1) x 2 for the prior.
  EXPECT_EQ(with.nb_param, without.nb_param + 1);
}

// EM with the Newton step on the coefficients never lowers the
// log-likelihood, with blocks of dependent variables as with the latent
// class model, and the stored criteria are those of the definition.
TEST(Membership, EmIsMonotoneAndTheCriteriaFollowTheDefinition) {
  const mixsupport::Simulated s = mixsupport::simulate_dependent_block(400, 7, 0.6, {2, 2});
  std::mt19937 gen(9);
  std::normal_distribution<double> N(0.0, 1.0);
  VectorXd x(400);
  for (int i = 0; i < 400; ++i) x[i] = N(gen) + (s.cls[i] == 1 ? 0.8 : 0.0);
  const datafile block_data = with_design(s.data, s.modalities, x);
  const WithCovariate lc = latent_class_regression(300, 4, -0.5, 1.2);
  struct Case {
    const datafile* data;
    const MatrixXi* raw;
    MatrixXi omega;
  };
  const std::vector<Case> cases = {
      {&block_data, &s.data, mixsupport::rows({{0, 0, 0, 1, 2}, {0, 1, 2, 3, 4}})},
      {&block_data, &s.data, mixsupport::rows({{0, 0, 1, 2, 3}, {0, 0, 0, 1, 1}, {0, 1, 2, 3, 4}})},
      {&lc.data, &lc.raw, mixsupport::rows({{0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}})}};
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const model m(cases[c].omega, static_cast<int>(cases[c].omega.rows()));
    for (unsigned seed = 1; seed <= 5; ++seed) {
      testrng::srand(seed);
      parameters fit(*cases[c].data, m, testrng::g());
      std::vector<double> trace;
      bool converged = false;
      fit.Polish(1e-9, 3000, *cases[c].data, m, trace, converged);
      for (std::size_t i = 1; i < trace.size(); ++i)
        ASSERT_GE(trace[i] - trace[i - 1], -1e-9 * std::fabs(trace[i]))
            << "case " << c << " seed " << seed << " iteration " << i;
      EXPECT_TRUE(converged) << "case " << c << " seed " << seed;
      EXPECT_NEAR(fit.like, slow_loglik(fit, m, *cases[c].raw), 1e-8 * std::fabs(fit.like));
      // At convergence the score of the coefficients vanishes: the mean
      // posterior of every class equals its mean prior, and so do the
      // covariate's weighted means.
      const MatrixXd pi = fit.prior.priors();
      const MatrixXd& x2 = *cases[c].data->design;
      for (Eigen::Index k = 1; k < m.omega.rows(); ++k) {
        const VectorXd t = mixsupport::posterior_column(fit.proba_post, static_cast<int>(k));
        double g0 = 0.0, g1 = 0.0;
        for (Eigen::Index i = 0; i < t.size(); ++i) {
          g0 += t[i] - pi(i, k);
          g1 += (t[i] - pi(i, k)) * x2(i, 1);
        }
        EXPECT_NEAR(g0, 0.0, 1e-3) << "case " << c << " seed " << seed;
        EXPECT_NEAR(g1, 0.0, 1e-3) << "case " << c << " seed " << seed;
      }
    }
  }
}

// On 3000 individuals the coefficients of the simulation are found (up to
// the order of the classes) and a design of the intercept alone gives the
// fit without covariates.
TEST(Membership, RecoversTheCoefficientsAndTheInterceptAloneIsTheModelWithoutCovariates) {
  const WithCovariate w = latent_class_regression(3000, 21, -0.5, 1.2);
  const model m(Eigen::MatrixXi(mixsupport::rows({{0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}})), 2);
  testrng::srand(2);
  parameters fit(w.data, m, testrng::g());
  std::vector<double> trace;
  bool converged = false;
  fit.Polish(1e-10, 3000, w.data, m, trace, converged);
  // Class 1 of the simulation leans to code 2.
  const bool swapped = mixsupport::fitted(fit.param_blocks[1][0]).alpha[0][0] > 0.5;
  const double sign = swapped ? -1.0 : 1.0;
  EXPECT_NEAR(sign * fit.prior.beta(1, 1), 1.2, 0.2);
  EXPECT_NEAR(sign * fit.prior.beta(0, 1), -0.5, 0.2);

  datafile intercept = w.data;
  auto d = std::make_shared<MatrixXd>(MatrixXd::Ones(w.raw.rows(), 1));
  intercept.design = d;
  datafile plain = w.data;
  plain.design = nullptr;
  testrng::srand(2);
  parameters a(intercept, m, testrng::g());
  testrng::srand(2);
  parameters b(plain, m, testrng::g());
  a.Polish(1e-10, 3000, intercept, m, trace, converged);
  b.Polish(1e-10, 3000, plain, m, trace, converged);
  EXPECT_NEAR(a.like, b.like, 1e-6);
  EXPECT_EQ(a.nb_param, b.nb_param);
  EXPECT_NEAR(a.propor[1], b.propor[1], 1e-6);
}

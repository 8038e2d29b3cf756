// Densities beyond the range of doubles: the scaled arithmetic, and the
// E-step, criteria and EM on data so wide that the plain products of
// probabilities underflow. Every result is checked against a computation on
// the log scale written from the formulas.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include "datafile.h"
#include "model.h"
#include "param_block.h"
#include "parameters.h"
#include "rng.h"
#include "scaled.h"
#include "support_mixture.h"

using Eigen::MatrixXd;
using Eigen::MatrixXi;
using Eigen::VectorXd;
using Eigen::VectorXi;
using mixsupport::dvec;
using mixsupport::ivec;

namespace {

double logsumexp(const std::vector<double>& v) {
  double top = -HUGE_VAL;
  for (double x : v) top = std::max(top, x);
  if (!std::isfinite(top)) return top;
  double s = 0.0;
  for (double x : v) s += std::exp(x - top);
  return top + std::log(s);
}

TEST(ScaledValues, ProductsAndSumsFarBelowTheRangeOfDoubles) {
  struct Case {
    double factor;
    int times;
  };
  for (const Case c : {Case{0.3, 2000}, Case{1e-300, 40}, Case{0.999, 100000}, Case{4e-320, 3}}) {
    zk::scaled p(1.0);
    for (int i = 0; i < c.times; ++i) p.mul(c.factor);
    const double want = c.times * std::log(c.factor);
    EXPECT_NEAR(p.log(), want, 1e-12 * std::fabs(want)) << c.factor << "^" << c.times;
    EXPECT_GE(p.m, zk::kScaledSmall);
    EXPECT_LT(p.m, zk::kScaledLarge);
  }
  // a + b with exponents far apart and close together.
  zk::scaled a(1.0), b(1.0);
  for (int i = 0; i < 1500; ++i) a.mul(0.5);
  for (int i = 0; i < 1501; ++i) b.mul(0.5);
  const zk::scaled s = zk::scaled::sum(a, b);
  EXPECT_NEAR(s.log(), std::log(1.5) - 1500 * std::log(2.0), 1e-13 * 1500);
  zk::scaled tiny(1.0);
  for (int i = 0; i < 5000; ++i) tiny.mul(0.5);
  EXPECT_DOUBLE_EQ(zk::scaled::sum(a, tiny).log(), a.log());
  // Zero stays zero, and a value in the normal range comes back exactly.
  EXPECT_TRUE(zk::scaled(0.0).mul(0.5).zero());
  EXPECT_EQ(zk::scaled(0.0).log(), -HUGE_VAL);
  EXPECT_EQ(zk::scaled(0.123).mul(0.25).value(), 0.123 * 0.25);
}

// Two classes over d binary variables, every variable alone in its block:
// class 0 favours code 1, class 1 code 2, each with probability 1 - noise.
struct WideMixture {
  int d;
  MatrixXi raw;
  datafile data;
  model m;
  parameters p;

  static MatrixXi draw(int n, int d, unsigned seed) {
    std::mt19937 gen(seed);
    MatrixXi X(n, d);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < d; ++j) {
        const int proto = i < n / 2 ? 1 : 2;
        X(i, j) = gen() % 20 == 0 ? 3 - proto : proto;
      }
    return X;
  }
  static MatrixXi alone(int d) {
    MatrixXi om(2, d);
    for (int j = 0; j < d; ++j) om(0, j) = om(1, j) = j;
    return om;
  }

  WideMixture(int d_, int n, double noise)
      : d(d_), raw(draw(n, d_, 7u)), data(raw, VectorXi::Constant(d_, 2)), m(alone(d_), 2) {
    p.param_blocks.resize(2);
    for (int k = 0; k < 2; ++k) {
      p.param_blocks[k].resize(d);
      for (int j = 0; j < d; ++j) {
        param_block B;
        B.Set_variables(ivec({j}));
        B.alpha = {k == 0 ? dvec({1 - noise, noise}) : dvec({noise, 1 - noise})};
        B.rho = 0.0;
        p.param_blocks[k][j] = mixsupport::held(B);
      }
    }
    p.propor = dvec({0.45, 0.55});
    p.proba_block.resize(2);
    p.Compte_nbparam(data, m);
  }

  // ln pi_k f_k(i), from the parameters on the log scale.
  double log_joint(int i, int k) const {
    double l = std::log(p.propor[k]);
    for (int j = 0; j < d; ++j) l += std::log(p.Get_alpha(k, j)[0][data.mat_datafile(i, j) - 1]);
    return l;
  }
  double log_likelihood() const {
    double l = 0.0;
    for (Eigen::Index i = 0; i < data.mat_datafile.rows(); ++i)
      l += data.eff_datafile[i] * logsumexp({log_joint(i, 0), log_joint(i, 1)});
    return l;
  }
};

TEST(WideData, EStepLikelihoodAndPosteriorsMatchTheLogScale) {
  for (int d : {40, 1500, 6000}) {
    WideMixture w(d, 12, 0.1);
    w.p.Probapost(w.m, w.data.mat_datafile);
    w.p.Likelihood(w.data.eff_datafile);
    const double want = w.log_likelihood();
    ASSERT_TRUE(std::isfinite(w.p.like)) << "d = " << d;
    EXPECT_NEAR(w.p.like, want, 1e-12 * std::fabs(want)) << "d = " << d;
    EXPECT_TRUE(std::isfinite(w.p.bic));
    // Rows whose better class is in the normal range stay on the plain scale
    // (d = 1500: about e^-330); at d = 6000 (about e^-1300) they are scaled.
    EXPECT_EQ(w.p.post_scale.empty(), d < 3000) << "d = " << d;
    const MatrixXd lj = w.p.log_joint_probabilities();
    for (Eigen::Index i = 0; i < w.data.mat_datafile.rows(); ++i) {
      const double l0 = w.log_joint(i, 0), l1 = w.log_joint(i, 1), lse = logsumexp({l0, l1});
      const double s = w.p.proba_post(i, 0) + w.p.proba_post(i, 1);
      EXPECT_NEAR(w.p.proba_post(i, 0) / s, std::exp(l0 - lse), 1e-12) << "d = " << d << ", profile " << i;
      // Logarithms are exact where the joint probability is a normal double,
      // or, in a scaled row, a normal double relative to the row's sum;
      // elsewhere the entry is negligible in its row.
      const bool scaled_row = !w.p.post_scale.empty() && w.p.post_scale[i] != 0;
      for (const auto& c : {std::make_pair(0, l0), std::make_pair(1, l1)}) {
        if (c.second > (scaled_row ? lse : 0.0) + std::log(DBL_MIN)) {
          EXPECT_NEAR(lj(i, c.first), c.second, 1e-12 * std::fabs(c.second)) << "d = " << d << ", " << i;
        }
      }
    }
  }
}

TEST(WideData, EMStaysFiniteRisesAndSeparatesTheClasses) {
  WideMixture w(1500, 12, 0.3);
  w.p.Estimation(1, 0, 1, w.data, w.m);
  double before = w.p.like;
  ASSERT_TRUE(std::isfinite(before));
  for (int it = 0; it < 5; ++it) {
    w.p.Estimation_continue(1, w.data, w.m);
    EXPECT_TRUE(std::isfinite(w.p.like));
    EXPECT_GE(w.p.like, before - 1e-9 * std::fabs(before));
    before = w.p.like;
  }
  EXPECT_NEAR(w.p.like, w.log_likelihood(), 1e-10 * std::fabs(w.p.like));
  for (Eigen::Index i = 0; i < w.data.mat_datafile.rows(); ++i) {
    const double t0 = w.p.proba_post(i, 0) / (w.p.proba_post(i, 0) + w.p.proba_post(i, 1));
    EXPECT_NEAR(t0, i < 6 ? 1.0 : 0.0, 1e-9) << "profile " << i;
  }
}

// One class with one block of 1200 binary variables whose correspondence
// pairs code h of every variable with code h of the first: profiles on a
// path keep a plain probability, the others only the independence product,
// far below the range of doubles.
struct LargeBlock {
  int d = 1200;
  MatrixXi raw;
  datafile data;
  model m;
  parameters p;

  static MatrixXi draw(int d) {
    MatrixXi X = MatrixXi::Ones(6, d);
    X.row(1).setConstant(2);
    for (int j = 0; j < d; j += 3) X(2, j) = 2;
    for (int j = 1; j < d; j += 2) X(3, j) = 2;
    X(4, d - 1) = 2;
    X.row(5) = X.row(2);
    X(5, 0) = 1;
    return X;
  }

  LargeBlock() : raw(draw(1200)), data(raw, VectorXi::Constant(1200, 2)), m(MatrixXi(MatrixXi::Zero(1, 1200)), 1) {
    param_block B;
    B.alpha.assign(d, dvec({0.6, 0.4}));
    B.tau = dvec({0.5, 0.5});
    B.rho = 0.3;
    B.delta.resize(d, 2);
    for (int j = 0; j < d; ++j) B.delta(j, 0) = 0, B.delta(j, 1) = 1;
    B.Set_variables(m.var_block[0][0]);
    B.Qui_dpt(m.var_block[0][0], data.mat_datafile, B.delta);
    p.param_blocks.resize(1);
    p.param_blocks[0].push_back(mixsupport::held(B));
    p.propor = dvec({1.0});
    p.proba_block.resize(1);
    p.Compte_nbparam(data, m);
  }

  double log_block(Eigen::Index i, const param_block& B) const {
    double ind = std::log(1 - B.rho);
    bool on = true;
    for (int j = 0; j < d; ++j) {
      const int x = data.mat_datafile(i, j);
      ind += std::log(B.alpha[j][x - 1]);
      if (x - 1 != B.delta(j, data.mat_datafile(i, 0) - 1)) on = false;
    }
    if (!on) return ind;
    return logsumexp({ind, std::log(B.rho * B.tau[data.mat_datafile(i, 0) - 1])});
  }
};

TEST(WideData, ProfilesOffThePathsOfALargeBlockKeepTheirProbability) {
  LargeBlock L;
  const VectorXi& vars = L.m.var_block[0][0];
  ASSERT_EQ(mixsupport::fitted(L.p.param_blocks[0][0]).qui_dpt.size(), 2);  // the all-1 and the all-2 profiles
  L.p.Probapost(L.m, L.data.mat_datafile);
  L.p.Likelihood(L.data.eff_datafile);
  double want = 0.0;
  const MatrixXd lj = L.p.log_joint_probabilities();
  for (Eigen::Index i = 0; i < L.data.mat_datafile.rows(); ++i) {
    const double lb = L.log_block(i, mixsupport::fitted(L.p.param_blocks[0][0]));
    EXPECT_NEAR(mixsupport::fitted(L.p.param_blocks[0][0]).proba_block_scaled(vars, L.data.mat_datafile, i).log(), lb,
                1e-12 * std::fabs(lb));
    EXPECT_NEAR(lj(i, 0), lb, 1e-12 * std::fabs(lb)) << "profile " << i;
    want += L.data.eff_datafile[i] * lb;
  }
  ASSERT_TRUE(std::isfinite(L.p.like));
  EXPECT_NEAR(L.p.like, want, 1e-12 * std::fabs(want));

  // The M-step gives the profiles on a path to the dependency part and the
  // others to independence, and EM stays finite and rising.
  double before = L.p.like;
  for (int it = 0; it < 4; ++it) {
    L.p.Estimation_continue(1, L.data, L.m);
    ASSERT_EQ(mixsupport::fitted(L.p.param_blocks[0][0]).isNaN(), 0);
    EXPECT_GE(L.p.like, before - 1e-9 * std::fabs(before));
    before = L.p.like;
  }
  double lw = 0.0;
  for (Eigen::Index i = 0; i < L.data.mat_datafile.rows(); ++i)
    lw += L.data.eff_datafile[i] * L.log_block(i, mixsupport::fitted(L.p.param_blocks[0][0]));
  EXPECT_NEAR(L.p.like, lw, 1e-10 * std::fabs(lw));
}

TEST(WideData, ConditionalEstimationOfALargeBlockIsFinite) {
  LargeBlock L;
  zk::Rng g(3);
  const VectorXd t = VectorXd::Ones(L.data.mat_datafile.rows());
  const param_block& B = mixsupport::fitted(L.p.param_blocks[0][0]);
  const double s = B.Estime_theta_cond(0, 0, L.data, L.m, t, B.delta, L.data.eff_datafile, g);
  EXPECT_TRUE(std::isfinite(s));
  EXPECT_LT(s, -100.0);  // off-path profiles cost hundreds of nats
}

}  // namespace

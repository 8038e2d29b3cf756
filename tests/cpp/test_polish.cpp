// EM continued to convergence: monotone, finite where the short EM of the
// search is not, and reporting how it ended.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support_mixture.h"

using mixsupport::ivec;
using mixsupport::rows;

namespace {

struct Fixture {
  datafile data;
  model structure;
  parameters fit;
};

// Two classes on a block of two variables and a lone variable.
Fixture two_classes(unsigned seed) {
  testrng::srand(seed);
  const Eigen::MatrixXi x = rows(
      {{1, 1, 2}, {1, 1, 2}, {2, 2, 1}, {3, 3, 1}, {3, 3, 1}, {3, 1, 1}, {2, 2, 2}, {1, 1, 1}, {2, 3, 2}, {3, 3, 2}});
  datafile data(x, ivec({3, 3, 2}));
  model m(Eigen::MatrixXi(rows({{0, 0, 1}, {0, 1, 2}})), 2);
  parameters fit(data, m, testrng::g());
  return {data, m, fit};
}

bool all_finite(const parameters& p) {
  for (const auto& cls : p.param_blocks)
    for (const zk::block_slot& s : cls) {
      const param_block& b = mixsupport::fitted(s);
      for (const Eigen::VectorXd& a : b.alpha)
        for (Eigen::Index h = 0; h < a.size(); ++h)
          if (!std::isfinite(a[h])) return false;
      for (Eigen::Index h = 0; h < b.tau.size(); ++h)
        if (!std::isfinite(b.tau[h])) return false;
      if (!std::isfinite(b.rho)) return false;
    }
  return p.proba_post.allFinite() && std::isfinite(p.like) && std::isfinite(p.bic);
}

}  // namespace

TEST(Polish, NeverLowersTheLogLikelihoodAndEndsAtTheReportedFit) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    Fixture f = two_classes(seed);
    std::vector<double> trace;
    bool converged = false;
    const int it = f.fit.Polish(1e-10, 5000, f.data, f.structure, trace, converged);
    ASSERT_EQ(trace.size(), static_cast<std::size_t>(it) + 1) << "seed " << seed;
    for (std::size_t i = 1; i < trace.size(); ++i)
      EXPECT_GE(trace[i] - trace[i - 1], -1e-10 * std::fabs(trace[i])) << "seed " << seed << " iteration " << i;
    EXPECT_TRUE(converged) << "seed " << seed;
    EXPECT_EQ(trace.back(), f.fit.like);
    // The stored criteria describe the stored parameters.
    parameters again = f.fit;
    again.Probapost(f.structure, f.data.mat_datafile);
    again.Likelihood(f.data.eff_datafile);
    EXPECT_EQ(again.like, f.fit.like);
    EXPECT_EQ(again.bic, f.fit.bic);
  }
}

TEST(Polish, StopsAtTheIterationLimitAndCallsBackEachIteration) {
  Fixture f = two_classes(3);
  std::vector<double> trace;
  bool converged = true;
  int calls = 0;
  const int it = f.fit.Polish(-1.0, 7, f.data, f.structure, trace, converged, [&] { ++calls; });
  EXPECT_EQ(it, 7);
  EXPECT_EQ(calls, 7);
  EXPECT_FALSE(converged);
  EXPECT_EQ(trace.size(), 8u);
  const int none = f.fit.Polish(1e-10, 0, f.data, f.structure, trace, converged);
  EXPECT_EQ(none, 0);
  EXPECT_EQ(trace.size(), 1u);
}

// A class whose proportion is exactly 0 has no weight at all: re-estimating
// its blocks would divide zero counts by zero. The M-step leaves such a
// class as it is, in the short EM of the search and in polishing alike.
TEST(Polish, EmptyClassStaysFinite) {
  Fixture f = two_classes(5);
  f.fit.propor << 1.0, 0.0;
  const param_block before = mixsupport::fitted(f.fit.param_blocks[1][0]);
  parameters plain = f.fit;
  plain.Estimation_continue(6, f.data, f.structure);
  EXPECT_TRUE(all_finite(plain));
  EXPECT_EQ(plain.propor[1], 0.0);
  EXPECT_EQ(plain.Get_alpha(1, 0)[0], before.alpha[0]);

  std::vector<double> trace;
  bool converged = false;
  f.fit.Polish(1e-10, 500, f.data, f.structure, trace, converged);
  EXPECT_TRUE(all_finite(f.fit));
  EXPECT_EQ(f.fit.propor[1], 0.0);
  for (double v : trace) EXPECT_TRUE(std::isfinite(v));
}

// All the weight of a block on its dependency part (rho = 1, every profile
// on a path): re-estimating the independence part would give 0/0; the
// M-step keeps its alpha and everything stays finite.
TEST(Polish, DependencyPartWithAllTheWeightStaysFinite) {
  testrng::srand(8);
  const Eigen::MatrixXi x = rows({{1, 1, 2}, {2, 2, 1}, {3, 3, 1}, {3, 3, 2}, {2, 2, 2}, {1, 1, 1}});
  datafile data(x, ivec({3, 3, 2}));
  model m(Eigen::MatrixXi(rows({{0, 0, 1}})), 1);
  parameters fit(data, m, testrng::g());
  param_block& b = mixsupport::fitted(fit.param_blocks[0][0]);
  b.rho = 1.0;
  b.delta = rows({{0, 1, 2}, {0, 1, 2}});
  b.Qui_dpt(m.var_block[0][0], data.mat_datafile, b.delta);
  ASSERT_EQ(b.qui_dpt.size(), data.mat_datafile.rows());
  const Eigen::VectorXd alpha0 = b.alpha[0];
  parameters plain = fit;
  plain.Estimation_continue(1, data, m);
  EXPECT_TRUE(all_finite(plain));
  EXPECT_EQ(plain.Get_alpha(0, 0)[0], alpha0);

  std::vector<double> trace;
  bool converged = false;
  fit.Polish(1e-10, 200, data, m, trace, converged);
  EXPECT_TRUE(all_finite(fit));
  EXPECT_EQ(fit.Get_rho(0, 0), 1.0);
  for (double v : trace) EXPECT_TRUE(std::isfinite(v));
}

// A log-likelihood that is not finite ends the polishing at once, reported
// as not converged (a NaN gain would otherwise never meet the tolerance).
TEST(Polish, StopsOnALogLikelihoodThatIsNotFinite) {
  Fixture f = two_classes(4);
  mixsupport::fitted(f.fit.param_blocks[0][0]).alpha[0][0] = std::nan("");
  std::vector<double> trace;
  bool converged = true;
  const int it = f.fit.Polish(1e-10, 500, f.data, f.structure, trace, converged);
  EXPECT_EQ(it, 1);
  EXPECT_FALSE(converged);
  EXPECT_FALSE(std::isfinite(trace.back()));
}

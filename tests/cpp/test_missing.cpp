// Missing answers (code 0): the likelihood of the observed answers, its EM,
// and the search machinery on incomplete profiles.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "support_mixture.h"

using mixsupport::ivec;
using mixsupport::rows;

namespace {

// Rows of four variables (6, 3, 3, 2 modalities) drawn from two classes;
// in class 0 variables 1 and 2 follow each other; then about `share` of
// the answers are removed, and one row loses every answer.
Eigen::MatrixXi incomplete_rows(int n, unsigned seed, double share) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> U(0.0, 1.0);
  std::uniform_int_distribution<int> six(1, 6), three(1, 3), two(1, 2);
  Eigen::MatrixXi x(n, 4);
  for (int i = 0; i < n; ++i) {
    const bool c0 = U(gen) < 0.5;
    x(i, 0) = c0 ? (U(gen) < 0.7 ? 1 + (i % 2) : six(gen)) : six(gen);
    x(i, 1) = three(gen);
    x(i, 2) = c0 && U(gen) < 0.8 ? x(i, 1) : three(gen);
    x(i, 3) = c0 ? (U(gen) < 0.8 ? 1 : 2) : two(gen);
    if (c0 && U(gen) < 0.6) x(i, 1) = x(i, 0) <= 3 ? x(i, 0) : x(i, 1);
  }
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < 4; ++j)
      if (U(gen) < share) x(i, j) = 0;
  x.row(n / 2).setZero();
  return x;
}

// Probability of an incomplete row: the sum of the complete-data
// probability over every completion of its missing answers.
double sum_over_completions(const parameters& p, const model& m, const Eigen::VectorXi& mod, Eigen::VectorXi row,
                            int from = 0) {
  for (int j = from; j < row.size(); ++j) {
    if (row[j] != 0) continue;
    double s = 0.0;
    for (int c = 1; c <= mod[j]; ++c) {
      row[j] = c;
      s += sum_over_completions(p, m, mod, row, j + 1);
    }
    return s;
  }
  return mixsupport::slow_mixture_prob(p, m, row);
}

}  // namespace

TEST(MissingAnswers, LikelihoodIsTheSumOverTheCompletionsOfTheMissingAnswers) {
  const Eigen::MatrixXi x = incomplete_rows(40, 3, 0.3);
  const Eigen::VectorXi mod = ivec({6, 3, 3, 2});
  const datafile data(x, mod);
  ASSERT_TRUE(data.has_missing());
  // Class 0: a block of three variables and one alone; class 1: a pair and
  // two alone.
  const model m(Eigen::MatrixXi(rows({{0, 0, 0, 1}, {0, 1, 1, 2}})), 2);
  for (unsigned seed = 1; seed <= 5; ++seed) {
    testrng::srand(seed);
    parameters fit(data, m, testrng::g());
    // Dependency parts with weight, so that the paths count.
    for (auto& cls : fit.param_blocks)
      for (zk::block_slot& s : cls)
        if (s && mixsupport::fitted(s).alpha.size() >= 2) mixsupport::fitted(s).rho = 0.4;
    fit.Probapost(m, data.mat_datafile);
    fit.Likelihood(data.eff_datafile);
    double brute = 0.0;
    for (Eigen::Index i = 0; i < x.rows(); ++i)
      brute += std::log(sum_over_completions(fit, m, mod, x.row(i).transpose()));
    EXPECT_NEAR(fit.like, brute, 1e-10 * std::fabs(brute)) << "seed " << seed;
    // The row without any answer has probability 1 under every class.
    const int empty = data.localise[x.rows() / 2];
    for (int k = 0; k < 2; ++k) EXPECT_DOUBLE_EQ(fit.proba_post(empty, k), fit.propor[k]);
  }
}

TEST(MissingAnswers, EveryEMIterationKeepsOrRaisesTheLikelihoodOfTheObservedAnswers) {
  const Eigen::MatrixXi x = incomplete_rows(120, 7, 0.25);
  const datafile data(x, ivec({6, 3, 3, 2}));
  const std::vector<Eigen::MatrixXi> structures = {
      rows({{0, 0, 0, 1}, {0, 1, 1, 2}}), rows({{0, 0, 1, 1}, {0, 0, 0, 0}}), rows({{0, 1, 1, 2}, {0, 1, 2, 3}})};
  for (const Eigen::MatrixXi& omega : structures) {
    const model m(omega, 2);
    for (unsigned seed = 1; seed <= 10; ++seed) {
      testrng::srand(seed);
      parameters fit(data, m, testrng::g());
      std::vector<double> trace;
      bool converged = false;
      fit.Polish(1e-12, 400, data, m, trace, converged);
      ASSERT_GE(trace.size(), 2u);
      for (std::size_t i = 1; i < trace.size(); ++i)
        ASSERT_GE(trace[i] - trace[i - 1], -1e-9 * std::fabs(trace[i]))
            << "seed " << seed << " iteration " << i << " structure\n"
            << omega;
      EXPECT_TRUE(std::isfinite(fit.like));
      for (const auto& cls : fit.param_blocks)
        for (const zk::block_slot& s : cls) {
          const param_block& b = mixsupport::fitted(s);
          EXPECT_EQ(b.isNaN(), 0);
          for (const Eigen::VectorXd& a : b.alpha) {
            double s = 0.0;
            for (Eigen::Index h = 0; h < a.size(); ++h) s += a[h];
            EXPECT_NEAR(s, 1.0, 1e-12);
          }
        }
    }
  }
}

// A block of two binary variables with one parameter set, fitted on rows
// that answer the first variable only: the M-step must give the counts of
// the first variable, and to the second the expected counts under the
// current parameters (its probabilities stay where they are).
TEST(MissingAnswers, MstepSpreadsAMissingAnswerByItsConditionalDistribution) {
  const Eigen::MatrixXi x = rows({{1, 0}, {1, 0}, {2, 0}, {1, 0}});
  const datafile data(x, ivec({2, 2}));
  const model m(Eigen::MatrixXi(rows({{0, 0}})), 1);
  testrng::srand(4);
  parameters fit(data, m, testrng::g());
  param_block& b = mixsupport::fitted(fit.param_blocks[0][0]);
  const Eigen::VectorXd second = b.alpha[1];
  fit.Probapost(m, data.mat_datafile);
  fit.Mstep(data, m);
  EXPECT_NEAR(b.alpha[0][0] * (1.0 - b.rho) + b.rho * b.tau[0], 0.75, 1e-12);
  EXPECT_NEAR(b.alpha[1][0], second[0], 1e-12);
}

// The draws of a neighbour start are known before it runs, with missing
// answers too (first variables of six levels, so that the correspondence
// search runs).
TEST(MissingAnswers, NeighbourStartMakesThePredictedNumberOfDraws) {
  const Eigen::MatrixXi x = incomplete_rows(80, 11, 0.3);
  const datafile data(x, ivec({6, 3, 3, 2}));
  const model m_old(Eigen::MatrixXi(rows({{0, 1, 2, 3}, {0, 1, 2, 3}})), 2);
  const std::vector<Eigen::MatrixXi> moves = {rows({{0, 0, 2, 3}, {0, 1, 2, 3}}), rows({{0, 1, 2, 3}, {0, 0, 0, 3}}),
                                              rows({{0, 1, 1, 1}, {0, 1, 2, 3}})};
  testrng::srand(2);
  const parameters start(data, m_old, testrng::g());
  for (const Eigen::MatrixXi& omega : moves) {
    const model m_new(omega, 2);
    const int k = omega.row(0) == m_old.omega.row(0) ? 1 : 0;
    const std::uint64_t predicted = start.draws_of_neighbour_start(data, m_new, m_old, k);
    const std::uint64_t before = testrng::draw_count();
    const parameters fit(data, m_new, m_old, start, k, testrng::g());
    EXPECT_EQ(testrng::draw_count() - before, predicted) << omega;
    EXPECT_TRUE(std::isfinite(fit.like));
  }
}

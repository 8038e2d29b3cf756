// The observed information of a small mixture against the Hessian of its
// log-likelihood taken whole by central differences, the likelihood written
// from the block formula (independence product plus rho tau on a path),
// not through the blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <vector>

#include "block_kinds.h"
#include "information.h"

using Eigen::MatrixXd;
using Eigen::MatrixXi;
using Eigen::VectorXd;
using zk::BlockParameters;
using zk::FreeParameter;

namespace {

VectorXd vec(std::initializer_list<double> v) {
  VectorXd out(static_cast<Eigen::Index>(v.size()));
  Eigen::Index i = 0;
  for (double x : v) out[i++] = x;
  return out;
}

// Leaves rho, tau and delta at their defaults; block_probability reads only alpha for a block of
// one variable.
BlockParameters single(int var, VectorXd a) {
  BlockParameters B;
  B.vars = {var};
  B.alpha = {std::move(a)};
  return B;
}

// Class 0: a block of variables 0 (3 levels) and 1 (2 levels) whose paths
// send levels 1, 2, 3 of the first to 1, 2, 2 of the second, and variable 2
// alone; class 1: every variable alone.
struct Mixture {
  std::vector<double> proportions{0.6, 0.4};
  std::vector<std::vector<BlockParameters>> classes;
  Mixture() {
    BlockParameters pair;
    pair.vars = {0, 1};
    pair.alpha = {vec({0.5, 0.3, 0.2}), vec({0.35, 0.65})};
    pair.rho = 0.45;
    pair.tau = vec({0.2, 0.5, 0.3});
    // Column h is path h and row j the variable at position j, with levels counted from 0 while
    // data codes start at 1: the last column (2, 1) is the path through codes 3 and 2.
    pair.delta.resize(2, 3);
    pair.delta << 0, 1, 2, 0, 1, 1;
    classes = {{pair, single(2, vec({0.7, 0.3}))},
               {single(0, vec({0.1, 0.3, 0.6})), single(1, vec({0.8, 0.2})), single(2, vec({0.25, 0.75}))}};
  }
};

// Codes must be at least 1, since each is used as an index after subtracting 1. In the pair block,
// codes (1, 1) lie on path 0 and give 0.55 * 0.5 * 0.35 + 0.45 * 0.2 = 0.18625; codes (1, 2) lie
// on no path and keep only 0.55 * 0.5 * 0.65 = 0.17875.
double block_probability(const BlockParameters& B, const MatrixXi& x, Eigen::Index i) {
  double indep = 1.0 - B.rho;
  for (std::size_t j = 0; j < B.vars.size(); ++j) indep *= B.alpha[j][x(i, B.vars[j]) - 1];
  if (B.vars.size() < 2) return B.alpha[0][x(i, B.vars[0]) - 1];
  // The first variable's level is itself the path number, so row 0 of delta must be 0, 1, 2, ...
  // and is not checked.
  const int h = x(i, B.vars[0]) - 1;
  bool on = true;
  for (std::size_t j = 1; j < B.vars.size(); ++j)
    on = on && x(i, B.vars[j]) - 1 == B.delta(static_cast<Eigen::Index>(j), h);
  return indep + (on ? B.rho * B.tau[h] : 0.0);
}

// Shifts one coordinate by h on the logit scale, so probabilities stay positive and normalised,
// and successive moves of the same coordinate add up.
void move(Mixture& m, const FreeParameter& t, double h) {
  if (t.kind == FreeParameter::proportion) {
    const VectorXd p = zk::moved_probabilities(Eigen::Map<const VectorXd>(m.proportions.data(), 2), t.cls, h);
    m.proportions = {p[0], p[1]};
    return;
  }
  BlockParameters& B = m.classes[t.cls][t.block];
  if (t.kind == FreeParameter::alpha) B.alpha[t.var] = zk::moved_probabilities(B.alpha[t.var], t.level, h);
  if (t.kind == FreeParameter::tau) B.tau = zk::moved_probabilities(B.tau, t.level, h);
  // Multiplies the odds rho / (1 - rho) by exp(h); rho must lie strictly between 0 and 1.
  if (t.kind == FreeParameter::rho) B.rho = 1.0 / (1.0 + (1.0 - B.rho) / B.rho * std::exp(-h));
}

double log_likelihood(const Mixture& m, const MatrixXi& x, const VectorXd& n) {
  double l = 0.0;
  for (Eigen::Index i = 0; i < x.rows(); ++i) {
    double s = 0.0;
    for (std::size_t k = 0; k < 2; ++k) {
      double p = m.proportions[k];
      for (const BlockParameters& B : m.classes[k]) p *= block_probability(B, x, i);
      s += p;
    }
    l += n[i] * std::log(s);
  }
  return l;
}

// The slots are built once from m, so a later change to m reaches information() only if the
// matching slots are rebuilt.
struct Fixture {
  Mixture m;
  MatrixXi x;
  VectorXd n;
  std::vector<FreeParameter> theta;
  std::vector<std::vector<zk::block_slot>> slots;
  Fixture() {
    x.resize(12, 3);
    n.resize(12);
    Eigen::Index r = 0;
    for (int a = 1; a <= 3; ++a)
      for (int b = 1; b <= 2; ++b)
        for (int c = 1; c <= 2; ++c) {
          x(r, 0) = a, x(r, 1) = b, x(r, 2) = c;
          // Uneven counts from 5 to 89, all positive, so every one of the 12 profiles weighs in
          // the sum.
          n[r] = 5.0 + 7.0 * ((a * 3 + b * 5 + c * 11) % 13);
          ++r;
        }
    // Fields are kind, class, block, position of the variable within its block, and level. Each
    // probability vector leaves out one level as reference, and not always the first: variable 0
    // in class 1 uses levels 0 and 2.
    theta = {{FreeParameter::proportion, 1, 0, 0, 0}, {FreeParameter::rho, 0, 0, 0, 0},
             {FreeParameter::alpha, 0, 0, 0, 1},      {FreeParameter::alpha, 0, 0, 0, 2},
             {FreeParameter::alpha, 0, 0, 1, 1},      {FreeParameter::tau, 0, 0, 0, 1},
             {FreeParameter::tau, 0, 0, 0, 2},        {FreeParameter::alpha, 0, 1, 0, 1},
             {FreeParameter::alpha, 1, 0, 0, 0},      {FreeParameter::alpha, 1, 0, 0, 2},
             {FreeParameter::alpha, 1, 1, 0, 1},      {FreeParameter::alpha, 1, 2, 0, 1}};
    for (const auto& cls : m.classes) {
      slots.emplace_back();
      for (const BlockParameters& B : cls) slots.back().emplace_back(zk::block_kinds::standard().from_parameters(B));
    }
  }
  MatrixXd information() const {
    return zk::observed_information(m.proportions, slots, zk::block_kinds::standard(), x, n, theta, 1e-4, [] {});
  }
};

TEST(Information, IsMinusTheHessianOfTheWholeLogLikelihood) {
  const Fixture f;
  const MatrixXd info = f.information();
  const std::size_t p = f.theta.size();
  const double h = 1e-3;
  // Both moves start from a fresh copy of the mixture, so no shift carries over between
  // evaluations.
  auto at = [&](std::size_t s, double hs, std::size_t t, double ht) {
    Mixture m = f.m;
    move(m, f.theta[s], hs);
    move(m, f.theta[t], ht);
    return log_likelihood(m, f.x, f.n);
  };
  for (std::size_t s = 0; s < p; ++s)
    for (std::size_t t = 0; t < p; ++t) {
      // When s equals t the two shifts add, and this becomes (l(2h) - 2 l(0) + l(-2h)) / (4 h^2),
      // the second difference with step 2h, so the diagonal needs no separate formula.
      const double hess = (at(s, h, t, h) - at(s, h, t, -h) - at(s, -h, t, h) + at(s, -h, t, -h)) / (4.0 * h * h);
      EXPECT_NEAR(info(static_cast<Eigen::Index>(s), static_cast<Eigen::Index>(t)), -hess,
                  1e-3 * (1.0 + std::fabs(hess)))
          << "coordinates " << s << ", " << t;
    }
}

// Adding 0.7 to one logit changes its ratio to the other levels and leaves the ratios among those
// others alone, whichever is the reference. Here q is about (0.383, 0.463, 0.153, 0), and a zero
// probability stays exactly zero.
TEST(Information, MovedProbabilitiesAreTheMultinomialLogitsOfAnyOtherReference) {
  const VectorXd p = vec({0.5, 0.3, 0.2, 0.0});
  const VectorXd q = zk::moved_probabilities(p, 1, 0.7);
  EXPECT_NEAR(q.sum(), 1.0, 1e-15);
  EXPECT_NEAR(std::log(q[1] / q[0]), std::log(p[1] / p[0]) + 0.7, 1e-12);
  EXPECT_NEAR(std::log(q[2] / q[0]), std::log(p[2] / p[0]), 1e-12);
  EXPECT_EQ(q[3], 0.0);
}

// The bad coordinates are, in turn, a third class, a missing block, a position past the pair, a
// path past the three, and the rho of a block of one variable.
TEST(Information, RefusesCoordinatesOutsideTheModelOrOnTheBoundary) {
  Fixture f;
  const std::vector<FreeParameter> bad[] = {{{FreeParameter::alpha, 2, 0, 0, 1}},
                                            {{FreeParameter::alpha, 0, 5, 0, 1}},
                                            {{FreeParameter::alpha, 0, 0, 3, 1}},
                                            {{FreeParameter::tau, 0, 0, 0, 3}},
                                            {{FreeParameter::rho, 1, 0, 0, 0}}};
  for (const auto& theta : bad) {
    f.theta = theta;
    EXPECT_THROW(f.information(), std::invalid_argument);
  }
  // A profile that no class can give, with a positive count.
  Fixture g;
  // Code 2 of variable 2 must be impossible in both classes; if either still allowed it, the
  // mixture probability would stay positive.
  g.m.classes[0][1].alpha[0] = vec({1.0, 0.0});
  g.m.classes[1][2].alpha[0] = vec({1.0, 0.0});
  // Without rebuilding these two slots the information would still be computed from the old
  // probabilities.
  g.slots[0][1] = zk::block_slot(zk::block_kinds::standard().from_parameters(g.m.classes[0][1]));
  g.slots[1][2] = zk::block_slot(zk::block_kinds::standard().from_parameters(g.m.classes[1][2]));
  // A single valid coordinate, so that the exception can only come from the impossible profiles.
  g.theta = {{FreeParameter::proportion, 1, 0, 0, 0}};
  EXPECT_THROW(g.information(), std::domain_error);
}

}  // namespace

// One block of variables inside one class: the profiles on the paths of the
// correspondence, the block probabilities, the random probability vector,
// the block M-step, the generation of the correspondence (candidate maps,
// pair scores, the choice among them, the random maps) and its stochastic
// improvement, with the exact number and order of the random draws.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "datafile.h"
#include "model.h"
#include "param_block.h"
#include "support_rng.h"
#include "support_blocks.h"

using Eigen::MatrixXd;
using Eigen::MatrixXi;
using Eigen::VectorXd;
using Eigen::VectorXi;
using support::draws_since;
using support::dvec;
using support::ivec;
using support::on_paths;
using support::rows_of;
using support::to_std;

namespace {

std::string str(const VectorXi& v) {
  std::string s = "(";
  for (Eigen::Index i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
  return s + ")";
}

void expect_near(const VectorXd& got, const std::vector<double>& want, double tol, const std::string& what) {
  ASSERT_EQ(got.size(), static_cast<Eigen::Index>(want.size())) << what;
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << what << " entry " << i;
}

std::vector<double> to_vec(const VectorXd& v) { return std::vector<double>(v.data(), v.data() + v.size()); }

double sum(const VectorXd& v) {
  double s = 0.0;
  for (Eigen::Index i = 0; i < v.size(); ++i) s += v[i];
  return s;
}

// The random probability vector as it is defined: q draws u = rand()/32767
// in order, each multiplied by 1/(their sum).
VectorXd drawn_probabilities(int q) {
  VectorXd v(q);
  double s = 0.0;
  for (int i = 0; i < q; ++i) {
    v[i] = testrng::rand() / 32767.0;
    s += v[i];
  }
  const double inv = 1.0 / s;
  for (int i = 0; i < q; ++i) v[i] *= inv;
  return v;
}

void skip_draws(long long n) {
  for (long long i = 0; i < n; ++i) testrng::rand();
}

// ---------------------------------------------------------------------------
// A hand-made block: six profiles over three columns, the block made of
// columns 0 and 2 (column 1 lies between them and must not be read).
//   column 0: 3 modalities, column 2: 2 modalities
//   delta row 1 = (1, 0, 1): path h=0 -> code 2, h=1 -> code 1, h=2 -> code 2
// so profiles 0 (1,_,2), 2 (2,_,1) and 4 (3,_,2) lie on the paths.
MatrixXi hand_mat() { return rows_of({{1, 1, 2}, {1, 2, 1}, {2, 1, 1}, {3, 2, 1}, {3, 1, 2}, {2, 2, 2}}); }
VectorXi hand_vars() { return ivec({0, 2}); }
MatrixXi hand_delta() { return rows_of({{0, 1, 2}, {1, 0, 1}}); }

param_block hand_block() {
  param_block B;
  B.alpha = {dvec({0.5, 0.3, 0.2}), dvec({0.4, 0.6})};
  B.tau = dvec({0.1, 0.6, 0.3});
  B.rho = 0.25;
  B.delta = hand_delta();
  B.Qui_dpt(hand_vars(), hand_mat(), B.delta);
  return B;
}

// P_indpt = 0.75 * alpha0[x0] * alpha1[x2]; P_dpt = 0.25 * tau[x0] on the paths.
const std::vector<double> kHandIndpt = {0.75 * 0.5 * 0.6, 0.75 * 0.5 * 0.4, 0.75 * 0.3 * 0.4,
                                        0.75 * 0.2 * 0.4, 0.75 * 0.2 * 0.6, 0.75 * 0.3 * 0.6};
const std::vector<double> kHandDpt = {0.25 * 0.1, 0.0, 0.25 * 0.6, 0.0, 0.25 * 0.3, 0.0};

TEST(BlockProbabilities, ProfilesOnThePathsOfAHandMadeCorrespondence) {
  const MatrixXi mat = hand_mat();
  param_block B;
  B.Qui_dpt(hand_vars(), mat, hand_delta());
  EXPECT_EQ(to_std(B.qui_dpt), (std::vector<int>{0, 2, 4}));

  // Row 0 of the correspondence is not consulted.
  MatrixXi odd_row0 = hand_delta();
  odd_row0.row(0) << 2, 2, 0;
  B.Qui_dpt(hand_vars(), mat, odd_row0);
  EXPECT_EQ(to_std(B.qui_dpt), (std::vector<int>{0, 2, 4}));

  // Three variables: paths (1,1,2), (2,2,1), (3,1,2) in codes.
  B.Qui_dpt(ivec({0, 1, 2}), mat, rows_of({{0, 1, 2}, {0, 1, 0}, {1, 0, 1}}));
  EXPECT_EQ(to_std(B.qui_dpt), (std::vector<int>{0, 4}));

  // One variable: every profile.
  B.Qui_dpt(ivec({1}), mat, MatrixXi(0, 0));
  EXPECT_EQ(to_std(B.qui_dpt), (std::vector<int>{0, 1, 2, 3, 4, 5}));

  // No profile on a path: the list is emptied.
  const MatrixXi off = rows_of({{1, 2, 1}, {3, 2, 1}, {2, 2, 2}});
  B.Qui_dpt(hand_vars(), off, hand_delta());
  EXPECT_EQ(B.qui_dpt.size(), 0);
}

TEST(BlockProbabilities, HandMadeBlock) {
  const param_block B = hand_block();
  const MatrixXi mat = hand_mat();
  const VectorXi vars = hand_vars();
  expect_near(B.proba_indpt(vars, mat), kHandIndpt, 1e-15, "P_indpt");
  expect_near(B.proba_dpt(vars, mat), kHandDpt, 1e-15, "P_dpt");

  std::vector<double> out(6, -1.0);
  B.proba_block_into(vars, mat, out.data());
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(out[i], kHandIndpt[i] + kHandDpt[i], 1e-15) << "P_block " << i;

  // The overloads read the block they are given, not the receiver.
  param_block other_receiver = hand_block();
  other_receiver.rho = 0.9;
  other_receiver.tau = dvec({1.0, 0.0, 0.0});
  other_receiver.alpha[0] = dvec({1.0, 0.0, 0.0});
  other_receiver.qui_dpt = ivec({1, 3});
  const param_block empty;
  for (const param_block* receiver : {static_cast<const param_block*>(&other_receiver), &empty}) {
    const param_block& r = *receiver;
    expect_near(r.proba_indpt(vars, mat, B), kHandIndpt, 1e-15, "P_indpt through another block");
    expect_near(r.proba_dpt(vars, mat, B), kHandDpt, 1e-15, "P_dpt through another block");
  }

  // Weight 1: no independence part; weight 0: no dependency part.
  param_block all_dep = B;
  all_dep.rho = 1.0;
  expect_near(all_dep.proba_indpt(vars, mat), std::vector<double>(6, 0.0), 0.0, "P_indpt at rho=1");
  expect_near(all_dep.proba_dpt(vars, mat), {0.1, 0.0, 0.6, 0.0, 0.3, 0.0}, 1e-15, "P_dpt at rho=1");
  param_block no_dep = B;
  no_dep.rho = 0.0;
  expect_near(no_dep.proba_dpt(vars, mat), std::vector<double>(6, 0.0), 0.0, "P_dpt at rho=0");
  expect_near(no_dep.proba_indpt(vars, mat), {0.3, 0.2, 0.12, 0.08, 0.12, 0.18}, 1e-15, "P_indpt at rho=0");
}

TEST(BlockProbabilities, OneVariableBlock) {
  const MatrixXi mat = hand_mat();
  const datafile D(mat, ivec({3, 2, 2}));
  const model M(ivec({1, 0, 1}), 1);  // label 0: column 1 alone
  const VectorXd t = VectorXd::Ones(6);
  testrng::srand(3u);
  const auto before = testrng::draw_count();
  param_block B(0, 0, D, M, t, 1, testrng::g());
  EXPECT_EQ(draws_since(before), 2);
  EXPECT_EQ(B.alpha.size(), 1u);
  EXPECT_EQ(B.rho, 0.0);
  EXPECT_EQ(B.tau.size(), 0);
  EXPECT_EQ(B.delta.size(), 0);
  EXPECT_EQ(B.qui_dpt.size(), 0);

  B.alpha[0] = dvec({0.7, 0.3});
  const VectorXi vars = ivec({1});
  expect_near(B.proba_indpt(vars, mat), {0.7, 0.3, 0.7, 0.3, 0.7, 0.3}, 0.0, "one-variable P_indpt");
  expect_near(B.proba_dpt(vars, mat), std::vector<double>(6, 0.0), 0.0, "one-variable P_dpt");
  std::vector<double> out(6, -1.0);
  B.proba_block_into(vars, mat, out.data());
  for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], i % 2 == 0 ? 0.7 : 0.3);
}

// Blocks of one variable go through the profiles several at a time, in the
// E-step's product and in the M-step's counts; both must give, to the bit,
// what one block after the other gives (the same products and sums, each in
// the same order), with missing answers and for any number of blocks.
TEST(BlockProbabilities, OneVariableBlocksTogetherEqualOneByOne) {
  const int d = 19, n = 60;
  VectorXi mods(d);
  MatrixXi raw(n, d);
  unsigned state = 7u;
  auto next = [&state] { return state = state * 1103515245u + 12345u, (state >> 16) & 0x7fff; };
  for (int j = 0; j < d; ++j) mods[j] = 2 + j % 4;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < d; ++j) raw(i, j) = i < mods[j] ? i + 1 : (next() % 7 == 0 ? 0 : 1 + next() % mods[j]);
  const datafile D(raw, mods);
  ASSERT_TRUE(D.has_missing());
  const MatrixXi& mat = D.mat_datafile;
  const Eigen::Index P = mat.rows();
  VectorXi labels(d);
  for (int j = 0; j < d; ++j) labels[j] = j;
  const model M(labels, 1);
  testrng::srand(5u);
  const VectorXd ones = VectorXd::Ones(P);
  std::vector<param_block> blocks;
  for (int j = 0; j < d; ++j) {
    blocks.emplace_back(0, j, D, M, ones, 1, testrng::g());
    blocks.back().rho = j % 3 == 0 ? 0.0 : 0.01 * j;  // (1 - rho) is part of the factor
  }
  VectorXd te(P);
  for (Eigen::Index i = 0; i < P; ++i) te[i] = 0.1 + (next() % 1000) / 997.0;

  for (int nb : {1, 3, 7, 8, 9, 16, 19}) {
    std::vector<const param_block*> ptrs;
    std::vector<int> cols;
    for (int s = 0; s < nb; ++s) {
      ptrs.push_back(&blocks[(s * 5) % d]);  // not in column order
      cols.push_back((s * 5) % d);
    }
    // One by one with a column of block probabilities, one by one without
    // (only the product), and together.
    std::vector<double> one(P), bare(P), together(P), col(P);
    for (Eigen::Index i = 0; i < P; ++i) one[i] = bare[i] = together[i] = 0.5 + (next() % 100) / 199.0;
    for (int s = 0; s < nb; ++s) {
      ptrs[s]->probabilities_times(mat, col.data(), one.data());
      ptrs[s]->probabilities_times(mat, nullptr, bare.data());
    }
    param_block::times_alone(ptrs.data(), cols.data(), ptrs.size(), mat, together.data());
    for (Eigen::Index i = 0; i < P; ++i) {
      ASSERT_EQ(one[i], bare[i]) << nb << " blocks, profile " << i;
      ASSERT_EQ(one[i], together[i]) << nb << " blocks, profile " << i;
    }

    // The M-step: the blocks re-estimated together, then one by one from
    // the same parameters.
    std::vector<param_block> a, b;
    for (int s = 0; s < nb; ++s) a.push_back(*ptrs[s]), b.push_back(*ptrs[s]);
    std::vector<param_block*> pa;
    for (auto& x : a) pa.push_back(&x);
    param_block::Mstep_alone(pa.data(), cols.data(), pa.size(), mat, te.data());
    for (int s = 0; s < nb; ++s) {
      param_block* pb = &b[s];
      param_block::Mstep_alone(&pb, &cols[s], 1, mat, te.data());
      ASSERT_EQ(a[s].alpha[0], b[s].alpha[0]) << nb << " blocks, block " << s;
    }
  }
}

TEST(BlockProbabilities, NotANumberAnywhereIsReported) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(hand_block().isNaN(), 0);
  param_block a = hand_block();
  a.alpha[1][1] = nan;
  param_block r = hand_block();
  r.rho = nan;
  param_block t = hand_block();
  t.tau[2] = nan;
  param_block d = hand_block();
  d.delta(1, 1) = -7;  // delta is not scanned
  EXPECT_EQ(a.isNaN(), 1);
  EXPECT_EQ(r.isNaN(), 1);
  EXPECT_EQ(t.isNaN(), 1);
  EXPECT_EQ(d.isNaN(), 0);
}

// ---------------------------------------------------------------------------
// The random probability vector.

TEST(RandomProbabilities, DrawsInOrderAndNormalises) {
  for (int n : {1, 2, 5, 13}) {
    testrng::srand(1000u + n);
    const VectorXd want = drawn_probabilities(n);
    testrng::srand(1000u + n);
    const auto before = testrng::draw_count();
    const VectorXd got = param_block::uniform(n, testrng::g());
    EXPECT_EQ(draws_since(before), n);
    ASSERT_EQ(got.size(), n);
    for (int i = 0; i < n; ++i) EXPECT_DOUBLE_EQ(got[i], want[i]) << "n=" << n << " entry " << i;
    EXPECT_NEAR(sum(got), 1.0, 1e-12);
  }
  const auto before = testrng::draw_count();
  EXPECT_EQ(param_block::uniform(0, testrng::g()).size(), 0);
  EXPECT_EQ(draws_since(before), 0);
}

// When every draw is 0 the vector is uniform, not 0/0, and the draws are
// still consumed. A seed whose first draw is 0 gives that case for n = 1.
TEST(RandomProbabilities, ZeroSumGivesTheUniformVector) {
  unsigned seed = 0;
  bool found = false;
  for (unsigned s = 0; s < 5000000u && !found; ++s) {
    testrng::srand(s);
    if (testrng::rand() == 0) {
      seed = s;
      found = true;
    }
  }
  ASSERT_TRUE(found) << "no seed with a first draw of 0";
  testrng::srand(seed);
  const auto before = testrng::draw_count();
  const VectorXd v = param_block::uniform(1, testrng::g());
  EXPECT_EQ(draws_since(before), 1);
  ASSERT_EQ(v.size(), 1);
  EXPECT_EQ(v[0], 1.0) << "seed " << seed;

  // The next call carries on from the following draw.
  testrng::srand(seed);
  testrng::rand();
  const int next = testrng::rand();
  testrng::srand(seed);
  param_block::uniform(1, testrng::g());
  EXPECT_EQ(testrng::rand(), next);
}

// ---------------------------------------------------------------------------
// Block M-step on the hand-made block, with counts e and weights t:
//   e = (1, 2, 1, 3, 2, 1), t = (1, 0.5, 1, 0.5, 0.25, 1), t*e = (1, 1, 1, 1.5, 0.5, 1), sum 6
//   pi = P_indpt + P_dpt = (0.25, 0.15, 0.24, 0.06, 0.165, 0.135)
//   z = P_dpt / pi = (0.1, 0, 0.625, 0, 5/11, 0)
//   (1 - z) t e = (0.9, 1, 0.375, 1.5, 3/11, 1)
//   alpha0 (codes of column 0): (0.9 + 1, 0.375 + 1, 1.5 + 3/11) / S, S = 4.775 + 3/11
//   alpha1 (codes of column 2): (1 + 0.375 + 1.5, 0.9 + 3/11 + 1) / S
//   tau: (0.1, 0.625, 2.5/11) / (0.725 + 2.5/11), rho = (0.725 + 2.5/11) / 6
VectorXd hand_counts() { return dvec({1, 2, 1, 3, 2, 1}); }
VectorXd hand_weights() { return dvec({1, 0.5, 1, 0.5, 0.25, 1}); }
VectorXd hand_pi() {
  VectorXd p(6);
  for (int i = 0; i < 6; ++i) p[i] = kHandIndpt[i] + kHandDpt[i];
  return p;
}

TEST(BlockMstep, HandMadeBlock) {
  param_block B = hand_block();
  const MatrixXi delta_before = B.delta;
  const VectorXi list_before = B.qui_dpt;
  B.Mstep(hand_vars(), hand_mat(), hand_pi(), hand_weights(), hand_counts());
  const double S = 4.775 + 3.0 / 11, Sd = 0.725 + 2.5 / 11;
  expect_near(B.alpha[0], {1.9 / S, 1.375 / S, (1.5 + 3.0 / 11) / S}, 1e-14, "alpha0");
  expect_near(B.alpha[1], {2.875 / S, (1.9 + 3.0 / 11) / S}, 1e-14, "alpha1");
  expect_near(B.tau, {0.1 / Sd, 0.625 / Sd, (2.5 / 11) / Sd}, 1e-14, "tau");
  EXPECT_NEAR(B.rho, Sd / 6.0, 1e-14);
  EXPECT_TRUE(support::same(B.delta, delta_before));
  EXPECT_TRUE(support::same(B.qui_dpt, list_before));
}

// A profile whose block probability is 0 counts wholly towards
// independence, even when it lies on a path with tau > 0.
TEST(BlockMstep, ProfileOfProbabilityZeroCountsToIndependence) {
  param_block B = hand_block();
  VectorXd pi = hand_pi();
  pi[0] = 0.0;
  B.Mstep(hand_vars(), hand_mat(), pi, hand_weights(), hand_counts());
  EXPECT_EQ(B.isNaN(), 0);
  const double S = 4.875 + 3.0 / 11, Sd = 0.625 + 2.5 / 11;
  expect_near(B.alpha[0], {2.0 / S, 1.375 / S, (1.5 + 3.0 / 11) / S}, 1e-14, "alpha0");
  expect_near(B.alpha[1], {2.875 / S, (2.0 + 3.0 / 11) / S}, 1e-14, "alpha1");
  expect_near(B.tau, {0.0, 0.625 / Sd, (2.5 / 11) / Sd}, 1e-14, "tau");
  EXPECT_EQ(B.tau[0], 0.0);
  EXPECT_NEAR(B.rho, Sd / 6.0, 1e-14);
}

TEST(BlockMstep, OneVariableBlockIsTheWeightedFrequency) {
  // Column 1 has codes 1,2,1,2,1,2; a third modality that no profile carries.
  param_block B;
  B.alpha = {dvec({0.2, 0.3, 0.5})};
  B.rho = 0.0;
  B.Mstep(ivec({1}), hand_mat(), VectorXd::Constant(6, 0.5), hand_weights(), hand_counts());
  // t*e on codes 1: 1 + 1 + 0.5; on codes 2: 1 + 1.5 + 1; total 6.
  expect_near(B.alpha[0], {2.5 / 6, 3.5 / 6, 0.0}, 1e-15, "alpha0");
  EXPECT_EQ(B.alpha[0][2], 0.0);
  EXPECT_EQ(B.rho, 0.0);
  EXPECT_EQ(B.tau.size(), 0);
}

// Without dependency weight tau stays the zero vector and rho 0, and they
// stay so at the next step; a not-a-number left in alpha of a block of
// several variables is overwritten.
TEST(BlockMstep, NoDependencyWeightAndStaleAlpha) {
  param_block B = hand_block();
  B.rho = 0.0;
  B.alpha[1][0] = std::numeric_limits<double>::quiet_NaN();
  VectorXd pi(6);
  for (int i = 0; i < 6; ++i) pi[i] = kHandIndpt[i] / 0.75;
  for (int step = 0; step < 2; ++step) {
    B.Mstep(hand_vars(), hand_mat(), pi, hand_weights(), hand_counts());
    expect_near(B.tau, {0.0, 0.0, 0.0}, 0.0, "tau, step " + std::to_string(step));
    EXPECT_EQ(B.rho, 0.0);
    // Every profile's whole weight t*e = (1, 1, 1, 1.5, 0.5, 1) goes to alpha:
    // codes of column 0 get 1+1, 1+1, 1.5+0.5; codes of column 2 get 1+1+1.5, 1+0.5+1.
    expect_near(B.alpha[0], {2.0 / 6, 2.0 / 6, 2.0 / 6}, 1e-15, "alpha0, step " + std::to_string(step));
    expect_near(B.alpha[1], {3.5 / 6, 2.5 / 6}, 1e-15, "alpha1, step " + std::to_string(step));
  }

  // An empty list of paths: the same.
  param_block E = hand_block();
  E.qui_dpt.resize(0);
  E.Mstep(hand_vars(), hand_mat(), hand_pi(), hand_weights(), hand_counts());
  expect_near(E.tau, {0.0, 0.0, 0.0}, 0.0, "tau with no paths");
  EXPECT_EQ(E.rho, 0.0);
}

// A block probability that is not a number, off the paths (profile 1 among
// the first four, profile 5 after them): its share is not one either, so
// every alpha becomes not a number, while tau and rho, which take the
// profiles on the paths only, are those of the step without it.
TEST(BlockMstep, ProbabilityNotANumberOffThePaths) {
  param_block plain = hand_block();
  plain.Mstep(hand_vars(), hand_mat(), hand_pi(), hand_weights(), hand_counts());
  for (int off : {1, 5}) {
    param_block B = hand_block();
    VectorXd pi = hand_pi();
    pi[off] = std::numeric_limits<double>::quiet_NaN();
    B.Mstep(hand_vars(), hand_mat(), pi, hand_weights(), hand_counts());
    for (const VectorXd& a : B.alpha)
      for (Eigen::Index h = 0; h < a.size(); ++h) EXPECT_TRUE(std::isnan(a[h])) << "profile " << off;
    ASSERT_EQ(B.tau.size(), plain.tau.size());
    for (Eigen::Index h = 0; h < B.tau.size(); ++h) EXPECT_EQ(B.tau[h], plain.tau[h]) << "profile " << off;
    EXPECT_EQ(B.rho, plain.rho) << "profile " << off;
  }
}

// A class of vanishing weight (subnormal t): the sums to normalise are
// subnormal and their reciprocals overflow; the estimates must still be the
// same frequencies as with ordinary weights, not inf * 0.
TEST(BlockMstep, SubnormalClassWeightGivesTheSameFrequencies) {
  const double tiny = 1e-310;
  const VectorXd t_small = hand_weights() * tiny;
  param_block normal = hand_block(), small = hand_block();
  normal.Mstep(hand_vars(), hand_mat(), hand_pi(), hand_weights(), hand_counts());
  small.Mstep(hand_vars(), hand_mat(), hand_pi(), t_small, hand_counts());
  EXPECT_EQ(small.isNaN(), 0);
  for (int j = 0; j < 2; ++j)
    for (Eigen::Index h = 0; h < normal.alpha[j].size(); ++h)
      EXPECT_NEAR(small.alpha[j][h], normal.alpha[j][h], 1e-9) << "alpha " << j << " " << h;
  for (Eigen::Index h = 0; h < normal.tau.size(); ++h) EXPECT_NEAR(small.tau[h], normal.tau[h], 1e-9) << "tau " << h;
  EXPECT_NEAR(small.rho, normal.rho, 1e-9);

  param_block one, one_small;
  one.alpha = {dvec({0.2, 0.3, 0.5})};
  one_small.alpha = one.alpha;
  one.Mstep(ivec({1}), hand_mat(), VectorXd::Constant(6, 0.5), hand_weights(), hand_counts());
  one_small.Mstep(ivec({1}), hand_mat(), VectorXd::Constant(6, 0.5), t_small, hand_counts());
  EXPECT_EQ(one_small.isNaN(), 0);
  for (Eigen::Index h = 0; h < 3; ++h) EXPECT_NEAR(one_small.alpha[0][h], one.alpha[0][h], 1e-9);

  // The share update of the correspondence search normalises the same way.
  VectorXd w(6);
  for (int i = 0; i < 6; ++i) w[i] = 1.0 - kHandDpt[i] / (kHandIndpt[i] + kHandDpt[i]);
  const param_block shared = param_block().actu_param(hand_vars(), hand_mat(), w, t_small, hand_counts(), hand_block());
  EXPECT_EQ(shared.isNaN(), 0);
  for (int j = 0; j < 2; ++j) expect_near(shared.alpha[j], to_vec(normal.alpha[j]), 1e-9, "shared alpha");
  expect_near(shared.tau, to_vec(normal.tau), 1e-9, "shared tau");
  EXPECT_NEAR(shared.rho, normal.rho, 1e-9);
}

TEST(BlockMstep, ShareUpdateWithTheSplitOfTheMstepGivesTheMstep) {
  const param_block B = hand_block();
  VectorXd w(6);
  for (int i = 0; i < 6; ++i) w[i] = 1.0 - kHandDpt[i] / (kHandIndpt[i] + kHandDpt[i]);
  param_block stepped = B;
  stepped.Mstep(hand_vars(), hand_mat(), hand_pi(), hand_weights(), hand_counts());
  param_block receiver;  // not read
  const param_block updated = receiver.actu_param(hand_vars(), hand_mat(), w, hand_weights(), hand_counts(), B);
  for (int j = 0; j < 2; ++j) expect_near(updated.alpha[j], to_vec(stepped.alpha[j]), 1e-14, "alpha");
  expect_near(updated.tau, to_vec(stepped.tau), 1e-14, "tau");
  EXPECT_NEAR(updated.rho, stepped.rho, 1e-14);
  EXPECT_TRUE(support::same(updated.delta, B.delta));
  EXPECT_TRUE(support::same(updated.qui_dpt, B.qui_dpt));
  // The block passed in is a copy: the original is as it was.
  expect_near(B.tau, {0.1, 0.6, 0.3}, 0.0, "original tau");
  EXPECT_EQ(B.rho, 0.25);
}

// ---------------------------------------------------------------------------
// Blocks generated from reproducible random data.

// A data set whose columns are the block's variables, with modality counts
// m, and a structure of one class whose single block holds every column.
struct BlockCase {
  datafile data;
  model mod;
  VectorXi vars;
  VectorXi m;
  BlockCase(const VectorXi& mods, int n, unsigned seed)
      : data(support::random_codes(n, mods, seed), mods),
        mod(VectorXi(VectorXi::Zero(mods.size())), 1),
        vars(mod.var_block[0][0]),
        m(mods) {}
  // Weights in (0, 1], reproducible.
  VectorXd random_weights(unsigned seed) const {
    testrng::srand(seed);
    VectorXd t(data.nbprofil);
    for (Eigen::Index i = 0; i < t.size(); ++i) t[i] = (1 + testrng::rand() % 1000) / 1000.0;
    return t;
  }
};

TEST(BlockMstep, InvariantsOnGeneratedBlocks) {
  const std::vector<VectorXi> configs = {ivec({2, 2}), ivec({3, 2, 2}), ivec({4, 3}), ivec({6, 3}), ivec({2, 3, 4})};
  unsigned seed = 40;
  for (const VectorXi& m : configs) {
    for (int rep = 0; rep < 3; ++rep, ++seed) {
      SCOPED_TRACE("m = " + str(m) + " seed " + std::to_string(seed));
      const BlockCase bc(m, 60, seed);
      const VectorXd t = bc.random_weights(seed + 1000);
      const VectorXd& e = bc.data.eff_datafile;
      const MatrixXi& mat = bc.data.mat_datafile;
      testrng::srand(seed);
      const param_block B(0, 0, bc.data, bc.mod, VectorXd::Ones(bc.data.nbprofil), 1, testrng::g());
      const VectorXd pdpt = B.proba_dpt(bc.vars, mat);
      const VectorXd pi = B.proba_indpt(bc.vars, mat) + pdpt;
      double total = 0.0, indep = 0.0;
      VectorXd w(pi.size());
      for (Eigen::Index i = 0; i < pi.size(); ++i) {
        const double z = pdpt[i] / pi[i];
        w[i] = 1.0 - z;
        total += t[i] * e[i];
        indep += (1.0 - z) * t[i] * e[i];
      }
      param_block S = B;
      S.Mstep(bc.vars, mat, pi, t, e);
      ASSERT_EQ(S.isNaN(), 0);
      for (Eigen::Index j = 0; j < m.size(); ++j) {
        ASSERT_EQ(S.alpha[j].size(), m[j]);
        EXPECT_NEAR(sum(S.alpha[j]), 1.0, 1e-12) << "alpha " << j;
        EXPECT_GE(S.alpha[j].minCoeff(), 0.0);
      }
      ASSERT_EQ(S.tau.size(), m[0]);
      EXPECT_NEAR(sum(S.tau), 1.0, 1e-12);
      EXPECT_NEAR(S.rho + indep / total, 1.0, 1e-12);
      EXPECT_TRUE(support::same(S.delta, B.delta));
      EXPECT_TRUE(support::same(S.qui_dpt, B.qui_dpt));

      const param_block U = param_block().actu_param(bc.vars, mat, w, t, e, B);
      for (Eigen::Index j = 0; j < m.size(); ++j) expect_near(U.alpha[j], to_vec(S.alpha[j]), 1e-12, "alpha");
      expect_near(U.tau, to_vec(S.tau), 1e-12, "tau");
      EXPECT_NEAR(U.rho, S.rho, 1e-12);
    }
  }
}

// ---------------------------------------------------------------------------
// Candidate maps between two variables.

TEST(CandidateMaps, HandWrittenTables) {
  // Rows in increasing base-n value, least significant digit in column 0.
  EXPECT_TRUE(support::same(param_block::Genere_possible_gam(2, 2), rows_of({{1, 0}, {0, 1}})))
      << param_block::Genere_possible_gam(2, 2);
  EXPECT_TRUE(param_block::Genere_possible_gam(3, 2) ==
              rows_of({{1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {0, 0, 1}, {1, 0, 1}, {0, 1, 1}}))
      << param_block::Genere_possible_gam(3, 2);
  EXPECT_TRUE(param_block::Genere_possible_gam(3, 3) ==
              rows_of({{2, 1, 0}, {1, 2, 0}, {2, 0, 1}, {0, 2, 1}, {1, 0, 2}, {0, 1, 2}}))
      << param_block::Genere_possible_gam(3, 3);
  EXPECT_TRUE(support::same(param_block::Genere_possible_gam(1, 1), rows_of({{0}})));
  EXPECT_TRUE(support::same(param_block::Genere_possible_gam(3, 1), rows_of({{0, 0, 0}})));
}

TEST(CandidateMaps, EveryOntoMapOnceInIncreasingOrder) {
  for (int a = 1; a <= 5; ++a) {
    for (int n = 1; n <= 5; ++n) {
      SCOPED_TRACE("a=" + std::to_string(a) + " n=" + std::to_string(n));
      const MatrixXi P = param_block::Genere_possible_gam(a, n);
      ASSERT_EQ(P.rows(), support::onto_count(a, n));
      if (P.rows() > 0) {
        ASSERT_EQ(P.cols(), a);
      }
      long long previous = -1;
      for (Eigen::Index l = 0; l < P.rows(); ++l) {
        std::set<int> values;
        long long code = 0, place = 1;
        for (int r = 0; r < a; ++r) {
          ASSERT_GE(P(l, r), 0);
          ASSERT_LT(P(l, r), n);
          values.insert(P(l, r));
          code += P(l, r) * place;
          place *= n;
        }
        EXPECT_EQ(static_cast<int>(values.size()), n) << "row " << l << " is not onto";
        EXPECT_GT(code, previous) << "row " << l;
        previous = code;
      }
    }
  }
  // The counts the generation relies on.
  EXPECT_EQ(param_block::Genere_possible_gam(2, 3).rows(), 0);
  EXPECT_EQ(param_block::Genere_possible_gam(4, 1).rows(), 1);
  EXPECT_EQ(param_block::Genere_possible_gam(4, 4).rows(), 24);
  EXPECT_EQ(param_block::Genere_possible_gam(4, 3).rows(), 36);
}

// ---------------------------------------------------------------------------
// The score of one candidate map, written out as it is defined.
double reference_pair_score(const MatrixXi& X, const VectorXd& w, const MatrixXi& G) {
  const int a = static_cast<int>(G.cols());
  const Eigen::Index n = X.rows();
  VectorXd T = drawn_probabilities(a);
  MatrixXd A = MatrixXd::Zero(2, a);
  A.row(0) = drawn_probabilities(a).transpose();
  const int ap = 1 + G.row(1).maxCoeff();
  const VectorXd r1 = drawn_probabilities(ap);
  for (int h = 0; h < ap; ++h) A(1, h) = r1[h];
  double rp = testrng::rand() / 32767.0;
  VectorXd Pind(n), Ptot(n), Z(n);
  auto probabilities = [&]() {
    for (Eigen::Index i = 0; i < n; ++i) {
      const int y = X(i, 0) - 1, y2 = X(i, 1) - 1;
      Pind[i] = (1 - rp) * A(0, y) * A(1, y2);
      Ptot[i] = y2 == G(1, y) ? Pind[i] + rp * T[y] : Pind[i];
    }
  };
  probabilities();
  for (int it = 0; it < 2; ++it) {
    for (Eigen::Index i = 0; i < n; ++i) Z[i] = Pind[i] / Ptot[i];
    A.setZero();
    for (int row = 0; row < 2; ++row) {
      for (Eigen::Index i = 0; i < n; ++i) A(row, X(i, row) - 1) += w[i] * Z[i];
      const double inv = 1.0 / A.row(row).sum();
      A.row(row) *= inv;
    }
    T.setZero();
    for (Eigen::Index i = 0; i < n; ++i) T[X(i, 0) - 1] += (1 - Z[i]) * w[i];
    T *= 1.0 / sum(T);
    double num = 0, den = 0;
    for (Eigen::Index i = 0; i < n; ++i) {
      num += w[i] - w[i] * Z[i];
      den += w[i];
    }
    rp = num / den;
    probabilities();
  }
  double s = 0;
  for (Eigen::Index i = 0; i < n; ++i) s += w[i] * std::log(Ptot[i]);
  return s;
}

MatrixXi pair_of(const MatrixXi& mat, int c0, int c1) {
  MatrixXi X(mat.rows(), 2);
  X.col(0) = mat.col(c0);
  X.col(1) = mat.col(c1);
  return X;
}

MatrixXi candidate(const MatrixXi& P, Eigen::Index l) {
  MatrixXi G(2, P.cols());
  for (Eigen::Index r = 0; r < P.cols(); ++r) G(0, r) = static_cast<int>(r);
  G.row(1) = P.row(l);
  return G;
}

TEST(PairScore, MatchesTheDefinitionForEveryCandidate) {
  for (const VectorXi& m : {ivec({3, 2}), ivec({2, 2}), ivec({4, 3}), ivec({3, 3})}) {
    const BlockCase bc(m, 50, 77u + m[0] * 10 + m[1]);
    const VectorXd w = bc.data.Get_eff_datafile(bc.random_weights(5u));
    const MatrixXi X = pair_of(bc.data.mat_datafile, 0, 1);
    const MatrixXi P = param_block::Genere_possible_gam(m[0], m[1]);
    for (Eigen::Index l = 0; l < P.rows(); ++l) {
      const MatrixXi G = candidate(P, l);
      testrng::srand(900u + static_cast<unsigned>(l));
      const double want = reference_pair_score(X, w, G);
      testrng::srand(900u + static_cast<unsigned>(l));
      const auto before = testrng::draw_count();
      const double got = param_block::Proba_bloc_gamma(X, w, G, testrng::g());
      EXPECT_EQ(draws_since(before), 2 * m[0] + m[1] + 1);
      ASSERT_TRUE(std::isfinite(want));
      EXPECT_NEAR(got, want, 1e-10 * std::fabs(want)) << "m = " << str(m) << " candidate " << l;
    }
  }
}

// 2a + a' + 1 draws, a' = 1 + the largest entry of row 1 (whatever the data).
TEST(PairScore, DrawsDependOnTheLargestTarget) {
  const MatrixXi X = rows_of({{1, 1}, {2, 1}, {3, 1}, {1, 2}});
  const VectorXd w = dvec({1, 2, 3, 4});
  struct Case {
    MatrixXi G;
    int draws;
  };
  const std::vector<Case> cases = {
      {rows_of({{0, 1, 2}, {0, 0, 0}}), 8},
      {rows_of({{0, 1, 2}, {0, 0, 1}}), 9},
      {rows_of({{0, 1, 2}, {1, 0, 1}}), 9},
      {rows_of({{0, 1, 2}, {2, 1, 0}}), 10},
  };
  for (const Case& c : cases) {
    testrng::srand(8u);
    const auto before = testrng::draw_count();
    param_block::Proba_bloc_gamma(X, w, c.G, testrng::g());
    EXPECT_EQ(draws_since(before), c.draws) << c.G;
  }
}

// A pair of codes outside the a x a cells of a map of a columns is refused,
// not read outside them.
TEST(PairScore, CodesOutsideTheMapAreRefused) {
  const VectorXd w = dvec({1, 2, 3});
  const MatrixXi G = rows_of({{0, 1}, {0, 1}});
  for (const MatrixXi& X :
       {rows_of({{1, 1}, {2, 3}, {1, 2}}), rows_of({{1, 1}, {3, 1}, {1, 2}}), rows_of({{1, 1}, {0, 1}, {1, 2}})}) {
    testrng::srand(3u);
    EXPECT_THROW(param_block::Proba_bloc_gamma(X, w, G, testrng::g()), std::invalid_argument) << X;
  }
}

// ---------------------------------------------------------------------------
// Generation of the correspondence.

// Cumulated selection probabilities of the scores: exp(s - max),
// multiplied by 1/(their sum), then running sums.
VectorXd running_probabilities(VectorXd s) {
  const double smax = s.maxCoeff();
  for (Eigen::Index l = 0; l < s.size(); ++l) s[l] = std::exp(s[l] - smax);
  const double inv = 1.0 / sum(s);
  for (Eigen::Index l = 0; l < s.size(); ++l) s[l] *= inv;
  for (Eigen::Index l = 1; l < s.size(); ++l) s[l] += s[l - 1];
  return s;
}

Eigen::Index chosen(const VectorXd& c, double u) {
  Eigen::Index k = 0;
  for (Eigen::Index l = 0; l < c.size(); ++l)
    if (u > c[l]) ++k;
  return std::min<Eigen::Index>(k, c.size() - 1);
}

// The correspondence as the generation defines it, drawing from the
// generator's current state (after the block's random start).
MatrixXi reference_generation(const datafile& D, const VectorXi& vars, const VectorXd& t) {
  const Eigen::Index d = vars.size();
  VectorXi m(d);
  for (Eigen::Index j = 0; j < d; ++j) m[j] = D.modalite[vars[j]];
  VectorXd w(D.nbprofil);
  for (Eigen::Index i = 0; i < w.size(); ++i) w[i] = D.eff_datafile[i] * t[i];
  MatrixXi delta = MatrixXi::Zero(d, m[0]);
  for (int h = 0; h < m[0]; ++h) delta(0, h) = h;
  for (Eigen::Index j = 0; j + 1 < d; ++j) {
    const Eigen::Index q = j + 1;
    if (m[j] > 4 || m[j] < m[q]) {
      std::vector<int> f(m[j]);
      for (int r = 0; r < m[j]; ++r) f[r] = r < m[q] ? r : testrng::rand() % m[q];
      for (int h = 0; h < m[0]; ++h) delta(q, h) = f[delta(j, h)];
      continue;
    }
    const MatrixXi P = param_block::Genere_possible_gam(m[j], m[q]);
    const MatrixXi X = pair_of(D.mat_datafile, vars[j], vars[q]);
    VectorXd s(P.rows());
    for (Eigen::Index l = 0; l < P.rows(); ++l)
      s[l] = param_block::Proba_bloc_gamma(X, w, candidate(P, l), testrng::g());
    const Eigen::Index lambda = chosen(running_probabilities(s), testrng::rand() / 32767.0);
    for (int h = 0; h < m[0]; ++h) delta(q, h) = P(lambda, delta(j, h));
  }
  return delta;
}

struct GenCase {
  std::string name;
  VectorXi m;
};

void PrintTo(const GenCase& c, std::ostream* os) { *os << c.name; }

std::vector<GenCase> gen_cases() {
  return {
      {"m2_2", ivec({2, 2})},           {"m2_1", ivec({2, 1})},           {"m1_1", ivec({1, 1})},
      {"m3_2", ivec({3, 2})},           {"m3_3", ivec({3, 3})},           {"m4_3", ivec({4, 3})},
      {"m4_4", ivec({4, 4})},           {"m4_2_2", ivec({4, 2, 2})},      {"m3_3_3", ivec({3, 3, 3})},
      {"m2_2_2_2", ivec({2, 2, 2, 2})}, {"m2_3", ivec({2, 3})},           {"m2_3_2", ivec({2, 3, 2})},
      {"m3_4_4", ivec({3, 4, 4})},      {"m1_2", ivec({1, 2})},           {"m6_3", ivec({6, 3})},
      {"m5_5", ivec({5, 5})},           {"m5_7", ivec({5, 7})},           {"m6_5_2", ivec({6, 5, 2})},
      {"m7_3_3", ivec({7, 3, 3})},      {"m8_6_2_2", ivec({8, 6, 2, 2})}, {"m3_7_2", ivec({3, 7, 2})},
  };
}

class GeneratedBlocks : public ::testing::TestWithParam<GenCase> {};

// The random start (alpha per variable, tau, rho, in that order), then the
// draws of the generation and nothing else.
TEST_P(GeneratedBlocks, DrawCountAndOrderOfTheStart) {
  const VectorXi& m = GetParam().m;
  for (unsigned seed : {11u, 12u, 13u}) {
    const BlockCase bc(m, 80, seed);
    const VectorXd t = seed == 13u ? bc.random_weights(seed) : VectorXd::Ones(bc.data.nbprofil);
    testrng::srand(seed + 100);
    const auto before = testrng::draw_count();
    const param_block B(0, 0, bc.data, bc.mod, t, 1, testrng::g());
    EXPECT_EQ(draws_since(before), support::start_draws(m) + support::generation_draws(m)) << "seed " << seed;

    testrng::srand(seed + 100);
    ASSERT_EQ(B.alpha.size(), static_cast<std::size_t>(m.size()));
    for (Eigen::Index j = 0; j < m.size(); ++j)
      expect_near(B.alpha[j], to_vec(drawn_probabilities(m[j])), 1e-15, "alpha");
    expect_near(B.tau, to_vec(drawn_probabilities(m[0])), 1e-15, "tau");
    EXPECT_EQ(B.rho, testrng::rand() / 32767.0);
  }
}

// Shape of the correspondence, whatever the draws: row 0 the identity, row
// j within variable j's modalities, each row a function of the previous
// one (a chain of maps), a scored pair's map onto the later variable, a
// random map keeping the indices both variables have, and the list of
// profiles on the paths matching the correspondence.
TEST_P(GeneratedBlocks, CorrespondenceIsAChainOfMaps) {
  const VectorXi& m = GetParam().m;
  const Eigen::Index d = m.size();
  for (unsigned seed = 20; seed < 26; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const BlockCase bc(m, 80, seed);
    testrng::srand(seed * 7);
    const param_block B(0, 0, bc.data, bc.mod, VectorXd::Ones(bc.data.nbprofil), 1, testrng::g());
    ASSERT_EQ(B.delta.rows(), d);
    ASSERT_EQ(B.delta.cols(), m[0]);
    for (int h = 0; h < m[0]; ++h) EXPECT_EQ(B.delta(0, h), h);
    for (Eigen::Index j = 1; j < d; ++j)
      for (int h = 0; h < m[0]; ++h) {
        ASSERT_GE(B.delta(j, h), 0) << "row " << j;
        ASSERT_LT(B.delta(j, h), m[j]) << "row " << j;
      }
    for (Eigen::Index j = 0; j + 1 < d; ++j) {
      const Eigen::Index q = j + 1;
      std::set<int> from, to;
      for (int h = 0; h < m[0]; ++h) {
        from.insert(B.delta(j, h));
        to.insert(B.delta(q, h));
        for (int g = 0; g < m[0]; ++g)
          if (B.delta(j, h) == B.delta(j, g)) {
            EXPECT_EQ(B.delta(q, h), B.delta(q, g)) << "row " << q << " is no map";
          }
      }
      if (m[j] > 4 || m[j] < m[q]) {
        for (int h = 0; h < m[0]; ++h)
          if (B.delta(j, h) < m[q]) {
            EXPECT_EQ(B.delta(q, h), B.delta(j, h)) << "row " << q;
          }
      } else if (static_cast<int>(from.size()) == m[j]) {
        EXPECT_EQ(static_cast<int>(to.size()), m[q]) << "row " << q << " is not onto";
      }
    }
    EXPECT_EQ(to_std(B.qui_dpt), on_paths(bc.vars, bc.data.mat_datafile, B.delta));
    EXPECT_GE(B.rho, 0.0);
    EXPECT_LE(B.rho, 1.0);
    for (Eigen::Index j = 0; j < d; ++j) EXPECT_NEAR(sum(B.alpha[j]), 1.0, 1e-12);
    EXPECT_NEAR(sum(B.tau), 1.0, 1e-12);
  }
}

// The correspondence follows the draws: scores of every candidate in
// order, one draw to choose, the random maps' draws in increasing index.
TEST_P(GeneratedBlocks, CorrespondenceFollowsTheDraws) {
  const VectorXi& m = GetParam().m;
  for (unsigned seed = 30; seed < 34; ++seed) {
    const BlockCase bc(m, 80, seed);
    const VectorXd t = bc.random_weights(seed + 5);
    testrng::srand(seed);
    const param_block B(0, 0, bc.data, bc.mod, t, 1, testrng::g());
    testrng::srand(seed);
    skip_draws(support::start_draws(m));
    const MatrixXi want = reference_generation(bc.data, bc.vars, t);
    EXPECT_TRUE(support::same(B.delta, want)) << "seed " << seed << "\ngot\n" << B.delta << "\nwant\n" << want;
  }
}

INSTANTIATE_TEST_SUITE_P(CorrespondenceGeneration, GeneratedBlocks, ::testing::ValuesIn(gen_cases()),
                         [](const ::testing::TestParamInfo<GenCase>& i) { return i.param.name; });

MatrixXi repeated(const MatrixXi& rows, int times) {
  MatrixXi X(rows.rows() * times, rows.cols());
  for (int r = 0; r < times; ++r) X.middleRows(r * rows.rows(), rows.rows()) = rows;
  return X;
}

// Data that follows one map exactly, with large counts. Each candidate is
// scored after two EM iterations from its own random start, so the scores
// are noisy, but the map the data follows must be chosen far more often
// than chance (one in L for a single pair).
TEST(CorrespondenceGeneration, DataFollowingOneMapMostlyGetsThatMap) {
  struct Case {
    std::string name;
    MatrixXi rows;
    VectorXi m;
    MatrixXi want;
    int at_least;  // of 60 seeds
  };
  const std::vector<Case> cases = {
      {"exchange", rows_of({{1, 2}, {2, 1}}), ivec({2, 2}), rows_of({{0, 1}, {1, 0}}), 57},
      {"identity", rows_of({{1, 1}, {2, 2}}), ivec({2, 2}), rows_of({{0, 1}, {0, 1}}), 57},
      {"permutation", rows_of({{1, 3}, {2, 1}, {3, 2}}), ivec({3, 3}), rows_of({{0, 1, 2}, {2, 0, 1}}), 45},
      // 14 candidates
      {"merge", rows_of({{1, 2}, {2, 1}, {3, 2}, {4, 1}}), ivec({4, 2}), rows_of({{0, 1, 2, 3}, {1, 0, 1, 0}}), 10},
      // The second map applies to the first one's image: paths (1,3,1), (2,1,2), (3,2,1); 6 x 6 candidates.
      {"chain", rows_of({{1, 3, 1}, {2, 1, 2}, {3, 2, 1}}), ivec({3, 3, 2}), rows_of({{0, 1, 2}, {2, 0, 1}, {0, 1, 0}}),
       10},
  };
  for (const Case& c : cases) {
    const datafile D(repeated(c.rows, 100), c.m);
    const model M(VectorXi(VectorXi::Zero(c.m.size())), 1);
    int hits = 0;
    for (unsigned seed = 1; seed <= 60; ++seed) {
      testrng::srand(seed);
      const param_block B(0, 0, D, M, VectorXd::Ones(D.nbprofil), 1, testrng::g());
      if (support::same(B.delta, c.want)) {
        ++hits;
        EXPECT_EQ(B.qui_dpt.size(), c.rows.rows()) << c.name;
      }
    }
    EXPECT_GE(hits, c.at_least) << c.name;
  }
}

// The pair weights are the counts times the caller's weights: with half
// the data on the exchange and half on the identity, the weights decide.
TEST(CorrespondenceGeneration, CallersWeightsDecide) {
  const datafile D(repeated(rows_of({{1, 2}, {2, 1}, {1, 1}, {2, 2}}), 100), ivec({2, 2}));
  const model M(ivec({0, 0}), 1);
  int exchanges = 0, identities = 0;
  for (unsigned seed = 1; seed <= 60; ++seed) {
    testrng::srand(seed);
    const param_block ex(0, 0, D, M, dvec({1, 1, 0.01, 0.01}), 1, testrng::g());
    if (support::same(ex.delta, rows_of({{0, 1}, {1, 0}}))) ++exchanges;
    testrng::srand(seed);
    const param_block id(0, 0, D, M, dvec({0.01, 0.01, 1, 1}), 1, testrng::g());
    if (support::same(id.delta, rows_of({{0, 1}, {0, 1}}))) ++identities;
  }
  EXPECT_GE(exchanges, 54);
  EXPECT_GE(identities, 54);
}

// Two variables of two modalities: the constructor draws 2 + 2 + 2 + 1 for
// its start and the pair 2 x (2*2 + 2 + 1) + 1 = 15; the generation alone
// draws the 15.
TEST(CorrespondenceGeneration, TwoByTwoPairDrawsFifteen) {
  const BlockCase bc(ivec({2, 2}), 30, 4u);
  const VectorXd t = VectorXd::Ones(bc.data.nbprofil);
  testrng::srand(6u);
  auto before = testrng::draw_count();
  param_block B(0, 0, bc.data, bc.mod, t, 1, testrng::g());
  EXPECT_EQ(draws_since(before), 22);
  before = testrng::draw_count();
  B.Genere_gamma(0, 0, bc.data, bc.mod, t, testrng::g());
  EXPECT_EQ(draws_since(before), 15);
}

// The trailing integer of the constructor is not read.
TEST(CorrespondenceGeneration, TrailingIntegerHasNoEffect) {
  const BlockCase bc(ivec({3, 2, 2}), 40, 9u);
  const VectorXd t = VectorXd::Ones(bc.data.nbprofil);
  testrng::srand(17u);
  const param_block a(0, 0, bc.data, bc.mod, t, 1, testrng::g());
  const auto after_a = testrng::rand();
  testrng::srand(17u);
  const param_block b(0, 0, bc.data, bc.mod, t, -5, testrng::g());
  EXPECT_EQ(testrng::rand(), after_a);
  EXPECT_TRUE(support::same(a.delta, b.delta));
  EXPECT_TRUE(support::same(a.qui_dpt, b.qui_dpt));
  EXPECT_EQ(a.rho, b.rho);
  for (int j = 0; j < 3; ++j) EXPECT_TRUE(support::same(a.alpha[j], b.alpha[j]));
  EXPECT_TRUE(support::same(a.tau, b.tau));
}

// A pair whose earlier variable has at most 4 modalities but fewer than
// the later one has no onto map: it keeps every index (f(r) = r), with no
// scoring draw and no choosing draw.
TEST(CorrespondenceGeneration, FewerModalitiesThanTheNextVariable) {
  struct Case {
    VectorXi m;
    long long draws;             // start, then the scored pairs only
    std::vector<int> kept_rows;  // rows q equal to row q - 1
  };
  const std::vector<Case> cases = {
      {ivec({2, 3}), 2 + 3 + 2 + 1, {1}},
      {ivec({1, 2}), 1 + 2 + 1 + 1, {1}},
      {ivec({4, 5}), 4 + 5 + 4 + 1, {1}},
      // then (3, 2): 6 candidates of 2*3 + 2 + 1 draws, and the choice
      {ivec({2, 3, 2}), 2 + 3 + 2 + 2 + 1 + 6 * 9 + 1, {1}},
      // then (4, 4): 24 candidates of 2*4 + 4 + 1 draws, and the choice
      {ivec({3, 4, 4}), 3 + 4 + 4 + 3 + 1 + 24 * 13 + 1, {1}},
      {ivec({2, 3, 4}), 2 + 3 + 4 + 2 + 1, {1, 2}},
  };
  for (const Case& c : cases) {
    for (unsigned seed = 50; seed < 53; ++seed) {
      SCOPED_TRACE("m = " + str(c.m) + " seed " + std::to_string(seed));
      const BlockCase bc(c.m, 60, seed);
      testrng::srand(seed);
      const auto before = testrng::draw_count();
      const param_block B(0, 0, bc.data, bc.mod, VectorXd::Ones(bc.data.nbprofil), 1, testrng::g());
      EXPECT_EQ(draws_since(before), c.draws);
      ASSERT_EQ(B.delta.rows(), c.m.size());
      ASSERT_EQ(B.delta.cols(), c.m[0]);
      for (int q : c.kept_rows) EXPECT_TRUE(support::same(B.delta.row(q), B.delta.row(q - 1))) << B.delta;
      for (Eigen::Index j = 0; j < c.m.size(); ++j)
        for (int h = 0; h < c.m[0]; ++h) {
          EXPECT_GE(B.delta(j, h), 0);
          EXPECT_LT(B.delta(j, h), c.m[j]);
        }
      EXPECT_EQ(to_std(B.qui_dpt), on_paths(bc.vars, bc.data.mat_datafile, B.delta));
    }
  }
}

// An earlier variable above 4 modalities: indices both variables have map
// to themselves, each surplus one takes rand() % m_{j+1}, in increasing
// order; the next pair maps the image of the previous one.
TEST(CorrespondenceGeneration, RandomMapsOfLargeVariables) {
  {
    const BlockCase bc(ivec({6, 3}), 60, 61u);
    testrng::srand(62u);
    const auto before = testrng::draw_count();
    const param_block B(0, 0, bc.data, bc.mod, VectorXd::Ones(bc.data.nbprofil), 1, testrng::g());
    EXPECT_EQ(draws_since(before), 6 + 3 + 6 + 1 + 3);
    testrng::srand(62u);
    skip_draws(16);
    const int f3 = testrng::rand() % 3, f4 = testrng::rand() % 3, f5 = testrng::rand() % 3;
    EXPECT_TRUE(support::same(B.delta, rows_of({{0, 1, 2, 3, 4, 5}, {0, 1, 2, f3, f4, f5}}))) << B.delta;
  }
  {
    const BlockCase bc(ivec({6, 5, 2}), 60, 63u);
    testrng::srand(64u);
    const auto before = testrng::draw_count();
    const param_block B(0, 0, bc.data, bc.mod, VectorXd::Ones(bc.data.nbprofil), 1, testrng::g());
    EXPECT_EQ(draws_since(before), 6 + 5 + 2 + 6 + 1 + 1 + 3);
    testrng::srand(64u);
    skip_draws(20);
    const int f05 = testrng::rand() % 5;
    const int g[5] = {0, 1, testrng::rand() % 2, testrng::rand() % 2, testrng::rand() % 2};
    const std::vector<int> row1 = {0, 1, 2, 3, 4, f05};
    MatrixXi want(3, 6);
    for (int h = 0; h < 6; ++h) {
      want(0, h) = h;
      want(1, h) = row1[h];
      want(2, h) = g[row1[h]];
    }
    EXPECT_TRUE(support::same(B.delta, want)) << B.delta << "\nwant\n" << want;
  }
  for (const VectorXi& m : {ivec({5, 5}), ivec({5, 7}), ivec({9, 9, 12})}) {
    const BlockCase bc(m, 60, 65u);
    testrng::srand(66u);
    const auto before = testrng::draw_count();
    const param_block B(0, 0, bc.data, bc.mod, VectorXd::Ones(bc.data.nbprofil), 1, testrng::g());
    EXPECT_EQ(draws_since(before), support::start_draws(m)) << str(m);
    for (Eigen::Index j = 0; j < m.size(); ++j)
      for (int h = 0; h < m[0]; ++h) EXPECT_EQ(B.delta(j, h), h) << str(m);
  }
}

// A later variable with one modality: the only map sends everything to 0.
TEST(CorrespondenceGeneration, LaterVariableWithOneModality) {
  const BlockCase bc(ivec({2, 1}), 20, 70u);
  testrng::srand(71u);
  const auto before = testrng::draw_count();
  const param_block B(0, 0, bc.data, bc.mod, VectorXd::Ones(bc.data.nbprofil), 1, testrng::g());
  EXPECT_EQ(draws_since(before), (2 + 1 + 2 + 1) + (2 * 2 + 1 + 1) + 1);
  EXPECT_TRUE(support::same(B.delta, rows_of({{0, 1}, {0, 0}}))) << B.delta;
}

// The choosing draw u = 1 (rand() = 32767) lies above the last running sum
// when that sum rounds below 1: the choice is then the last candidate,
// never one past it. The seed is searched for such a case.
TEST(CorrespondenceGeneration, ChoiceNeverPassesTheLastCandidate) {
  struct Case {
    VectorXi m;
    unsigned data_seed;
  };
  const std::vector<Case> cases = {{ivec({3, 3}), 81u}, {ivec({4, 3}), 82u}, {ivec({4, 4}), 83u}};
  for (const Case& c : cases) {
    SCOPED_TRACE("m = " + str(c.m));
    const BlockCase bc(c.m, 60, c.data_seed);
    const VectorXd t = VectorXd::Ones(bc.data.nbprofil);
    const long long start = support::start_draws(c.m);
    const MatrixXi P = param_block::Genere_possible_gam(c.m[0], c.m[1]);
    const long long choice_at = start + P.rows() * (2 * c.m[0] + c.m[1] + 1);
    const MatrixXi X = pair_of(bc.data.mat_datafile, 0, 1);
    unsigned seed = 0;
    bool found = false;
    for (unsigned s = 1; s < 3000000u && !found; ++s) {
      testrng::srand(s);
      skip_draws(choice_at);
      if (testrng::rand() != 32767) continue;
      testrng::srand(s);
      skip_draws(start);
      VectorXd scores(P.rows());
      for (Eigen::Index l = 0; l < P.rows(); ++l)
        scores[l] = param_block::Proba_bloc_gamma(X, bc.data.eff_datafile, candidate(P, l), testrng::g());
      const VectorXd cum = running_probabilities(scores);
      if (cum[cum.size() - 1] < 1.0) {
        seed = s;
        found = true;
      }
    }
    ASSERT_TRUE(found) << "no seed with u = 1 above the last running sum";
    testrng::srand(seed);
    const param_block B(0, 0, bc.data, bc.mod, t, 1, testrng::g());
    MatrixXi want(2, c.m[0]);
    for (int h = 0; h < c.m[0]; ++h) {
      want(0, h) = h;
      want(1, h) = P(P.rows() - 1, h);
    }
    EXPECT_TRUE(support::same(B.delta, want)) << "seed " << seed << "\n" << B.delta << "\nwant\n" << want;
  }
}

// The comparison with the running sums is strict: the draw u = 0 takes
// candidate 0 even when its probability is exactly 0 (here the exchange,
// on data that follow the identity with counts so large that its weight
// underflows), where a comparison u >= c_l would pass over it.
TEST(CorrespondenceGeneration, DrawZeroTakesTheFirstCandidate) {
  const datafile D(repeated(rows_of({{1, 1}, {2, 2}}), 10000), ivec({2, 2}));
  const model M(ivec({0, 0}), 1);
  ASSERT_EQ(D.nbprofil, 2);
  const MatrixXi P = param_block::Genere_possible_gam(2, 2);
  const long long start = 7, choice_at = start + 2 * 7;
  unsigned seed = 0;
  bool found = false;
  for (unsigned s = 1; s < 3000000u && !found; ++s) {
    testrng::srand(s);
    skip_draws(choice_at);
    if (testrng::rand() != 0) continue;
    testrng::srand(s);
    skip_draws(start);
    VectorXd scores(2);
    for (Eigen::Index l = 0; l < 2; ++l)
      scores[l] = param_block::Proba_bloc_gamma(D.mat_datafile, D.eff_datafile, candidate(P, l), testrng::g());
    if (running_probabilities(scores)[0] == 0.0) {
      seed = s;
      found = true;
    }
  }
  ASSERT_TRUE(found) << "no seed with u = 0 and an exchange of probability 0";
  testrng::srand(seed);
  const param_block B(0, 0, D, M, VectorXd::Ones(D.nbprofil), 1, testrng::g());
  EXPECT_TRUE(support::same(B.delta, rows_of({{0, 1}, {1, 0}}))) << "seed " << seed << "\n" << B.delta;
}

// ---------------------------------------------------------------------------
// The constructor around a given correspondence.

TEST(GivenCorrespondence, StartDrawsThenTheGivenMatrix) {
  const MatrixXi mat = hand_mat();
  const datafile D(mat, ivec({3, 2, 2}));
  // Class 1, label 2 holds columns 0 and 2.
  const model M(rows_of({{0, 0, 0}, {2, 0, 2}}), 2);
  ASSERT_EQ(to_std(M.var_block[1][2]), (std::vector<int>{0, 2}));
  testrng::srand(33u);
  const auto before = testrng::draw_count();
  const param_block B(1, 2, D, M, hand_delta(), testrng::g());
  EXPECT_EQ(draws_since(before), 3 + 2 + 3 + 1);
  EXPECT_TRUE(support::same(B.delta, hand_delta()));
  EXPECT_EQ(to_std(B.qui_dpt), (std::vector<int>{0, 2, 4}));
  testrng::srand(33u);
  ASSERT_EQ(B.alpha.size(), 2u);
  expect_near(B.alpha[0], to_vec(drawn_probabilities(3)), 1e-15, "alpha0");
  expect_near(B.alpha[1], to_vec(drawn_probabilities(2)), 1e-15, "alpha1");
  expect_near(B.tau, to_vec(drawn_probabilities(3)), 1e-15, "tau");
  EXPECT_EQ(B.rho, testrng::rand() / 32767.0);

  // Copied as given, entries outside the modalities included.
  const MatrixXi odd = rows_of({{0, 1, 2}, {5, 0, 1}});
  const param_block C(1, 2, D, M, odd, testrng::g());
  EXPECT_TRUE(support::same(C.delta, odd));
  EXPECT_EQ(to_std(C.qui_dpt), (std::vector<int>{2, 4}));

  // One variable: the matrix is ignored.
  const auto before1 = testrng::draw_count();
  const param_block S(1, 0, D, M, hand_delta(), testrng::g());
  EXPECT_EQ(draws_since(before1), 2);
  EXPECT_EQ(S.alpha.size(), 1u);
  EXPECT_EQ(S.alpha[0].size(), 2);
  EXPECT_EQ(S.rho, 0.0);
  EXPECT_EQ(S.delta.size(), 0);
  EXPECT_EQ(S.tau.size(), 0);
  EXPECT_EQ(S.qui_dpt.size(), 0);
}

// ---------------------------------------------------------------------------
// Conditional estimation and the search over correspondences.

// The conditional log-likelihood as composed from the block's own public
// steps: a block built around G, 50 share updates, the weighted log of the
// final block probabilities.
double reference_conditional(const datafile& D, const model& M, int k, int b, const VectorXd& t, const MatrixXi& G,
                             const VectorXd& e) {
  param_block B(k, b, D, M, G, testrng::g());
  const VectorXi& vars = M.var_block[k][b];
  const MatrixXi& mat = D.mat_datafile;
  VectorXd pi = B.proba_indpt(vars, mat), pd = B.proba_dpt(vars, mat);
  for (int it = 0; it < 50; ++it) {
    VectorXd w(pi.size());
    for (Eigen::Index i = 0; i < w.size(); ++i) w[i] = pi[i] / (pi[i] + pd[i]);
    B = B.actu_param(vars, mat, w, t, e, B);
    pd = B.proba_dpt(vars, mat);
    pi = B.proba_indpt(vars, mat);
  }
  double L = 0;
  for (Eigen::Index i = 0; i < t.size(); ++i) L += e[i] * t[i] * std::log(pd[i] + pi[i]);
  return L;
}

void expect_same_block(const param_block& a, const param_block& b, const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_EQ(a.alpha.size(), b.alpha.size());
  for (std::size_t j = 0; j < a.alpha.size(); ++j) EXPECT_TRUE(support::same(a.alpha[j], b.alpha[j])) << "alpha " << j;
  EXPECT_TRUE(support::same(a.tau, b.tau));
  EXPECT_TRUE(support::same(a.delta, b.delta));
  EXPECT_TRUE(support::same(a.qui_dpt, b.qui_dpt));
  EXPECT_EQ(a.rho, b.rho);
}

TEST(ConditionalEstimation, DrawsValueAndUntouchedReceiver) {
  for (const VectorXi& m : {ivec({6, 3}), ivec({3, 2, 2}), ivec({6, 5, 2})}) {
    SCOPED_TRACE("m = " + str(m));
    const BlockCase bc(m, 70, 90u + m[0]);
    const VectorXd t = bc.random_weights(91u);
    const VectorXd& e = bc.data.eff_datafile;
    testrng::srand(92u);
    const param_block R(0, 0, bc.data, bc.mod, VectorXd::Ones(bc.data.nbprofil), 1, testrng::g());
    const param_block R_before = R;
    for (unsigned seed : {93u, 94u}) {
      testrng::srand(seed);
      const auto before = testrng::draw_count();
      const double got = R.Estime_theta_cond(0, 0, bc.data, bc.mod, t, R.delta, e, testrng::g());
      EXPECT_EQ(draws_since(before), support::start_draws(m));
      testrng::srand(seed);
      const double want = reference_conditional(bc.data, bc.mod, 0, 0, t, R.delta, e);
      ASSERT_TRUE(std::isfinite(want));
      EXPECT_NEAR(got, want, 1e-9 * std::fabs(want)) << "seed " << seed;
    }
    expect_same_block(R, R_before, "receiver");
  }
}

// The search as it is defined, with the conditional estimation as its
// scorer: L0 once, then per proposal a row j in 1..d-1, a column g, a second
// column g' != g, the score of the exchange, and one draw to accept; every
// proposal is compared with L0. Returns the final correspondence and counts
// the accepted proposals.
MatrixXi reference_search(const BlockCase& bc, MatrixXi delta, int N, const VectorXd& t, int* accepted) {
  const VectorXd& e = bc.data.eff_datafile;
  const param_block scorer;
  const int d = static_cast<int>(bc.m.size()), m0 = bc.m[0];
  const double L0 = scorer.Estime_theta_cond(0, 0, bc.data, bc.mod, t, delta, e, testrng::g());
  for (int p = 0; p < N; ++p) {
    MatrixXi G = delta;
    const int j = testrng::rand() % (d - 1) + 1;
    const int g = testrng::rand() % m0;
    const int f = testrng::rand() % (m0 - 1);
    const int g2 = f < g ? f : f + 1;
    std::swap(G(j, g), G(j, g2));
    const double L1 = scorer.Estime_theta_cond(0, 0, bc.data, bc.mod, t, G, e, testrng::g());
    if (1.0 / (1.0 + std::exp(L0 - L1)) > testrng::rand() / 32767.0) {
      delta = G;
      ++*accepted;
    }
  }
  return delta;
}

TEST(CorrespondenceSearch, DrawCounts) {
  for (const VectorXi& m : {ivec({6, 3}), ivec({6, 5, 2})}) {
    const BlockCase bc(m, 70, 100u + m.size());
    const VectorXd t = bc.random_weights(101u);
    const long long eval = support::start_draws(m);
    for (int N : {0, 1, 3, 5}) {
      testrng::srand(102u);
      param_block R(0, 0, bc.data, bc.mod, VectorXd::Ones(bc.data.nbprofil), 1, testrng::g());
      const auto before = testrng::draw_count();
      R.Optimise_gamma(0, 0, bc.data, bc.mod, N, t, bc.data.eff_datafile, testrng::g());
      // L0, then per proposal 3 index draws, one evaluation and the
      // acceptance draw, then the returned block's start.
      EXPECT_EQ(draws_since(before), eval + N * (3 + eval + 1) + eval) << "m = " << str(m) << " N = " << N;
    }
  }
}

TEST(CorrespondenceSearch, FollowsTheDrawsAndComparesWithTheStart) {
  int accepted_total = 0, proposals_total = 0;
  for (const VectorXi& m : {ivec({6, 3}), ivec({6, 5, 2}), ivec({7, 3, 3})}) {
    const BlockCase bc(m, 70, 110u + m.size());
    const VectorXd t = bc.random_weights(111u);
    for (unsigned seed = 112; seed < 118; ++seed) {
      SCOPED_TRACE("m = " + str(m) + " seed " + std::to_string(seed));
      testrng::srand(seed);
      param_block R(0, 0, bc.data, bc.mod, VectorXd::Ones(bc.data.nbprofil), 1, testrng::g());
      const param_block R_start = R;
      const int N = 5;
      const unsigned search_seed = seed * 31u;
      testrng::srand(search_seed);
      const param_block got = R.Optimise_gamma(0, 0, bc.data, bc.mod, N, t, bc.data.eff_datafile, testrng::g());

      testrng::srand(search_seed);
      int accepted = 0;
      const MatrixXi want_delta = reference_search(bc, R_start.delta, N, t, &accepted);
      const param_block want(0, 0, bc.data, bc.mod, want_delta, testrng::g());
      accepted_total += accepted;
      proposals_total += N;

      // The receiver ends with the final correspondence and nothing else changed.
      EXPECT_TRUE(support::same(R.delta, want_delta)) << "\ngot\n" << R.delta << "\nwant\n" << want_delta;
      EXPECT_TRUE(support::same(R.qui_dpt, R_start.qui_dpt));
      EXPECT_TRUE(support::same(R.tau, R_start.tau));
      EXPECT_EQ(R.rho, R_start.rho);
      // The result is a fresh block around that correspondence.
      expect_same_block(got, want, "returned block");
      EXPECT_EQ(to_std(got.qui_dpt), on_paths(bc.vars, bc.data.mat_datafile, want_delta));

      // Exchanges keep row 0 and the entries of every row.
      for (int h = 0; h < m[0]; ++h) EXPECT_EQ(got.delta(0, h), h);
      for (Eigen::Index j = 1; j < m.size(); ++j) {
        std::vector<int> before_row, after_row;
        for (int h = 0; h < m[0]; ++h) {
          before_row.push_back(R_start.delta(j, h));
          after_row.push_back(got.delta(j, h));
        }
        std::sort(before_row.begin(), before_row.end());
        std::sort(after_row.begin(), after_row.end());
        EXPECT_EQ(before_row, after_row) << "row " << j;
      }
    }
  }
  // Both outcomes occur, so the comparison with the start is exercised.
  EXPECT_GT(accepted_total, 0);
  EXPECT_LT(accepted_total, proposals_total);
}

// No proposal: the start is still scored, and the result is a fresh block
// around the unchanged correspondence.
TEST(CorrespondenceSearch, NoProposal) {
  const BlockCase bc(ivec({6, 3}), 70, 120u);
  const VectorXd t = bc.random_weights(121u);
  testrng::srand(122u);
  param_block R(0, 0, bc.data, bc.mod, VectorXd::Ones(bc.data.nbprofil), 1, testrng::g());
  const MatrixXi start = R.delta;
  testrng::srand(123u);
  const param_block got = R.Optimise_gamma(0, 0, bc.data, bc.mod, 0, t, bc.data.eff_datafile, testrng::g());
  testrng::srand(123u);
  skip_draws(support::start_draws(bc.m));
  const param_block want(0, 0, bc.data, bc.mod, start, testrng::g());
  EXPECT_TRUE(support::same(R.delta, start));
  expect_same_block(got, want, "returned block");
}

// ---------------------------------------------------------------------------
// The two variant generators.

TEST(VariantGenerators, ColumnWiseRandomCorrespondence) {
  param_block B;
  testrng::srand(130u);
  const auto before = testrng::draw_count();
  B.Genere_gamma2(ivec({4, 2, 5, 3}), testrng::g());
  EXPECT_EQ(draws_since(before), 2 + 0 + 1);
  testrng::srand(130u);
  const int r12 = testrng::rand() % 2, r13 = testrng::rand() % 2, r33 = testrng::rand() % 3;
  EXPECT_TRUE(support::same(B.delta, rows_of({{0, 1, 2, 3}, {0, 1, r12, r13}, {0, 1, 2, 3}, {0, 1, 2, r33}})))
      << B.delta;
}

TEST(VariantGenerators, TwoModalityPairs) {
  // Variable 1 is the exchange of variable 0, variable 2 the exchange of variable 1.
  const datafile D(repeated(rows_of({{1, 2, 1}, {2, 1, 2}}), 100), ivec({2, 2, 2}));
  const model M(ivec({0, 0, 0}), 1);
  for (unsigned seed = 1; seed <= 5; ++seed) {
    param_block B;
    testrng::srand(seed);
    const auto before = testrng::draw_count();
    B.Genere_gamma3(0, 0, D, M, VectorXd::Ones(D.nbprofil), testrng::g());
    EXPECT_EQ(draws_since(before), 2 * (7 + 7 + 1));
    EXPECT_TRUE(support::same(B.delta, rows_of({{0, 1}, {1, 0}, {0, 1}}))) << "seed " << seed << "\n" << B.delta;
  }
  const datafile I(repeated(rows_of({{1, 1, 1}, {2, 2, 2}}), 100), ivec({2, 2, 2}));
  param_block B;
  testrng::srand(9u);
  B.Genere_gamma3(0, 0, I, M, VectorXd::Ones(I.nbprofil), testrng::g());
  EXPECT_TRUE(support::same(B.delta, rows_of({{0, 1}, {0, 1}, {0, 1}}))) << B.delta;
}

}  // namespace

// ---------------------------------------------------------------------------
// The block as a distribution: its own variables, the draw of individuals.

// Draws handed out from scripts, recording what was asked.
class ScriptedDraws final : public zk::Draws {
 public:
  std::vector<int> codes;
  std::vector<double> uniforms;
  std::vector<std::pair<Eigen::Index, int>> asked;  // (number of levels, m) of each categorical call
  void categorical(const VectorXd& p, int m, int* out) override {
    asked.emplace_back(p.size(), m);
    for (int i = 0; i < m; ++i) out[i] = codes.at(next_code++);
  }
  void uniform(int m, double* out) override {
    for (int i = 0; i < m; ++i) out[i] = uniforms.at(next_uniform++);
  }

 private:
  std::size_t next_code = 0, next_uniform = 0;
};

TEST(BlockDistribution, DrawTakesThePathsOfTheIndividualsBelowRho) {
  param_block B = hand_block();
  B.Set_variables(hand_vars());
  ScriptedDraws s;
  // Four individuals: codes of variable 0, of variable 1, then the paths
  // of the two with u < rho = 0.25 (individuals 1 and 3: paths 2 and 3).
  s.codes = {1, 2, 3, 1, 2, 1, 2, 2, 2, 3};
  s.uniforms = {0.5, 0.1, 0.25, 0.2};
  std::vector<int> out(8, -1);
  B.draw(4, s, out.data());
  EXPECT_EQ(out, (std::vector<int>{1, 2, 3, 3, 2, 1, 2, 2}));
  ASSERT_EQ(s.asked.size(), 3u);
  EXPECT_EQ(s.asked[0], std::make_pair(Eigen::Index(3), 4));
  EXPECT_EQ(s.asked[1], std::make_pair(Eigen::Index(2), 4));
  EXPECT_EQ(s.asked[2], std::make_pair(Eigen::Index(3), 2));

  // One variable, or no dependency weight: the independence draws alone.
  param_block one;
  one.alpha = {dvec({0.2, 0.8})};
  param_block flat = hand_block();
  flat.rho = 0.0;
  for (const param_block* b : {&one, &flat}) {
    ScriptedDraws t;
    t.codes.assign(2 * b->alpha.size(), 2);
    std::vector<int> o(2 * b->alpha.size(), -1);
    b->draw(2, t, o.data());
    EXPECT_EQ(o, std::vector<int>(o.size(), 2));
    EXPECT_EQ(t.asked.size(), b->alpha.size());
  }
}

TEST(BlockDistribution, InterfaceMembersUseTheBlocksOwnVariables) {
  param_block B = hand_block();
  B.Set_variables(hand_vars());
  const zk::block_law& law = B;
  const MatrixXi mat = hand_mat();
  std::vector<double> p(6);
  law.probabilities(mat, p.data());
  for (int i = 0; i < 6; ++i) {
    EXPECT_NEAR(p[i], kHandIndpt[i] + kHandDpt[i], 1e-15) << i;
    EXPECT_NEAR(law.log_probability(mat, i), std::log(p[i]), 1e-13) << i;
  }
  // alpha: 2 + 1; the dependency part of two variables, the second of two
  // modalities: m_0 - 1 = 2.
  EXPECT_EQ(law.free_parameters(), 5);
  const zk::BlockParameters par = law.parameters();
  EXPECT_EQ(par.vars, (std::vector<int>{0, 2}));
  EXPECT_TRUE(support::same(par.delta, hand_delta()));
  EXPECT_EQ(par.rho, 0.25);
}

// ---------------------------------------------------------------------------
// The paths set from the class weights, alpha, tau and rho held.

// The class's weighted log-likelihood of block B on the hand-made profiles.
double weighted_block_loglik(const param_block& B, const std::vector<double>& te) {
  const VectorXd pi = B.proba_indpt(hand_vars(), hand_mat());
  const VectorXd pd = B.proba_dpt(hand_vars(), hand_mat());
  double L = 0.0;
  for (std::size_t i = 0; i < te.size(); ++i) L += te[i] * std::log(pi[i] + pd[i]);
  return L;
}

TEST(RefitPaths, ReachesTheBestCorrespondenceOfTheHandMadeBlock) {
  // Every pattern of the block shows in the hand-made profiles, so the
  // refit must reach the best of all 2^3 correspondences (tau's masses lie
  // above the floor of the ranking, so nothing but delta moves).
  const std::vector<std::vector<double>> weights = {
      {1, 1, 1, 1, 1, 1}, {1, 5, 1, 1, 1, 1}, {0, 0, 3, 0.2, 2, 0}, {0.3, 0.1, 0.05, 2, 0.7, 1.5}, {2, 0, 0, 0, 0, 9}};
  for (const std::vector<double>& te : weights) {
    param_block B = hand_block();
    B.block_vars = hand_vars();
    double best = -std::numeric_limits<double>::infinity();
    for (int code = 0; code < 8; ++code) {
      param_block C = hand_block();
      for (int h = 0; h < 3; ++h) C.delta(1, h) = (code >> h) & 1;
      C.Qui_dpt(hand_vars(), hand_mat(), C.delta);
      best = std::max(best, weighted_block_loglik(C, te));
    }
    const double before = weighted_block_loglik(B, te);
    const param_block old = B;
    const bool changed = B.refit_paths(hand_mat(), te.data());
    const std::string at = "weights " + std::to_string(te[0]) + ", " + std::to_string(te[1]) + ", ...";
    EXPECT_NEAR(weighted_block_loglik(B, te), best, 1e-12 * std::fabs(best)) << at;
    EXPECT_EQ(changed, B.delta != old.delta) << at;
    if (changed) {
      EXPECT_GT(weighted_block_loglik(B, te), before) << at;
    }
    // Row 0 stays the identity, the list of profiles follows the new paths
    // and the continuous parameters are those of the start.
    EXPECT_EQ(to_std(VectorXi(B.delta.row(0).transpose())), (std::vector<int>{0, 1, 2})) << at;
    param_block listed = B;
    listed.Qui_dpt(hand_vars(), hand_mat(), B.delta);
    EXPECT_EQ(to_std(B.qui_dpt), to_std(listed.qui_dpt)) << at;
    EXPECT_EQ(to_vec(B.tau), to_vec(old.tau)) << at;
    EXPECT_EQ(B.rho, old.rho) << at;
  }
}

TEST(RefitPaths, NothingToDoLeavesTheBlockAsItIs) {
  const std::vector<double> none(6, 0.0);
  param_block B = hand_block();
  B.block_vars = hand_vars();
  EXPECT_FALSE(B.refit_paths(hand_mat(), none.data()));
  EXPECT_TRUE(support::same(B.delta, hand_delta()));
  // A block of one variable and a block without a dependency part have no
  // paths to set.
  param_block one;
  one.alpha = {dvec({0.5, 0.3, 0.2})};
  one.block_vars = ivec({0});
  const std::vector<double> te(6, 1.0);
  EXPECT_FALSE(one.refit_paths(hand_mat(), te.data()));
  param_block flat = hand_block();
  flat.block_vars = hand_vars();
  flat.rho = 0.0;
  EXPECT_FALSE(flat.refit_paths(hand_mat(), te.data()));
}

TEST(RefitPaths, PathOfLittleWeightIsGivenAMassToGrowFrom) {
  // Path 0 carries almost nothing in tau; the weights favour code 1 on it.
  param_block B = hand_block();
  B.block_vars = hand_vars();
  B.tau = dvec({1e-9, 0.6, 0.4 - 1e-9});
  const std::vector<double> te = {0, 4, 0, 0, 0, 0};
  ASSERT_TRUE(B.refit_paths(hand_mat(), te.data()));
  EXPECT_EQ(B.delta(1, 0), 0);
  EXPECT_NEAR(sum(B.tau), 1.0, 1e-15);
  // rho tau_0 raised to the floor 0.01 / 3, then tau renormalised.
  const double raised = (0.01 / 3.0) / 0.25;
  EXPECT_NEAR(B.tau[0], raised / (raised + 1.0 - 1e-9), 1e-15);
  EXPECT_NEAR(B.tau[1] / B.tau[2], 0.6 / (0.4 - 1e-9), 1e-14);
}

TEST(RefitPaths, TiedPatternsGoToTheFirstInTheOrderOfTheirCodes) {
  // Uniform alpha gives every complete profile the same independence
  // product, so a pattern's gain grows with its count of profiles (all of
  // weight 1) and two patterns of one count tie bit for bit. Path 0 must go
  // to the smaller in code order of the two patterns of three profiles,
  // though its profiles come last, and path 1 to the smaller of two of
  // two; the singletons on the starting paths lose. Every way of ordering
  // the patterns: a block of 3 binary variables has few possible patterns
  // (3^3) and counts them out, one of 7 (3^7) sorts their numbers, one of
  // 45 (3^45 > 2^64) ranks them code by code.
  for (int d : {3, 7, 45}) {
    std::vector<int> p1(d, 2), p2(d, 2), q(d, 1), q2(d, 1), ones(d, 1), twos(d, 2);
    p1[0] = p2[0] = 1;
    p2[1] = 1;
    q[0] = q2[0] = 2;
    q2[1] = 2;
    const std::vector<std::vector<int>> order = {p1, p1, ones, q2, p1, twos, q, q2, p2, q, p2, p2};
    MatrixXi mat(static_cast<Eigen::Index>(order.size()), d);
    for (std::size_t i = 0; i < order.size(); ++i)
      for (int j = 0; j < d; ++j) mat(static_cast<Eigen::Index>(i), j) = order[i][static_cast<std::size_t>(j)];
    param_block B;
    B.alpha.assign(static_cast<std::size_t>(d), dvec({0.5, 0.5}));
    B.tau = dvec({0.5, 0.5});
    B.rho = 0.3;
    B.block_vars.resize(d);
    for (int j = 0; j < d; ++j) B.block_vars[j] = j;
    B.delta = MatrixXi::Zero(d, 2);
    for (int j = 0; j < d; ++j) B.delta(j, 1) = 1;  // paths (1, ..., 1) and (2, ..., 2)
    B.Qui_dpt(B.block_vars, mat, B.delta);
    const std::vector<double> te(order.size(), 1.0);
    ASSERT_TRUE(B.refit_paths(mat, te.data())) << d;
    for (int j = 0; j < d; ++j) {
      EXPECT_EQ(B.delta(j, 0), p2[static_cast<std::size_t>(j)] - 1) << "variable " << j << " of " << d;
      EXPECT_EQ(B.delta(j, 1), q[static_cast<std::size_t>(j)] - 1) << "variable " << j << " of " << d;
    }
    EXPECT_EQ(to_std(B.qui_dpt), (std::vector<int>{6, 8, 9, 10, 11})) << d;
  }
}

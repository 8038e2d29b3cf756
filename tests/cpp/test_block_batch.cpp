// The blocks of one variable of a class go through the profiles together
// when their kind offers a batch (zk::single_batch, block_law::batch): the
// mixture's E-step and M-step then call the batch instead of each block.
// A batch must give, to the bit, what the blocks give one by one through
// their own members. The blocks below wrap the fitted kind's blocks and
// forward every member but batch(), so a mixture of them is the mixture
// fitted block by block; with some variables wrapped, the runs of batched
// blocks are cut at every wrapped block.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "block_kinds.h"
#include "block_law.h"
#include "datafile.h"
#include "model.h"
#include "param_block.h"
#include "parameters.h"
#include "rng.h"
#include "support_mixture.h"

using Eigen::MatrixXi;
using Eigen::VectorXd;
using Eigen::VectorXi;
using mixsupport::ivec;
using mixsupport::rows;

namespace {

// A fitted block seen through block_law only, without a batch.
class unbatched_block final : public zk::block_law {
 public:
  explicit unbatched_block(param_block b) : b_(std::move(b)) {}
  const VectorXi& variables() const override { return b_.variables(); }
  void probabilities(const MatrixXi& x, double* out) const override { b_.probabilities(x, out); }
  void probabilities_times(const MatrixXi& x, double* out, double* post) const override {
    b_.probabilities_times(x, out, post);
  }
  bool keeps_probabilities() const override { return b_.keeps_probabilities(); }
  zk::scaled probability_scaled(const MatrixXi& x, Eigen::Index i) const override {
    return b_.probability_scaled(x, i);
  }
  double log_probability(const MatrixXi& x, Eigen::Index i) const override { return b_.log_probability(x, i); }
  void mstep(const MatrixXi& x, const double* proba, const double* te, double sum_te) override {
    b_.mstep(x, proba, te, sum_te);
  }
  bool refit_discrete(const MatrixXi& x, const double* te) override { return b_.refit_discrete(x, te); }
  int free_parameters() const override { return b_.free_parameters(); }
  VectorXd marginal(Eigen::Index j) const override { return b_.marginal(j); }
  void draw(int m, zk::Draws& source, int* out) const override { b_.draw(m, source, out); }
  zk::BlockParameters parameters() const override { return b_.parameters(); }
  std::unique_ptr<zk::block_law> clone() const override { return std::make_unique<unbatched_block>(*this); }

 private:
  param_block b_;
};

std::unique_ptr<zk::block_law> unbatched(std::unique_ptr<zk::block_law> b) {
  return std::make_unique<unbatched_block>(dynamic_cast<const param_block&>(*b));
}

// The fitted kind's blocks of the given variables (their first variable),
// wrapped; it makes and draws exactly as the fitted kind.
class unbatched_kind final : public zk::block_kind {
 public:
  explicit unbatched_kind(std::set<int> vars) : vars_(std::move(vars)) {}
  bool takes(const VectorXi& vars, const VectorXi&) const override { return vars_.count(vars[0]) > 0; }
  int free_parameters(const VectorXi& mod) const override { return fitted().free_parameters(mod); }
  std::unique_ptr<zk::block_law> start(const datafile& data, const model& m, int k, int b, const VectorXd& w,
                                       zk::Rng& g) const override {
    return unbatched(fitted().start(data, m, k, b, w, g));
  }
  std::unique_ptr<zk::block_law> restart(const datafile& data, const model& m, int k, int b, const VectorXd& w,
                                         zk::Rng& g) const override {
    return unbatched(fitted().restart(data, m, k, b, w, g));
  }
  std::uint64_t draws_of_restart(const datafile& data, const VectorXi& vars) const override {
    return fitted().draws_of_restart(data, vars);
  }
  std::unique_ptr<zk::block_law> from_parameters(const zk::BlockParameters& p) const override {
    return unbatched(fitted().from_parameters(p));
  }

 private:
  static const zk::block_kind& fitted() { return *param_block::kind(); }
  std::set<int> vars_;
};

constexpr int kVars = 14;

// n rows over 14 variables of 2 to 5 levels, variable 1 often copying
// variable 0; with `missing`, about one answer in nine is missing.
MatrixXi raw_rows(int n, unsigned seed, bool missing) {
  std::mt19937 gen(seed);
  MatrixXi X(n, kVars);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < kVars; ++j) {
      const int m = 2 + j % 4;
      if (i < m)
        X(i, j) = i + 1;
      else if (missing && gen() % 9 == 0)
        X(i, j) = 0;
      else if (j == 1 && gen() % 2 == 0)
        X(i, j) = (X(i, 0) + 1) % m + 1;
      else
        X(i, j) = static_cast<int>(gen() % static_cast<unsigned>(m)) + 1;
    }
  return X;
}

VectorXi levels() {
  VectorXi m(kVars);
  for (int j = 0; j < kVars; ++j) m[j] = 2 + j % 4;
  return m;
}

// Class 0: every variable alone (runs of eight, four and fewer blocks
// between the wrapped ones); class 1: blocks of two and three variables
// between blocks of one.
model structure() {
  return model(rows({{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, {0, 0, 1, 2, 2, 2, 3, 4, 5, 6, 6, 7, 8, 9}}), 2);
}

bool same_doubles(const double* a, const double* b, Eigen::Index n) {
  return n == 0 || std::memcmp(a, b, sizeof(double) * static_cast<std::size_t>(n)) == 0;
}

// Bit-for-bit equality of two fitted mixtures through the interface: the
// proportions, every block's parameters, the E-step results and criteria.
::testing::AssertionResult same_fit(const parameters& a, const parameters& b) {
  if (a.propor.size() != b.propor.size() || !same_doubles(a.propor.data(), b.propor.data(), a.propor.size()))
    return ::testing::AssertionFailure() << "proportions differ";
  for (std::size_t k = 0; k < a.param_blocks.size(); ++k)
    for (std::size_t l = 0; l < a.param_blocks[k].size(); ++l) {
      if (!a.param_blocks[k][l] || !b.param_blocks[k][l]) {
        if (bool(a.param_blocks[k][l]) != bool(b.param_blocks[k][l]))
          return ::testing::AssertionFailure() << "class " << k << " label " << l << ": one slot is empty";
        continue;
      }
      const zk::BlockParameters p = a.param_blocks[k][l]->parameters(), q = b.param_blocks[k][l]->parameters();
      const std::string at = "class " + std::to_string(k) + " label " + std::to_string(l) + ": ";
      if (p.vars != q.vars || p.alpha.size() != q.alpha.size())
        return ::testing::AssertionFailure() << at << "variables differ";
      for (std::size_t j = 0; j < p.alpha.size(); ++j)
        if (p.alpha[j].size() != q.alpha[j].size() ||
            !same_doubles(p.alpha[j].data(), q.alpha[j].data(), p.alpha[j].size()))
          return ::testing::AssertionFailure() << at << "alpha of variable " << j << " differs";
      if (!same_doubles(&p.rho, &q.rho, 1)) return ::testing::AssertionFailure() << at << "rho differs";
      if (p.tau.size() != q.tau.size() || !same_doubles(p.tau.data(), q.tau.data(), p.tau.size()))
        return ::testing::AssertionFailure() << at << "tau differs";
      if (p.delta != q.delta) return ::testing::AssertionFailure() << at << "delta differs";
    }
  if (a.proba_post.rows() != b.proba_post.rows() || a.proba_post.cols() != b.proba_post.cols() ||
      !same_doubles(a.proba_post.data(), b.proba_post.data(), a.proba_post.size()))
    return ::testing::AssertionFailure() << "joint probabilities differ";
  if (a.proba_column != b.proba_column) return ::testing::AssertionFailure() << "kept columns differ";
  for (std::size_t k = 0; k < a.proba_block.size(); ++k)
    if (a.proba_block[k].size() != b.proba_block[k].size() ||
        !same_doubles(a.proba_block[k].data(), b.proba_block[k].data(), a.proba_block[k].size()))
      return ::testing::AssertionFailure() << "block probabilities of class " << k << " differ";
  if (!same_doubles(&a.like, &b.like, 1)) return ::testing::AssertionFailure() << a.like << " vs " << b.like;
  return ::testing::AssertionSuccess();
}

}  // namespace

TEST(BlockBatch, OnlyBlocksOfOneVariableOfTheFittedKindGiveABatch) {
  const datafile data(raw_rows(60, 3, false), levels());
  const model m = structure();
  zk::Rng g(11u);
  parameters p(data, m, g);
  const zk::single_batch* one = p.param_blocks[0][0]->batch();
  ASSERT_NE(one, nullptr);
  for (int b = 1; b < kVars; ++b) EXPECT_EQ(p.param_blocks[0][b]->batch(), one) << "label " << b;
  EXPECT_EQ(p.param_blocks[1][0]->batch(), nullptr);  // two variables
  EXPECT_EQ(p.param_blocks[1][2]->batch(), nullptr);  // three
  EXPECT_EQ(p.param_blocks[1][1]->batch(), one);
  EXPECT_FALSE(p.param_blocks[0][0]->keeps_probabilities());
  const zk::block_kinds wrapped({std::make_shared<const unbatched_kind>(std::set<int>{0}), param_block::kind()});
  zk::Rng h(11u);
  parameters q(data, m, wrapped, h);
  EXPECT_EQ(q.param_blocks[0][0]->batch(), nullptr);
}

// The batch and the blocks one by one give the same product and the same
// re-estimation, with and without missing answers, whether every block of
// one variable is batched, none is, or the runs are cut at a few.
TEST(BlockBatch, MixtureThroughTheBatchIsTheMixtureBlockByBlock) {
  const model m = structure();
  std::set<int> all;
  for (int j = 0; j < kVars; ++j) all.insert(j);
  for (bool missing : {false, true}) {
    const datafile data(raw_rows(400, 7, missing), levels());
    ASSERT_EQ(data.has_missing(), missing);
    for (const std::set<int>& cut : {all, std::set<int>{3, 4, 9}, std::set<int>{8}, std::set<int>{0, 13}}) {
      const zk::block_kinds wrapped({std::make_shared<const unbatched_kind>(cut), param_block::kind()});
      for (unsigned seed : {1u, 2u, 3u}) {
        zk::Rng g(seed), h(seed);
        parameters p(data, m, g);
        parameters q(data, m, wrapped, h);
        ASSERT_TRUE(same_fit(p, q)) << "start, seed " << seed << ", " << cut.size() << " wrapped, missing " << missing;
        p.Estimation(2, 15, data, m);
        q.Estimation(2, 15, data, m);
        ASSERT_TRUE(same_fit(p, q)) << "EM, seed " << seed << ", " << cut.size() << " wrapped, missing " << missing;
        EXPECT_EQ(g.rand(), h.rand());
        // A neighbour start from each: variable 5 of class 1 joins the
        // block of variable 0 (the blocks drawn anew go through the kinds).
        model moved = m;
        moved.omega(1, 5) = 0;
        moved = model(moved.omega, 2);
        zk::Rng g2(seed + 10), h2(seed + 10);
        parameters pn(data, moved, m, p, 1, g2);
        parameters qn(data, moved, m, q, 1, h2);
        ASSERT_TRUE(same_fit(pn, qn)) << "neighbour, seed " << seed << ", " << cut.size() << " wrapped";
      }
    }
  }
}

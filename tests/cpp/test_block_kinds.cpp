// A further kind of block joins the mixture as one unit plus one
// registration: the kind below (a block of one variable with its own
// categorical law) is written here against zk::block_law and zk::block_kind
// only, registered in a zk::block_kinds ahead of the fitted kind, and
// fitted by the mixture's starts and EM without any change to the mixture.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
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

// ---------------------------------------------------------------------------
// The unit: one variable, probabilities p of its levels; a missing answer
// (code 0) counts 1.
class categorical_block final : public zk::block_law {
 public:
  categorical_block(int var, VectorXd p) : vars_(ivec({var})), p_(std::move(p)) {}
  const VectorXd& probabilities_of_levels() const { return p_; }

  const VectorXi& variables() const override { return vars_; }
  void probabilities(const MatrixXi& x, double* out) const override {
    const int* c = x.col(vars_[0]).data();
    for (Eigen::Index i = 0; i < x.rows(); ++i) out[i] = c[i] == 0 ? 1.0 : p_[c[i] - 1];
  }
  zk::scaled probability_scaled(const MatrixXi& x, Eigen::Index i) const override {
    const int c = x(i, vars_[0]);
    return zk::scaled(c == 0 ? 1.0 : p_[c - 1]);
  }
  double log_probability(const MatrixXi& x, Eigen::Index i) const override {
    const int c = x(i, vars_[0]);
    return c == 0 ? 0.0 : std::log(p_[c - 1]);
  }
  // Weighted counts of the levels; a missing answer spread as p.
  void mstep(const MatrixXi& x, const double*, const double* te, double) override {
    VectorXd n = VectorXd::Zero(p_.size());
    const int* c = x.col(vars_[0]).data();
    for (Eigen::Index i = 0; i < x.rows(); ++i) {
      if (c[i] > 0) {
        n[c[i] - 1] += te[i];
      } else {
        for (Eigen::Index h = 0; h < p_.size(); ++h) n[h] += te[i] * p_[h];
      }
    }
    double s = 0.0;
    for (Eigen::Index h = 0; h < n.size(); ++h) s += n[h];
    if (s > 0.0)
      for (Eigen::Index h = 0; h < n.size(); ++h) p_[h] = n[h] / s;
  }
  int free_parameters() const override { return static_cast<int>(p_.size()) - 1; }
  VectorXd marginal(Eigen::Index) const override { return p_; }
  void draw(int m, zk::Draws& source, int* out) const override { source.categorical(p_, m, out); }
  zk::BlockParameters parameters() const override {
    zk::BlockParameters b;
    b.vars = {vars_[0]};
    b.alpha = {p_};
    return b;
  }
  std::unique_ptr<zk::block_law> clone() const override { return std::make_unique<categorical_block>(*this); }

 private:
  VectorXi vars_;
  VectorXd p_;
};

// Its kind: it takes the blocks of one variable; a start draws one uniform
// per level and normalises them.
class categorical_kind final : public zk::block_kind {
 public:
  bool takes(const VectorXi& vars, const VectorXi&) const override { return vars.size() == 1; }
  int free_parameters(const VectorXi& mod) const override { return mod[0] - 1; }
  std::unique_ptr<zk::block_law> start(const datafile& data, const model& m, int k, int b, const VectorXd&,
                                       zk::Rng& g) const override {
    const int var = m.var_block[k][b][0];
    VectorXd p(data.modalite[var]);
    double s = 0.0;
    for (Eigen::Index h = 0; h < p.size(); ++h) s += (p[h] = g.unif());
    for (Eigen::Index h = 0; h < p.size(); ++h) p[h] /= s;
    return std::make_unique<categorical_block>(var, p);
  }
  std::uint64_t draws_of_restart(const datafile& data, const VectorXi& vars) const override {
    return static_cast<std::uint64_t>(data.modalite[vars[0]]);
  }
  std::unique_ptr<zk::block_law> from_parameters(const zk::BlockParameters& p) const override {
    return std::make_unique<categorical_block>(p.vars[0], p.alpha[0]);
  }
};

// ---------------------------------------------------------------------------
// The registration, in the test: the new kind first, the fitted kind for
// every other block.
const zk::block_kinds& kinds() {
  static const zk::block_kinds k({std::make_shared<const categorical_kind>(), param_block::kind()});
  return k;
}

// ---------------------------------------------------------------------------

// Rows whose second variable often copies the first, over 3, 2, 3 and 2 levels.
MatrixXi raw_rows(int n, unsigned seed) {
  std::mt19937 gen(seed);
  const VectorXi mod = ivec({3, 2, 3, 2});
  MatrixXi X(n, 4);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < 4; ++j) {
      if (i < mod[j])
        X(i, j) = i + 1;
      else if (j == 1 && gen() % 2 == 0)
        X(i, j) = (X(i, 0) - 1) % 2 + 1;
      else
        X(i, j) = static_cast<int>(gen() % static_cast<unsigned>(mod[j])) + 1;
    }
  return X;
}

const categorical_block* as_categorical(const zk::block_slot& s) {
  return dynamic_cast<const categorical_block*>(s.get());
}

// The log-likelihood from the definition, individual by individual: the
// categorical blocks through their own probabilities, the others through
// the slow block probability of the fitted kind.
double direct_loglik(const parameters& p, const model& m, const MatrixXi& raw) {
  double l = 0.0;
  for (Eigen::Index i = 0; i < raw.rows(); ++i) {
    double mix = 0.0;
    for (Eigen::Index k = 0; k < m.omega.rows(); ++k) {
      double f = p.propor[k];
      for (std::size_t b = 0; b < m.var_block[k].size(); ++b) {
        const VectorXi& vars = m.var_block[k][b];
        if (vars.size() == 0) continue;
        const zk::block_slot& s = p.param_blocks[k][b];
        if (const categorical_block* c = as_categorical(s))
          f *= c->probabilities_of_levels()[raw(i, vars[0]) - 1];
        else
          f *= mixsupport::slow_block_prob(mixsupport::fitted(s), vars, raw.row(i).transpose());
      }
      mix += f;
    }
    l += std::log(mix);
  }
  return l;
}

struct Fixture {
  MatrixXi raw = raw_rows(300, 4);
  datafile data{raw, ivec({3, 2, 3, 2})};
  // Class 0: a pair and two variables alone; class 1: every variable alone.
  model m{rows({{0, 0, 1, 2}, {0, 1, 2, 3}}), 2};
};

TEST(BlockKinds, TheMixtureMakesEachBlockOfTheKindThatTakesIt) {
  Fixture f;
  zk::Rng g(5);
  const parameters p(f.data, f.m, kinds(), g);
  EXPECT_EQ(as_categorical(p.param_blocks[0][0]), nullptr);
  EXPECT_NE(dynamic_cast<const param_block*>(p.param_blocks[0][0].get()), nullptr);
  for (int b : {1, 2}) EXPECT_NE(as_categorical(p.param_blocks[0][b]), nullptr) << b;
  for (int b = 0; b < 4; ++b) EXPECT_NE(as_categorical(p.param_blocks[1][b]), nullptr) << b;
  // Parameters: 1 proportion; class 0: the pair (as the fitted kind counts
  // it) and 2 + 1 for the two alone; class 1: 2 + 1 + 2 + 1.
  const int pair = param_block::free_parameters(ivec({3, 2}));
  EXPECT_EQ(p.nb_param, 1 + pair + 2 + 1 + 2 + 1 + 2 + 1);
  // The standard registration makes every block of the fitted kind.
  zk::Rng h(5);
  const parameters q(f.data, f.m, h);
  for (const auto& cls : q.param_blocks)
    for (const zk::block_slot& s : cls) EXPECT_EQ(as_categorical(s), nullptr);
}

TEST(BlockKinds, MixtureEmFitsTheNewKindAndItsLikelihoodIsTheDirectOne) {
  Fixture f;
  zk::Rng g(9);
  parameters p(f.data, f.m, kinds(), g);
  EXPECT_NEAR(p.like, direct_loglik(p, f.m, f.raw), 1e-10 * std::fabs(p.like));
  double before = p.like;
  for (int it = 0; it < 30; ++it) {
    p.Estimation_continue(1, f.data, f.m);
    ASSERT_GE(p.like, before - 1e-10 * std::fabs(before)) << "iteration " << it;
    before = p.like;
  }
  EXPECT_NEAR(p.like, direct_loglik(p, f.m, f.raw), 1e-10 * std::fabs(p.like));
  const double N = static_cast<double>(f.raw.rows());
  EXPECT_NEAR(p.bic, p.like - 0.5 * p.nb_param * std::log(N), 1e-9);
  for (const auto& cls : p.param_blocks)
    for (const zk::block_slot& s : cls)
      if (const categorical_block* c = as_categorical(s)) {
        double sum = 0.0;
        for (Eigen::Index h = 0; h < c->probabilities_of_levels().size(); ++h) sum += c->probabilities_of_levels()[h];
        EXPECT_NEAR(sum, 1.0, 1e-12);
      }
}

// The categorical kind is the law a block of one variable of the fitted
// kind has: from the same draws, both mixtures climb to the same fit.
TEST(BlockKinds, TheNewKindOfOneVariableFitsAsTheFittedKindDoes) {
  Fixture f;
  const model alone(rows({{0, 1, 2, 3}, {0, 1, 2, 3}}), 2);
  zk::Rng g(21), h(21);
  parameters a(f.data, alone, kinds(), g);
  parameters b(f.data, alone, h);
  EXPECT_EQ(g.draws(), h.draws());
  a.Estimation_continue(40, f.data, alone);
  b.Estimation_continue(40, f.data, alone);
  EXPECT_NEAR(a.like, b.like, 1e-9 * std::fabs(b.like));
  for (int k = 0; k < 2; ++k)
    for (int j = 0; j < 4; ++j) EXPECT_TRUE(a.Get_alpha(k, j)[0].isApprox(b.Get_alpha(k, j)[0], 1e-8)) << k << "," << j;
}

// A neighbour start keeps the kinds of the fit it starts from, and makes
// exactly the draws it announces (what the threaded candidates rely on).
TEST(BlockKinds, NeighbourStartsKeepTheKindsAndTheirDrawCounts) {
  Fixture f;
  zk::Rng g(13);
  const parameters old(f.data, f.m, kinds(), g);
  const std::vector<MatrixXi> moves = {rows({{0, 0, 0, 2}, {0, 1, 2, 3}}), rows({{0, 1, 1, 2}, {0, 1, 2, 3}}),
                                       rows({{0, 0, 1, 2}, {0, 1, 1, 3}}), rows({{0, 0, 1, 3}, {0, 1, 2, 3}})};
  for (const MatrixXi& omega : moves) {
    const model m_new(omega, 2);
    const int k = omega.row(0) == f.m.omega.row(0) ? 1 : 0;
    const std::uint64_t predicted = old.draws_of_neighbour_start(f.data, m_new, f.m, k);
    zk::Rng h(77);
    const parameters fit(f.data, m_new, f.m, old, k, h);
    EXPECT_EQ(h.draws(), predicted) << omega;
    EXPECT_EQ(fit.kinds, &kinds());
    for (std::size_t b = 0; b < m_new.var_block[k].size(); ++b) {
      const VectorXi& vars = m_new.var_block[k][b];
      if (vars.size() == 0) continue;
      EXPECT_EQ(as_categorical(fit.param_blocks[k][b]) != nullptr, vars.size() == 1) << omega << "\nlabel " << b;
    }
    EXPECT_NEAR(fit.like, direct_loglik(fit, m_new, f.raw), 1e-10 * std::fabs(fit.like)) << omega;
  }
}

// R's parameters of a block come back as the kind that takes them.
TEST(BlockKinds, ParametersFromRComeBackAsTheirKind) {
  zk::BlockParameters one;
  one.vars = {2};
  one.alpha = {mixsupport::dvec({0.2, 0.5, 0.3})};
  const auto b = kinds().from_parameters(one);
  ASSERT_NE(dynamic_cast<const categorical_block*>(b.get()), nullptr);
  EXPECT_EQ(b->variables(), ivec({2}));
  EXPECT_EQ(b->marginal(0), one.alpha[0]);
  zk::BlockParameters pair = one;
  pair.vars = {0, 2};
  pair.alpha = {mixsupport::dvec({0.6, 0.4}), one.alpha[0]};
  pair.rho = 0.25;
  pair.tau = mixsupport::dvec({0.5, 0.5});
  pair.delta = rows({{0, 1}, {2, 0}});
  const auto c = kinds().from_parameters(pair);
  ASSERT_NE(dynamic_cast<const param_block*>(c.get()), nullptr);
  const zk::BlockParameters back = c->parameters();
  EXPECT_EQ(back.vars, pair.vars);
  EXPECT_EQ(back.rho, pair.rho);
  EXPECT_EQ(back.delta, pair.delta);
  // A registration that no kind of which takes a block says so.
  const zk::block_kinds only_single({std::make_shared<const categorical_kind>()});
  EXPECT_THROW(only_single.from_parameters(pair), std::invalid_argument);
}

}  // namespace

namespace {

// Rows over six variables of 3, 3, 2, 4, 2 and 3 levels, variables 1, 2 and
// 5 often following the first variable of their block, one answer in eight
// missing.
MatrixXi rows_with_gaps(int n, unsigned seed) {
  std::mt19937 gen(seed);
  const VectorXi mod = ivec({3, 3, 2, 4, 2, 3});
  MatrixXi X(n, 6);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < 6; ++j) {
      if (i < mod[j])
        X(i, j) = i + 1;
      else if (gen() % 8 == 0)
        X(i, j) = 0;
      else if ((j == 1 || j == 2) && X(i, 0) > 0 && gen() % 3 != 0)
        X(i, j) = (X(i, 0) + j) % mod[j] + 1;
      else if (j == 5 && X(i, 4) > 0 && gen() % 3 != 0)
        X(i, j) = X(i, 4);
      else
        X(i, j) = static_cast<int>(gen() % static_cast<unsigned>(mod[j])) + 1;
    }
  return X;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0);
}

bool same_parameters(const zk::block_law& a, const zk::block_law& b) {
  const zk::BlockParameters p = a.parameters(), q = b.parameters();
  if (p.vars != q.vars || p.alpha.size() != q.alpha.size() || p.delta != q.delta) return false;
  for (std::size_t j = 0; j < p.alpha.size(); ++j)
    if (!same_bits(std::vector<double>(p.alpha[j].data(), p.alpha[j].data() + p.alpha[j].size()),
                   std::vector<double>(q.alpha[j].data(), q.alpha[j].data() + q.alpha[j].size())))
      return false;
  return std::memcmp(&p.rho, &q.rho, sizeof(double)) == 0 &&
         same_bits(std::vector<double>(p.tau.data(), p.tau.data() + p.tau.size()),
                   std::vector<double>(q.tau.data(), q.tau.data() + q.tau.size()));
}

}  // namespace

// A block that R hands back (made from its parameters, with no data set)
// is a whole block: on the profiles of the data it was fitted on it gives,
// to the bit, the probabilities, the scaled probabilities, the M-step and
// the step on the paths of the block it was read from, dependency part and
// missing answers included; on other profiles its probabilities are those
// of its density.
TEST(BlockKinds, ABlockFromItsParametersIsTheBlockItWasReadFrom) {
  const datafile data(rows_with_gaps(400, 21), ivec({3, 3, 2, 4, 2, 3}));
  ASSERT_TRUE(data.has_missing());
  const MatrixXi& mat = data.mat_datafile;
  const Eigen::Index n = mat.rows();
  const model m(ivec({0, 0, 0, 1, 2, 2}), 1);
  zk::Rng g(5u);
  std::mt19937 gen(8);
  std::vector<double> te(static_cast<std::size_t>(n));
  double sum_te = 0.0;
  for (auto& w : te) sum_te += (w = 0.1 + (gen() % 1000) / 250.0);
  const MatrixXi other = datafile(rows_with_gaps(120, 33), ivec({3, 3, 2, 4, 2, 3})).mat_datafile;
  bool dependency_seen = false;
  for (int b = 0; b < 3; ++b) {
    param_block B(0, b, data, m, VectorXd::Ones(n), 1, g);
    if (B.block_vars.size() >= 2) B.rho = 0.3 + 0.2 * b;
    const std::unique_ptr<zk::block_law> R = zk::block_kinds::standard().from_parameters(B.parameters());
    ASSERT_TRUE(same_parameters(B, *R)) << "block " << b;
    std::vector<double> pb(n), pr(n), post_b(n, 0.75), post_r(n, 0.75), bare_b(n, 0.5), bare_r(n, 0.5);
    B.probabilities(mat, pb.data());
    R->probabilities(mat, pr.data());
    EXPECT_TRUE(same_bits(pb, pr)) << "probabilities of block " << b;
    B.probabilities_times(mat, pb.data(), post_b.data());
    R->probabilities_times(mat, pr.data(), post_r.data());
    B.probabilities_times(mat, nullptr, bare_b.data());
    R->probabilities_times(mat, nullptr, bare_r.data());
    EXPECT_TRUE(same_bits(pb, pr) && same_bits(post_b, post_r) && same_bits(bare_b, bare_r)) << "block " << b;
    for (Eigen::Index i = 0; i < n; ++i) {
      const zk::scaled sb = B.probability_scaled(mat, i), sr = R->probability_scaled(mat, i);
      ASSERT_TRUE(sb.m == sr.m && sb.e == sr.e) << "scaled probability of profile " << i << ", block " << b;
    }
    // The dependency part counts: the block's probabilities are not its
    // independence part alone.
    const VectorXd ind = B.proba_indpt(B.block_vars, mat);
    for (Eigen::Index i = 0; i < n; ++i) dependency_seen = dependency_seen || pb[i] != ind[i];
    // The M-step and the step on the paths from the same weights.
    param_block B2 = B;
    const std::unique_ptr<zk::block_law> R2 = R->clone();
    B2.mstep(mat, B2.keeps_probabilities() ? pb.data() : nullptr, te.data(), sum_te);
    R2->mstep(mat, R2->keeps_probabilities() ? pr.data() : nullptr, te.data(), sum_te);
    EXPECT_TRUE(same_parameters(B2, *R2)) << "M-step of block " << b;
    EXPECT_EQ(B2.refit_discrete(mat, te.data()), R2->refit_discrete(mat, te.data())) << "block " << b;
    EXPECT_TRUE(same_parameters(B2, *R2)) << "paths of block " << b;
    std::vector<double> qb(n), qr(n);
    B2.probabilities(mat, qb.data());
    R2->probabilities(mat, qr.data());
    EXPECT_TRUE(same_bits(qb, qr)) << "probabilities after the steps, block " << b;
    // Profiles it was not fitted on: the probabilities of its density.
    std::vector<double> po(static_cast<std::size_t>(other.rows()));
    R->probabilities(other, po.data());
    for (Eigen::Index i = 0; i < other.rows(); ++i)
      EXPECT_NEAR(po[i], std::exp(R->log_probability(other, i)), 1e-12 * po[i])
          << "new profile " << i << ", block " << b;
  }
  EXPECT_TRUE(dependency_seen);
}

// Helpers shared by the unit tests of the mixture parameters and of the
// structure search: matrices written out row by row, slow obvious versions
// of the block and class probabilities (written from the formulas, reading
// the correspondence itself rather than the stored list of profiles on its
// paths), exact comparison of whole parameter sets, and a small simulator
// of the mixture with one block of dependent variables.
#ifndef ZELKORA_TESTS_SUPPORT_MIXTURE_H
#define ZELKORA_TESTS_SUPPORT_MIXTURE_H

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "datafile.h"
#include "model.h"
#include "param_block.h"
#include "parameters.h"
#include "support_rng.h"
#include "support_blocks.h"

namespace mixsupport {

// Matrices and vectors written out literally: rows({{1, 2}, {2, 1}}).
inline Eigen::MatrixXi rows(std::initializer_list<std::initializer_list<int>> r) { return support::rows_of(r); }
using support::dvec;
using support::ivec;

// The block of a mixture's slot as the fitted kind; an empty slot (a label
// no variable carries) reads as a default block.
inline const param_block& fitted(const zk::block_slot& s) {
  static const param_block empty;
  return s ? dynamic_cast<const param_block&>(*s) : empty;
}
inline param_block& fitted(zk::block_slot& s) { return dynamic_cast<param_block&>(*s); }
// A block of the fitted kind put into a slot.
inline zk::block_slot held(param_block b) { return zk::block_slot(std::make_unique<param_block>(std::move(b))); }

// Probability that one block gives to a row of codes (one code per
// variable of the whole data set), straight from the definition:
// (1 - rho) prod alpha_j[x_j - 1] + rho tau[x_0 - 1] when every later
// variable sits where column x_0 - 1 of delta sends it; a block of one
// variable is its alpha alone.
inline double slow_block_prob(const param_block& B, const Eigen::VectorXi& vars, const Eigen::VectorXi& row) {
  const Eigen::Index d = vars.size();
  if (d == 1) return B.alpha[0][row[vars[0]] - 1];
  double indep = 1.0 - B.rho;
  for (Eigen::Index j = 0; j < d; ++j) indep *= B.alpha[j][row[vars[j]] - 1];
  const int h = row[vars[0]] - 1;
  bool on_path = true;
  for (Eigen::Index j = 1; j < d; ++j)
    if (row[vars[j]] - 1 != B.delta(j, h)) on_path = false;
  const double dep = on_path ? B.rho * B.tau[h] : 0.0;
  return indep + dep;
}

// f_k(row): product over the labels that class k uses of the block
// probabilities.
inline double slow_class_prob(const parameters& p, const model& m, int k, const Eigen::VectorXi& row) {
  double f = 1.0;
  for (std::size_t b = 0; b < m.var_block[k].size(); ++b) {
    const Eigen::VectorXi& vars = m.var_block[k][b];
    if (vars.size() == 0) continue;
    f *= slow_block_prob(fitted(p.param_blocks[k][b]), vars, row);
  }
  return f;
}

// Sum over the classes of pi_k f_k(row).
inline double slow_mixture_prob(const parameters& p, const model& m, const Eigen::VectorXi& row) {
  double s = 0.0;
  for (Eigen::Index k = 0; k < m.omega.rows(); ++k) s += p.propor[k] * slow_class_prob(p, m, static_cast<int>(k), row);
  return s;
}

// The log-likelihood summed over the individuals (rows of the raw data)
// one at a time.
inline double slow_loglik(const parameters& p, const model& m, const Eigen::MatrixXi& raw) {
  double l = 0.0;
  for (Eigen::Index i = 0; i < raw.rows(); ++i) {
    const Eigen::VectorXi row = raw.row(i).transpose();
    l += std::log(slow_mixture_prob(p, m, row));
  }
  return l;
}

// The K proportions that the next K draws of the generator give: K uniform
// values, each multiplied by one over their sum.
inline Eigen::VectorXd next_proportions(int K) {
  Eigen::VectorXd u(K);
  double s = 0.0;
  for (int k = 0; k < K; ++k) {
    u[k] = testrng::rand() / 32767.0;
    s += u[k];
  }
  return u * (1.0 / s);
}

// Posterior weight of class k for every profile, from joint probabilities.
inline Eigen::VectorXd posterior_column(const Eigen::MatrixXd& joint, int k) {
  Eigen::VectorXd t(joint.rows());
  for (Eigen::Index i = 0; i < joint.rows(); ++i) {
    double s = 0.0;
    for (Eigen::Index l = 0; l < joint.cols(); ++l) s += joint(i, l);
    t[i] = joint(i, k) / s;
  }
  return t;
}

// Bit-for-bit equality of two blocks (every member).
inline ::testing::AssertionResult same_block(const param_block& a, const param_block& b) {
  if (a.alpha.size() != b.alpha.size()) return ::testing::AssertionFailure() << "alpha sizes differ";
  for (std::size_t j = 0; j < a.alpha.size(); ++j) {
    if (a.alpha[j].size() != b.alpha[j].size())
      return ::testing::AssertionFailure() << "alpha[" << j << "] sizes differ";
    for (Eigen::Index h = 0; h < a.alpha[j].size(); ++h)
      if (a.alpha[j][h] != b.alpha[j][h])
        return ::testing::AssertionFailure()
               << "alpha[" << j << "][" << h << "]: " << a.alpha[j][h] << " vs " << b.alpha[j][h];
  }
  if (a.tau.size() != b.tau.size()) return ::testing::AssertionFailure() << "tau sizes differ";
  for (Eigen::Index h = 0; h < a.tau.size(); ++h)
    if (a.tau[h] != b.tau[h]) return ::testing::AssertionFailure() << "tau[" << h << "] differs";
  if (a.delta.rows() != b.delta.rows() || a.delta.cols() != b.delta.cols() || a.delta != b.delta)
    return ::testing::AssertionFailure() << "delta differs";
  if (a.qui_dpt.size() != b.qui_dpt.size() || a.qui_dpt != b.qui_dpt)
    return ::testing::AssertionFailure() << "qui_dpt differs";
  // rho of a default block is never set and never read: compare it only for
  // built blocks.
  if (!a.alpha.empty() && a.rho != b.rho) return ::testing::AssertionFailure() << "rho: " << a.rho << " vs " << b.rho;
  return ::testing::AssertionSuccess();
}
inline ::testing::AssertionResult same_block(const zk::block_slot& a, const zk::block_slot& b) {
  if (static_cast<bool>(a) != static_cast<bool>(b)) return ::testing::AssertionFailure() << "one slot is empty";
  return same_block(fitted(a), fitted(b));
}

// Bit-for-bit equality of the blocks and proportions of two parameter sets
// (the estimated parameters, not the E-step results).
inline ::testing::AssertionResult same_estimates(const parameters& a, const parameters& b) {
  if (a.propor.size() != b.propor.size() || a.propor != b.propor)
    return ::testing::AssertionFailure() << "propor differs: " << a.propor.transpose() << " vs "
                                         << b.propor.transpose();
  if (a.param_blocks.size() != b.param_blocks.size()) return ::testing::AssertionFailure() << "class counts differ";
  for (std::size_t k = 0; k < a.param_blocks.size(); ++k) {
    if (a.param_blocks[k].size() != b.param_blocks[k].size())
      return ::testing::AssertionFailure() << "class " << k << ": slot counts differ";
    for (std::size_t l = 0; l < a.param_blocks[k].size(); ++l) {
      ::testing::AssertionResult r = same_block(a.param_blocks[k][l], b.param_blocks[k][l]);
      if (!r) return ::testing::AssertionFailure() << "class " << k << " label " << l << ": " << r.message();
    }
  }
  return ::testing::AssertionSuccess();
}

// Everything, E-step results and criteria included.
inline ::testing::AssertionResult same_parameters(const parameters& a, const parameters& b) {
  ::testing::AssertionResult r = same_estimates(a, b);
  if (!r) return r;
  if (a.proba_post.rows() != b.proba_post.rows() || a.proba_post.cols() != b.proba_post.cols() ||
      a.proba_post != b.proba_post)
    return ::testing::AssertionFailure() << "proba_post differs";
  if (a.proba_block.size() != b.proba_block.size()) return ::testing::AssertionFailure() << "proba_block sizes differ";
  for (std::size_t k = 0; k < a.proba_block.size(); ++k)
    if (a.proba_block[k].rows() != b.proba_block[k].rows() || a.proba_block[k].cols() != b.proba_block[k].cols() ||
        a.proba_block[k] != b.proba_block[k])
      return ::testing::AssertionFailure() << "proba_block[" << k << "] differs";
  if (a.like != b.like) return ::testing::AssertionFailure() << "like: " << a.like << " vs " << b.like;
  if (a.bic != b.bic) return ::testing::AssertionFailure() << "bic: " << a.bic << " vs " << b.bic;
  if (a.nb_param != b.nb_param) return ::testing::AssertionFailure() << "nb_param differs";
  return ::testing::AssertionSuccess();
}

// Data drawn from a two-class mixture (own generator, independent of the
// core's). Variables 0, 1 and 2 have three modalities; in class 0 they form
// a block whose dependency part (weight rho0) follows the paths
// 1 -> (1, 3, 2), 2 -> (2, 1, 3), 3 -> (3, 2, 1); in class 1 they are
// independent. The remaining variables are independent in both classes,
// with modalities given by `others` (non-increasing, at most 3, so that
// every pair of consecutive variables in any block has a map onto the
// later one).
struct Simulated {
  Eigen::MatrixXi data;
  Eigen::VectorXi modalities;
  std::vector<int> cls;
};

inline Simulated simulate_dependent_block(int n, unsigned seed, double rho0, const std::vector<int>& others) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> U(0.0, 1.0);
  auto draw = [&](const std::vector<double>& p) {
    double u = U(gen), c = 0.0;
    for (std::size_t h = 0; h < p.size(); ++h) {
      c += p[h];
      if (u < c) return static_cast<int>(h) + 1;
    }
    return static_cast<int>(p.size());
  };
  const int d = 3 + static_cast<int>(others.size());
  Simulated s;
  s.data.resize(n, d);
  s.modalities.resize(d);
  for (int j = 0; j < 3; ++j) s.modalities[j] = 3;
  for (std::size_t j = 0; j < others.size(); ++j) s.modalities[3 + j] = others[j];
  s.cls.resize(n);
  const int path1[3] = {3, 1, 2};  // code of variable 1 on the path from code h + 1 of variable 0
  const int path2[3] = {2, 3, 1};  // same for variable 2
  // Independent distributions: class 0 leans to the low codes, class 1 to
  // the high ones.
  auto lean = [](int m, bool low) {
    std::vector<double> p(m);
    double s = 0.0;
    for (int h = 0; h < m; ++h) {
      p[h] = low ? (m - h) * (m - h) : (h + 1) * (h + 1);
      s += p[h];
    }
    for (double& x : p) x /= s;
    return p;
  };
  const std::vector<double> tau0 = {0.45, 0.35, 0.2};
  for (int i = 0; i < n; ++i) {
    const int c = U(gen) < 0.5 ? 0 : 1;
    s.cls[i] = c;
    if (c == 0 && U(gen) < rho0) {
      const int x0 = draw(tau0);
      s.data(i, 0) = x0;
      s.data(i, 1) = path1[x0 - 1];
      s.data(i, 2) = path2[x0 - 1];
    } else {
      for (int j = 0; j < 3; ++j) s.data(i, j) = draw(lean(3, c == 0 ? (j % 2 == 0) : (j % 2 == 1)));
    }
    for (std::size_t j = 0; j < others.size(); ++j) s.data(i, 3 + j) = draw(lean(others[j], c == 0));
  }
  return s;
}

}  // namespace mixsupport

#endif

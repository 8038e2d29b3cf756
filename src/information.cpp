/*
 * Computes the matrix in stages that must run in this order: validate the coordinates, get the
 * class posteriors at the fit, group the coordinates by block, difference each block's
 * log-probabilities, then assemble the pairs of coordinates. The posteriors come before the
 * differencing because they weight each block's second derivatives. Blocks are differenced in
 * parallel and then matrix rows are filled in parallel, each task writing only to its own group or
 * its own entries. Moved blocks are rebuilt from copies of their parameters, so the fitted model
 * is never changed.
 */
#include "information.h"

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "parallel.h"

namespace zk {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::MatrixXi;
using Eigen::VectorXd;

// The ratios among the other levels stay as they were. For p = (0.5, 0.5), c = 0 and h = log 2,
// the raw vector (1, 0.5) sums to 1.5 and gives (2/3, 1/3).
VectorXd moved_probabilities(const VectorXd& p, Index c, double h) {
  VectorXd out = p;
  out[c] = p[c] * std::exp(h);
  double s = 0.0;
  for (Index l = 0; l < out.size(); ++l) s += out[l];
  for (Index l = 0; l < out.size(); ++l) out[l] = out[l] / s;
  return out;
}

namespace {

// The block parameters moved by h along one coordinate.
void move(BlockParameters& B, const FreeParameter& t, double h) {
  switch (t.kind) {
    case FreeParameter::alpha:
      B.alpha[static_cast<std::size_t>(t.var)] =
          moved_probabilities(B.alpha[static_cast<std::size_t>(t.var)], t.level, h);
      break;
    case FreeParameter::tau:
      B.tau = moved_probabilities(B.tau, t.level, h);
      break;
    case FreeParameter::rho: {
      // Multiplies the odds rho / (1 - rho) by e^h, so a rho inside (0, 1) stays inside. With rho
      // = 0.2 and h = log 2, e = 0.4 and the result is 0.4 / 1.2 = 1/3: the odds go from 1/4 to
      // 1/2.
      const double e = B.rho * std::exp(h);
      B.rho = e / (1.0 - B.rho + e);
      break;
    }
    // Proportions belong to no block; their derivatives are written out in observed_information().
    case FreeParameter::proportion:
      break;
  }
}

// The coordinates of one block and what its log-probabilities are at the
// fit: the block's share of the work.
struct BlockCoordinates {
  int cls = 0, block = 0;
  // The order here is also the column order of d1 and the row and column order of h2.
  std::vector<std::size_t> index;  // positions in theta
  MatrixXd d1;                     // n x q: first derivatives of log f_kb(x_i)
  MatrixXd h2;                     // q x q: sum_i n_i w_ik d2 log f_kb(x_i)
};

// Each index is checked before it is used to reach the next level, so the order of the tests
// matters. An empty slot counts as a block outside the class.
void check_coordinate(const FreeParameter& t, const std::vector<std::vector<block_slot>>& classes, std::size_t K) {
  const auto bad = [](const std::string& what) { throw std::invalid_argument("theta: " + what); };
  if (t.cls < 0 || static_cast<std::size_t>(t.cls) >= K) bad("a class outside the model");
  if (t.kind == FreeParameter::proportion) return;
  const auto& cls = classes[static_cast<std::size_t>(t.cls)];
  if (t.block < 0 || static_cast<std::size_t>(t.block) >= cls.size() || !cls[static_cast<std::size_t>(t.block)])
    bad("a block outside its class");
  const BlockParameters B = cls[static_cast<std::size_t>(t.block)]->parameters();
  switch (t.kind) {
    case FreeParameter::alpha:
      if (t.var < 0 || static_cast<std::size_t>(t.var) >= B.alpha.size()) bad("a variable outside its block");
      if (t.level < 0 || t.level >= B.alpha[static_cast<std::size_t>(t.var)].size()) bad("a level outside alpha");
      // A level at 0 would stay at 0 under any h, leaving the vector unchanged and the coordinate
      // without effect. The negated test also rejects a NaN.
      if (!(B.alpha[static_cast<std::size_t>(t.var)][t.level] > 0.0)) bad("a level of alpha at 0");
      break;
    case FreeParameter::tau:
      if (t.level < 0 || t.level >= B.tau.size()) bad("a level outside tau");
      if (!(B.tau[t.level] > 0.0)) bad("a level of tau at 0");
      break;
    case FreeParameter::rho:
      if (B.vars.size() < 2 || !(B.rho > 0.0 && B.rho < 1.0)) bad("a rho that is not inside (0, 1)");
      break;
    case FreeParameter::proportion:
      break;
  }
}

}  // namespace

MatrixXd observed_information(const std::vector<double>& proportions,
                              const std::vector<std::vector<block_slot>>& classes, const block_kinds& kinds,
                              const MatrixXi& profiles, const VectorXd& counts, const std::vector<FreeParameter>& theta,
                              double step, const std::function<void()>& check) {
  const std::size_t K = proportions.size();
  const Index n = profiles.rows();
  const std::size_t p = theta.size();
  if (classes.size() != K) throw std::invalid_argument("classes: one list of blocks per class is needed");
  if (counts.size() != n) throw std::invalid_argument("counts: one count per profile is needed");
  for (const FreeParameter& t : theta) check_coordinate(t, classes, K);

  // a_ik and the posteriors w_ik at the fit.
  MatrixXd a(n, static_cast<Index>(K)), w(n, static_cast<Index>(K));
  for (std::size_t k = 0; k < K; ++k)
    for (Index i = 0; i < n; ++i) {
      // A proportion of 0 gives minus infinity here, and hence a posterior of 0 for the class.
      // Empty slots are labels without a block and add nothing.
      double s = std::log(proportions[k]);
      for (const block_slot& B : classes[k])
        if (B) s = s + B->log_probability(profiles, i);
      a(i, static_cast<Index>(k)) = s;
    }
  for (Index i = 0; i < n; ++i) {
    double top = -HUGE_VAL;
    for (Index k = 0; k < a.cols(); ++k) top = a(i, k) > top ? a(i, k) : top;
    // No class can produce this profile. With a zero count it cannot affect the result, so its
    // posteriors are set to 0 rather than divided by a zero sum.
    if (!std::isfinite(top)) {
      if (counts[i] > 0.0)
        throw std::domain_error("profile " + std::to_string(i + 1) + " has probability 0 under the fit");
      w.row(i).setZero();
      continue;
    }
    double s = 0.0;
    // Subtracting the largest term makes one exponential equal to 1, so the sum cannot underflow
    // to 0. For a = (-1000, -1001) the terms are 1 and 0.368, giving posteriors 0.731 and 0.269,
    // where exp(-1000) itself would be 0.
    for (Index k = 0; k < a.cols(); ++k) s += (w(i, k) = std::exp(a(i, k) - top));
    for (Index k = 0; k < a.cols(); ++k) w(i, k) = w(i, k) / s;
  }

  // The coordinates grouped by block; where each coordinate sits.
  std::vector<BlockCoordinates> groups;
  // A proportion keeps -1 in both, which the assembly below uses to tell it from a block's
  // coordinate.
  std::vector<long> group_of(p, -1), column_of(p, -1);
  for (std::size_t s = 0; s < p; ++s) {
    const FreeParameter& t = theta[s];
    if (t.kind == FreeParameter::proportion) continue;
    // Groups appear in order of first use, and theta need not list a block's coordinates together.
    // Coordinates of blocks A, B, A get groups 0, 1, 0 and columns 0, 0, 1.
    std::size_t g = 0;
    while (g < groups.size() && !(groups[g].cls == t.cls && groups[g].block == t.block)) ++g;
    if (g == groups.size()) {
      groups.emplace_back();
      groups[g].cls = t.cls;
      groups[g].block = t.block;
    }
    group_of[s] = static_cast<long>(g);
    column_of[s] = static_cast<long>(groups[g].index.size());
    groups[g].index.push_back(s);
  }

  // Each block's derivatives by central differences of its log-probabilities.
  for_each_index(groups.size(), [&](std::size_t g) {
    check();
    BlockCoordinates& G = groups[g];
    const block_law& B0 = *classes[static_cast<std::size_t>(G.cls)][static_cast<std::size_t>(G.block)];
    const BlockParameters base = B0.parameters();
    const Index q = static_cast<Index>(G.index.size());
    const Index kc = G.cls;
    auto log_f = [&](std::size_t s1, double h1, std::size_t s2, double h2, VectorXd& out) {
      // Starts from the fitted parameters on every call, so moves never accumulate from one
      // difference to the next.
      BlockParameters P = base;
      move(P, theta[s1], h1);
      if (h2 != 0.0) move(P, theta[s2], h2);
      const std::unique_ptr<block_law> B = kinds.from_parameters(P);
      out.resize(n);
      for (Index i = 0; i < n; ++i) out[i] = B->log_probability(profiles, i);
    };
    VectorXd f0(n);
    for (Index i = 0; i < n; ++i) f0[i] = B0.log_probability(profiles, i);
    // The weight of each profile in the class; a class where the profile
    // cannot occur contributes nothing (its differences are not numbers).
    VectorXd c(n);
    for (Index i = 0; i < n; ++i) c[i] = std::isfinite(f0[i]) ? counts[i] * w(i, kc) : 0.0;
    G.d1.resize(n, q);
    G.h2.resize(q, q);
    std::vector<VectorXd> up(static_cast<std::size_t>(q)), down(static_cast<std::size_t>(q));
    for (Index u = 0; u < q; ++u) {
      const std::size_t su = G.index[static_cast<std::size_t>(u)];
      log_f(su, step, su, 0.0, up[static_cast<std::size_t>(u)]);
      log_f(su, -step, su, 0.0, down[static_cast<std::size_t>(u)]);
      const VectorXd& fu = up[static_cast<std::size_t>(u)];
      const VectorXd& fd = down[static_cast<std::size_t>(u)];
      double s = 0.0;
      for (Index i = 0; i < n; ++i) {
        // Skipped outright rather than multiplied by a zero weight: minus infinity less minus
        // infinity is NaN, and 0 times NaN is still NaN.
        const bool in = c[i] != 0.0;
        G.d1(i, u) = in ? (fu[i] - fd[i]) / (2.0 * step) : 0.0;
        // For a log-probability of -3h^2 and a step of 0.1 this is (-0.03 - 0 - 0.03) / 0.01 = -6,
        // the second derivative.
        if (in) s += c[i] * ((fu[i] - 2.0 * f0[i] + fd[i]) / (step * step));
      }
      G.h2(u, u) = s;
    }
    VectorXd pp, pm, mp, mm;
    for (Index u = 0; u < q; ++u)
      for (Index v = u + 1; v < q; ++v) {
        check();
        const std::size_t su = G.index[static_cast<std::size_t>(u)], sv = G.index[static_cast<std::size_t>(v)];
        // The mixed derivative needs all four sign combinations; for a term h1 h2 and a step of
        // 0.1 they give 0.04 / 0.04 = 1. With the two laws per coordinate above, a block of q
        // coordinates builds 2q^2 laws, 50 for q = 5.
        log_f(su, step, sv, step, pp);
        log_f(su, step, sv, -step, pm);
        log_f(su, -step, sv, step, mp);
        log_f(su, -step, sv, -step, mm);
        double s = 0.0;
        for (Index i = 0; i < n; ++i)
          if (c[i] != 0.0) s += c[i] * ((pp[i] - pm[i] - mp[i] + mm[i]) / (4.0 * step * step));
        G.h2(u, v) = G.h2(v, u) = s;
      }
  });

  // d a_ik / d theta_s: analytic for a proportion, the block's difference
  // for a coordinate of class k, 0 for one of another class.
  auto d = [&](Index i, Index k, std::size_t s) -> double {
    // Moving one proportion rescales them all, so its derivative is nonzero in other classes too.
    // With proportions (0.3, 0.7), the coordinate of class 0 gives 0.7 in class 0 and -0.3 in
    // class 1.
    const FreeParameter& t = theta[s];
    if (t.kind == FreeParameter::proportion)
      return (k == t.cls ? 1.0 : 0.0) - proportions[static_cast<std::size_t>(t.cls)];
    if (k != t.cls) return 0.0;
    return groups[static_cast<std::size_t>(group_of[s])].d1(i, column_of[s]);
  };
  // Posterior mean of the derivatives, one row per profile: the gradient of that profile's
  // log-likelihood.
  MatrixXd g(n, static_cast<Index>(p));
  for (std::size_t s = 0; s < p; ++s)
    for (Index i = 0; i < n; ++i) {
      double v = 0.0;
      for (Index k = 0; k < w.cols(); ++k) v += w(i, k) * d(i, k, s);
      g(i, static_cast<Index>(s)) = v;
    }
  double N = 0.0;
  for (Index i = 0; i < n; ++i) N += counts[i];

  MatrixXd info(static_cast<Index>(p), static_cast<Index>(p));
  for_each_index(p, [&](std::size_t s) {
    check();
    const FreeParameter& ts = theta[s];
    // Only t >= s is computed and then mirrored, so no two parallel tasks write the same entry.
    for (std::size_t t = s; t < p; ++t) {
      const FreeParameter& tt = theta[t];
      // Two coordinates of different classes share no class term.
      const bool shared =
          ts.kind == FreeParameter::proportion || tt.kind == FreeParameter::proportion || ts.cls == tt.cls;
      double h = 0.0;
      for (Index i = 0; i < n; ++i) {
        if (counts[i] == 0.0) continue;
        // Stays 0 for coordinates of different classes, but the product of their gradients below
        // still links them.
        double e = 0.0;
        if (shared)
          for (Index k = 0; k < w.cols(); ++k)
            if (w(i, k) != 0.0) e += w(i, k) * d(i, k, s) * d(i, k, t);
        // This is the posterior covariance of the two derivatives. It vanishes when one class has
        // posterior 1, and grows with the doubt about the class.
        h += counts[i] * (e - g(i, static_cast<Index>(s)) * g(i, static_cast<Index>(t)));
      }
      if (ts.kind == FreeParameter::proportion && tt.kind == FreeParameter::proportion) {
        const double ps = proportions[static_cast<std::size_t>(ts.cls)],
                     pt = proportions[static_cast<std::size_t>(tt.cls)];
        // The second derivative of log pi_k is the same for every k and the posteriors sum to 1,
        // so the sum over profiles reduces to N. With N = 100 and proportions 0.3 and 0.5, the
        // diagonal term for 0.3 is -21 and the cross term is +15.
        h += -N * ps * ((ts.cls == tt.cls ? 1.0 : 0.0) - pt);
      } else if (group_of[s] >= 0 && group_of[s] == group_of[t]) {
        // Log-probabilities of blocks add up within a class, so only coordinates of the same block
        // have a second derivative in common. The counts and posteriors are already inside h2.
        h += groups[static_cast<std::size_t>(group_of[s])].h2(column_of[s], column_of[t]);
      }
      info(static_cast<Index>(s), static_cast<Index>(t)) = -h;
      info(static_cast<Index>(t), static_cast<Index>(s)) = -h;
    }
  });
  return info;
}

}  // namespace zk

/*
 * Turns the coefficients of a multinomial logit into the class priors of each profile and improves
 * those coefficients by damped Newton steps. Priors and log priors both start from the linear
 * predictors of one design row, shifted by the largest so that the exponentials cannot overflow.
 * The Newton step builds its gradient and information matrix from the log priors, then keeps a
 * trial only if Q has not fallen. Column 0 of beta must stay 0, since the step solves for the
 * other columns alone.
 */
#include "membership.h"

#include <cfloat>
#include <cmath>
#include <vector>

#include "options.h"

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace zk {

void membership::from_proportions(const VectorXd& p) {
  const Index K = p.size(), q = columns();
  beta = MatrixXd::Zero(q, K);
  if (K == 0 || q == 0) return;
  const double p0 = p[0] > 0.0 ? p[0] : DBL_MIN;
  // Only the intercept row is filled: p = (0.5, 0.25, 0.25) gives log(0.5) = -0.69 for classes 1
  // and 2, whose softmax is p again.
  for (Index k = 1; k < K; ++k) beta(0, k) = std::log((p[k] > 0.0 ? p[k] : DBL_MIN) / p0);
}

// Taking column source[0] off each column leaves the ratios between the priors unchanged and makes
// the new column 0 zero: intercepts (0, 1, 3) with source (2, 0, 1) become (0, -3, -2).
void membership::take_classes(const std::vector<int>& source) {
  const Index K = static_cast<Index>(source.size()), q = beta.rows();
  MatrixXd b(q, K);
  for (Index k = 0; k < K; ++k)
    for (Index j = 0; j < q; ++j) b(j, k) = beta(j, source[k]) - beta(j, source[0]);
  beta = b;
}

// The linear predictors of row i into out, each summed term by term from
// left to right; returns the largest.
double membership::linear_row(const MatrixXd& b, Index i, double* out) const {
  const MatrixXd& x = *design_;
  const Index K = b.cols(), q = b.rows();
  double top = 0.0;
  for (Index k = 0; k < K; ++k) {
    double eta = 0.0;
    for (Index j = 0; j < q; ++j) eta += x(i, j) * b(j, k);
    out[k] = eta;
    if (k == 0 || eta > top) top = eta;
  }
  return top;
}

// The softmax of the linear predictors, shifted by the largest of them.
void membership::prior_row(const MatrixXd& b, Index i, double* out) const {
  const Index K = b.cols();
  const double top = linear_row(b, i, out);
  double s = 0.0;
  for (Index k = 0; k < K; ++k) {
    // The largest exponent is 0, so s is at least 1: predictors 1000 and 999 give 1 and 0.37, then
    // priors 0.73 and 0.27.
    out[k] = std::exp(out[k] - top);
    s += out[k];
  }
  for (Index k = 0; k < K; ++k) out[k] = out[k] / s;
}

// The logarithms of the priors: eta_k - top - log(sum_l exp(eta_l - top)).
void membership::log_prior_row(const MatrixXd& b, Index i, double* out) const {
  const Index K = b.cols();
  const double top = linear_row(b, i, out);
  double s = 0.0;
  for (Index k = 0; k < K; ++k) s += std::exp(out[k] - top);
  const double shift = top + std::log(s);
  for (Index k = 0; k < K; ++k) out[k] = out[k] - shift;
}

MatrixXd membership::priors() const {
  const Index n = design_->rows(), K = beta.cols();
  MatrixXd r(n, K);
  std::vector<double> row(static_cast<std::size_t>(K));
  for (Index i = 0; i < n; ++i) {
    prior_row(beta, i, row.data());
    for (Index k = 0; k < K; ++k) r(i, k) = row[k];
  }
  return r;
}

double membership::expected_log_prior(const MatrixXd& b, const MatrixXd& joint, const double* rowsum,
                                      const VectorXd& w) const {
  const Index n = joint.rows(), K = joint.cols();
  std::vector<double> lp(static_cast<std::size_t>(K));
  double Q = 0.0;
  for (Index i = 0; i < n; ++i) {
    if (w[i] == 0.0) continue;
    log_prior_row(b, i, lp.data());
    for (Index k = 0; k < K; ++k) {
      const double t = rowsum[i] == 0.0 ? 1.0 / K : joint(i, k) / rowsum[i];
      if (t > 0.0) Q += w[i] * t * lp[k];
    }
  }
  return Q;
}

double membership::newton_step(const MatrixXd& joint, const double* rowsum, const VectorXd& w) {
  const Index n = joint.rows(), K = joint.cols(), q = columns();
  if (K < 2) return 0.0;
  const Index m = (K - 1) * q;  // coefficient (k, j) at (k - 1) * q + j
  VectorXd grad = VectorXd::Zero(m);
  MatrixXd info = MatrixXd::Zero(m, m);  // minus the Hessian of Q
  const MatrixXd& x = *design_;
  std::vector<double> pi(static_cast<std::size_t>(K));
  // Q at the current coefficients, summed as expected_log_prior() sums it.
  double before = 0.0;
  for (Index i = 0; i < n; ++i) {
    if (w[i] == 0.0) continue;
    log_prior_row(beta, i, pi.data());
    for (Index k = 0; k < K; ++k) {
      const double t = rowsum[i] == 0.0 ? 1.0 / K : joint(i, k) / rowsum[i];
      if (t > 0.0) before += w[i] * t * pi[k];
      // Q needed the log priors; from here on pi holds the priors themselves.
      pi[k] = std::exp(pi[k]);
    }
    for (Index k = 1; k < K; ++k) {
      const double t = rowsum[i] == 0.0 ? 1.0 / K : joint(i, k) / rowsum[i];
      const double r = w[i] * (t - pi[k]);
      for (Index j = 0; j < q; ++j) grad[(k - 1) * q + j] += r * x(i, j);
      for (Index l = 1; l < K; ++l) {
        // The weighted covariance of the class indicators: at weight 1, a class of prior 0.5 has c
        // = 0.25 with itself and -0.125 with a class of prior 0.25.
        const double c = w[i] * pi[k] * ((k == l ? 1.0 : 0.0) - pi[l]);
        for (Index a = 0; a < q; ++a)
          for (Index b = 0; b < q; ++b) info((k - 1) * q + a, (l - 1) * q + b) += c * x(i, a) * x(i, b);
      }
    }
  }
  Eigen::LDLT<MatrixXd> ldlt(info);
  if (ldlt.info() != Eigen::Success) return before;
  const VectorXd step = ldlt.solve(grad);
  // A singular information matrix can yield an unusable step; beta is then left alone, so Q is
  // still `before`.
  if (!step.allFinite()) return before;
  double scale = 1.0;
  MatrixXd next = beta;
  // The full step is tried first, then the halvings, each measured from the unchanged beta; a Q
  // that is NaN fails the comparison and leads to the next halving.
  for (int h = 0; h <= Options::membership_halvings; ++h, scale *= 0.5) {
    for (Index k = 1; k < K; ++k)
      for (Index j = 0; j < q; ++j) next(j, k) = beta(j, k) + scale * step[(k - 1) * q + j];
    const double after = expected_log_prior(next, joint, rowsum, w);
    if (after >= before) {
      beta = next;
      return after;
    }
  }
  return before;
}

}  // namespace zk

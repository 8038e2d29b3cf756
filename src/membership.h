// Covariates of class membership: the prior probability of class k for
// profile i is the multinomial logit pi_ik = exp(x_i' beta_k) / sum_l
// exp(x_i' beta_l), class 0 the baseline (beta_0 = 0), x_i the design row
// of the profile (its first column the intercept).
#ifndef ZELKORA_MEMBERSHIP_H
#define ZELKORA_MEMBERSHIP_H

#include <Eigen/Dense>
#include <memory>
#include <vector>

namespace zk {

// The design rows of the profiles, shared by the copies of a data set and
// by every fit made on it.
using Design = std::shared_ptr<const Eigen::MatrixXd>;

class membership {
 public:
  membership() = default;
  explicit membership(Design design) : design_(std::move(design)) {}

  // Whether there are covariates; without them the mixture's proportions
  // are its priors and nothing here is used.
  bool active() const { return design_ != nullptr; }
  const Eigen::MatrixXd& design() const { return *design_; }
  Eigen::Index columns() const { return design_ ? design_->cols() : 0; }

  // columns x K; column 0 is 0.
  Eigen::MatrixXd beta;

  // The coefficients whose priors are the proportions p for every profile:
  // intercepts log(p_k / p_0), slopes 0 (a proportion of 0 is taken as the
  // smallest positive double, so that the intercepts stay finite).
  void from_proportions(const Eigen::VectorXd& p);
  // The coefficients of the classes source[0], source[1], ... as those of
  // classes 0, 1, ..., against the new class 0.
  void take_classes(const std::vector<int>& source);
  // The priors of profile i at beta, into out[0 ... K).
  void prior_row(Eigen::Index i, double* out) const { prior_row(beta, i, out); }
  // The priors of every profile (profiles x K).
  Eigen::MatrixXd priors() const;
  // The free coefficients, (K - 1) x columns.
  int free_parameters() const { return static_cast<int>((beta.cols() - 1) * beta.rows()); }

  // The M-step of beta: one Newton-Raphson step on the expected
  // complete-data log-likelihood Q(beta) = sum_i w_i sum_k t_ik log pi_ik,
  // t the posteriors (joint probabilities `joint`, profiles x K, divided by
  // their row sums `rowsum`; a row of sum 0 counts 1 / K in every class).
  // The step is halved until Q does not fall (at most
  // Options::membership_halvings times; beta stays as it is otherwise), so
  // that EM keeps its monotonicity. Returns the Q reached.
  double newton_step(const Eigen::MatrixXd& joint, const double* rowsum, const Eigen::VectorXd& w);
  // Q(beta) for those posteriors.
  double expected_log_prior(const Eigen::MatrixXd& b, const Eigen::MatrixXd& joint, const double* rowsum,
                            const Eigen::VectorXd& w) const;

 private:
  Design design_;
  void prior_row(const Eigen::MatrixXd& b, Eigen::Index i, double* out) const;
  void log_prior_row(const Eigen::MatrixXd& b, Eigen::Index i, double* out) const;
  // The linear predictors of row i under b into out; returns the largest.
  double linear_row(const Eigen::MatrixXd& b, Eigen::Index i, double* out) const;
};

}  // namespace zk

#endif

// The observed information of a fitted mixture: minus the Hessian of the
// observed-data log-likelihood of the profiles (weighted by their counts)
// on a free parametrisation of its continuous parameters, the structure
// and the correspondences held.
//
// A coordinate of a probability vector p (the proportions, an alpha, a
// tau) moves p_c to p_c e^h and normalises the vector again: it is the
// multinomial logit log(p_c / p_r) for any reference level r that is not a
// coordinate itself, and it leaves levels at 0 at 0. A block's rho moves on
// its logit log(rho / (1 - rho)). The caller chooses the coordinates
// (which levels are free, which is the reference), so the information is
// that of the parametrisation it documents.
//
// The mixture part is exact: with a_ik = log pi_k + sum_b log f_kb(x_i),
// w_ik the posterior and n_i the count of profile i,
//   d2 l = sum_i n_i [ sum_k w_ik (d2 a_ik + d a_ik d a_ik') - g_i g_i' ],
// g_i = sum_k w_ik d a_ik. The derivatives of log pi_k are analytic; those
// of a block's log-probability of every profile are central differences of
// `step` on its own coordinates (through the kind's from_parameters), so
// any kind of block serves and no formula of a block is written twice.
#ifndef ZELKORA_INFORMATION_H
#define ZELKORA_INFORMATION_H

#include <Eigen/Dense>

#include <functional>
#include <vector>

#include "block_kinds.h"
#include "block_law.h"

namespace zk {

// One coordinate of the free parametrisation (0-based throughout).
struct FreeParameter {
  enum Kind { proportion = 0, alpha = 1, tau = 2, rho = 3 };
  Kind kind;
  int cls;    // the class of the parameter (a proportion: its own class)
  int block;  // the block of the class (not read for a proportion)
  int var;    // the variable's place in the block (alpha only)
  int level;  // the level moved (alpha, tau; not read for rho and a proportion)
};

// p_c multiplied by e^h, the vector normalised again.
Eigen::VectorXd moved_probabilities(const Eigen::VectorXd& p, Eigen::Index c, double h);

// The information matrix (p x p, in the order of `theta`) of the mixture
// with these proportions and blocks (classes[k][b]) on the profiles with
// their counts. `check` is called between pieces of work (it may throw to
// stop). Throws std::invalid_argument for a coordinate outside the model
// and std::domain_error when a profile of positive count has probability 0.
Eigen::MatrixXd observed_information(const std::vector<double>& proportions,
                                     const std::vector<std::vector<block_slot>>& classes, const block_kinds& kinds,
                                     const Eigen::MatrixXi& profiles, const Eigen::VectorXd& counts,
                                     const std::vector<FreeParameter>& theta, double step,
                                     const std::function<void()>& check);

}  // namespace zk

#endif

// The parameter set of a whole mixture for one block structure, with the
// results of its last E-step and its criteria.
#ifndef ZELKORA_PARAMETERS_H
#define ZELKORA_PARAMETERS_H

#include <Eigen/Dense>
#include <cstdint>
#include <functional>
#include <vector>

#include "block_kinds.h"
#include "block_law.h"
#include "datafile.h"
#include "membership.h"
#include "model.h"
#include "rng.h"

class parameters {
 public:
  // [class][label]: the block of every label a variable of the class
  // carries, of the kind `kinds` makes for it; an empty slot otherwise.
  std::vector<std::vector<zk::block_slot>> param_blocks;
  Eigen::VectorXd propor;  // class proportions
  // The covariates of class membership, inactive without them. When active,
  // the E-step weighs class k of profile i by its prior pi_ik in place of
  // propor[k], the M-step takes a Newton step on its coefficients, and
  // propor holds the mean posteriors (at convergence the mean priors).
  zk::membership prior;
  // [class]: profiles x kept blocks, the block probabilities of the last
  // E-step of the blocks whose M-step reads them
  // (block_law::keeps_probabilities: blocks of two or more variables of the
  // fitted kind); proba_column[class][label] is the column of the block in
  // proba_block[class], -1 for a block that keeps none or an empty label.
  std::vector<Eigen::MatrixXd> proba_block;
  std::vector<std::vector<int>> proba_column;
  Eigen::MatrixXd proba_post;  // profiles x classes, joint probabilities
  // Profiles whose joint probabilities all lie below the normal range of
  // doubles are carried scaled: row i of proba_post then holds them times
  // 2^-post_scale[i]. Empty when no profile needs it (the plain scale).
  std::vector<std::int64_t> post_scale;
  double like = 0.0;
  double bic = 0.0;
  int nb_param = 0;
  // The kinds that make the blocks (and count their parameters); a
  // neighbour start keeps those of the parameters it starts from.
  const zk::block_kinds* kinds = &zk::block_kinds::standard();

  parameters() = default;
  // Fresh start: every block drawn at random from g, then a short EM.
  parameters(const datafile& data, const model& m, zk::Rng& g);
  // The same with the blocks made by the given kinds (which must outlive
  // the parameters and every start made from them).
  parameters(const datafile& data, const model& m, const zk::block_kinds& kinds, zk::Rng& g);
  // Neighbour start: m_new differs from m_old in class k only; what did not
  // change is carried over from p_old, the rest is drawn anew from g; then a
  // short EM.
  parameters(const datafile& data, const model& m_new, const model& m_old, const parameters& p_old, int k, zk::Rng& g);
  parameters(const datafile& data, const model& m_new, const model& m_old, const parameters& p_old, int k, int nb_iter,
             zk::Rng& g);
  // The number of draws the neighbour start from these parameters makes:
  // the draws of the restart of each block drawn anew (which depend on the
  // data and the block's variables, block_kind::draws_of_restart) and of the
  // proportions, not on any parameter, so it is known before the fit.
  std::uint64_t draws_of_neighbour_start(const datafile& data, const model& m_new, const model& m_old, int k) const;
  parameters(const parameters& other) = default;
  parameters(parameters&& other) = default;
  parameters& operator=(const parameters& other) = default;
  parameters& operator=(parameters&& other) = default;
  virtual ~parameters() = default;

  void Probapost(const model& m, const Eigen::MatrixXi& mat);
  // The probability matrices (proba_block, proba_column, proba_post) are a
  // pure function of the parameters (they are the last E-step's), so a fit
  // that is only scored can let them go and Probapost() brings them back to
  // the bit.
  void release_probabilities();
  // A copy of the parameters and criteria without the probability matrices.
  parameters without_probabilities() const;
  // Bytes of the probability matrices of a fit of structure m on n profiles,
  // at most: a column for every label, as if every block kept one.
  static double probability_bytes(const model& m, Eigen::Index n);
  void Likelihood(const Eigen::VectorXd& w);
  void Compte_nbparam(const datafile& data, const model& m);

  static Eigen::VectorXd uniforme(int K, zk::Rng& g);
  // Proportions, then every used block of every class. What has no weight
  // left (an empty class, an unused independence part) keeps its values,
  // and a profile that no class produces is shared equally, so that the
  // estimates stay finite.
  void Mstep(const datafile& data, const model& m);
  void Estimation_continue(int nb_iter, const datafile& data, const model& m);
  // nb_round rounds of nb_iter EM iterations, each continuing the last.
  void Estimation(int nb_round, int nb_iter, const datafile& data, const model& m);
  // The same; the second count is accepted for the callers' sake, not read.
  void Estimation(int nb_round, int second, int nb_iter, const datafile& data, const model& m);

  // EM continued on the current structure, correspondences fixed, until the
  // gain of one iteration falls below tol or maxit iterations are done.
  // trace receives
  // the log-likelihood before the first iteration and after each one; the
  // callback runs before every iteration and may throw to stop. Returns the
  // number of iterations; converged tells whether the tolerance was met.
  int Polish(double tol, int maxit, const datafile& data, const model& m, std::vector<double>& trace, bool& converged,
             const std::function<void()>& on_iteration = std::function<void()>());

  const Eigen::VectorXd& Get_propor() const { return propor; }
  const Eigen::MatrixXd& Sauve_proba_post() const { return proba_post; }
  // The joint probabilities themselves (proba_post with the scale of every
  // scaled profile applied; values below the range of doubles become 0 or
  // subnormal) and their natural logarithms, exact wherever the joint
  // probability is a normal double, in a scaled row relative to the row's
  // largest entry (what lies further below is negligible in its row).
  Eigen::MatrixXd joint_probabilities() const;
  Eigen::MatrixXd log_joint_probabilities() const;
  // The class joint probability pi_k f_k(i) of profile i as a scaled value.
  zk::scaled joint_scaled(const model& m, const Eigen::MatrixXi& mat, Eigen::Index k, Eigen::Index i) const;
  double Get_like() const { return like; }
  double Get_bic() const { return bic; }
  int Get_nb_param() const { return nb_param; }
  // Copies of the parameters of block (k, b) in the form R reads them
  // (block_law::parameters()); empty for a label that no variable carries.
  zk::BlockParameters block_parameters(int k, int b) const;
  std::vector<Eigen::VectorXd> Get_alpha(int k, int b) const { return block_parameters(k, b).alpha; }
  Eigen::VectorXd Get_tau(int k, int b) const { return block_parameters(k, b).tau; }
  Eigen::MatrixXi Get_delta(int k, int b) const { return block_parameters(k, b).delta; }
  double Get_rho(int k, int b) const { return block_parameters(k, b).rho; }

 private:
  // nb_iter times M-step then E-step, then the criteria; the E-step of the
  // current parameters must be up to date.
  void iterate(int nb_iter, const datafile& data, const model& m);
  void short_em(int nb_iter, const datafile& data, const model& m);
  void fresh_start(const datafile& data, const model& m, zk::Rng& g);
  void neighbour_start(const datafile& data, const model& m_new, const model& m_old, const parameters& p_old, int k,
                       int nb_iter, zk::Rng& g);
  void criteria(const datafile& data, const model& m);
  void start_prior(const datafile& data);
  // After the plain E-step: the profiles whose joint probabilities are all
  // below the normal range are computed again as scaled values.
  void rescale_small_rows(const model& m, const Eigen::MatrixXi& mat);
};

#endif

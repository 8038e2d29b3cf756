// The search over block structures: a Markov chain whose moves regroup the
// variables of one block of one class, guided by the BIC of each neighbour.
#ifndef ZELKORA_MCMCALGO_H
#define ZELKORA_MCMCALGO_H

#include <Eigen/Dense>
#include <functional>
#include <vector>

#include "datafile.h"
#include "model.h"
#include "options.h"
#include "parameters.h"
#include "rng.h"

class MCMCAlgo {
 public:
  // Called once before every iteration of the search; it may throw to stop
  // the search (the host uses it to honour a user interrupt).
  using Callback = std::function<void()>;

  model best_model;
  parameters best_param;

  MCMCAlgo() = default;
  // Runs the whole search, drawing from g (which ends where a one-by-one
  // search would leave it), with the initial fit and the patience of opt
  // (its nb_round, nb_iter and nb_iter_stop). on_fit, when given, also runs
  // before the initial fit and before every candidate fit, so that a long
  // iteration can be stopped too; candidates are fitted in parallel (TBB,
  // within the caller's task arena), so on_fit may run on several threads
  // at once and must be safe for that.
  MCMCAlgo(const datafile& data, const Eigen::MatrixXi& omega0, int nbcl, const zk::Options& opt, zk::Rng& g,
           const Callback& on_iteration = Callback(), const Callback& on_fit = Callback());
  // The same with the settings given one by one: nb_round, nb_iter and
  // nb_iter_stop as in zk::Options; the fourth and sixth arguments are
  // accepted for the callers' sake and not read.
  MCMCAlgo(const datafile& data, const Eigen::MatrixXi& omega0, int nbcl, int unread, int nb_round, int second,
           int nb_iter, int nb_iter_stop, zk::Rng& g, const Callback& on_iteration = Callback(),
           const Callback& on_fit = Callback());
  MCMCAlgo(const MCMCAlgo& other) = default;
  MCMCAlgo& operator=(const MCMCAlgo& other) = default;
  virtual ~MCMCAlgo() = default;

  const Eigen::MatrixXi& Get_best_omega() const { return best_model.omega; }
  double Get_best_bic() const { return best_param.bic; }
  double Get_best_like() const { return best_param.like; }
  int Get_nb_param() const { return best_param.nb_param; }
  const Eigen::VectorXd& Get_propor() const { return best_param.propor; }
  const Eigen::MatrixXd& Sauv_probapost() const { return best_param.proba_post; }
  double Get_rho(int k, int b) const { return best_param.Get_rho(k, b); }
  std::vector<Eigen::VectorXd> Get_alpha(int k, int b) const { return best_param.Get_alpha(k, b); }
  Eigen::VectorXd Get_tau(int k, int b) const { return best_param.Get_tau(k, b); }
  Eigen::MatrixXi Get_delta(int k, int b) const { return best_param.Get_delta(k, b); }

  // Bytes that one search run needs at its peak, for P distinct profiles of
  // d variables, K classes, block labels 0 ... labels - 1 in every class and
  // `candidates` candidate fits in an iteration, times the runs (`threads`)
  // that go on at the same time. A parameter set holding its probability
  // matrices (per class profiles x labels) is what costs: the current fit,
  // the copy given extra iterations and one wave of candidates hold them.
  static double memory_estimate(double profiles, int d, int K, int labels, int candidates, int threads);
  // The candidates of one iteration when the drawn block has `block_size`
  // variables: two per variable and one for the whole block (one alone
  // when every variable of the class is alone in its block).
  static int candidates_for(int block_size) { return 2 * block_size + 1; }

  // The first fit of a search on structure `start`: opt.starts fresh starts
  // drawn one after the other from g, each given opt.nb_round rounds of
  // opt.nb_iter EM iterations, and the one with the largest BIC kept (the
  // earliest on ties; a BIC that is not a number loses). With one start it
  // is the fresh start and its Estimation. on_fit runs before every start.
  static parameters initial_fit(const datafile& data, const model& start, const zk::Options& opt, zk::Rng& g,
                                const Callback& on_fit = Callback());

  // A score or BIC that is not a number counts as minus infinity.
  static double score_of(double bic);
  // The move among candidates 0 ... C - 1 and staying (index C), with
  // probabilities proportional to exp(score), for the uniform draw u: the
  // number of cumulated probabilities strictly below u. Every score minus
  // infinity means staying. Returns C or more to stay.
  static std::size_t pick(const std::vector<double>& scores, double u);
  // Logistic acceptance of a proposal scored s_new against s_ref.
  static bool accept(double s_new, double s_ref, double u);
};

#endif

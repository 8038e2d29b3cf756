// The search over block structures: a Markov chain whose moves regroup the
// variables of one block of one class, guided by the BIC of each neighbour.
#ifndef ZELKORA_MCMCALGO_H
#define ZELKORA_MCMCALGO_H

#include <Eigen/Dense>
#include <array>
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

  // Greedy climb from a fitted structure over the moves of the search. In
  // every class, variable by variable, the variable tries the blocks of its
  // `partners` most associated variables in that class (association() of
  // the fit at the start of the class) and, when it is not alone, a new
  // block; each candidate is fitted as the search fits it (neighbour start
  // from the current fit) and the best one replaces the current structure
  // when it beats its BIC by more than zk::Options::min_gain. Sweeps over
  // all classes and variables repeat until one moves nothing or max_fits
  // candidates have been fitted. Returns the number of moves made, and
  // stores in *fits_made (when given) the number of candidates fitted.
  //
  // The candidates of several consecutive variables are fitted at once, as
  // if the earlier ones did not move, with the draws a one-by-one climb
  // gives them; the fits after a variable that moves are dropped (they do
  // not count in *fits_made, and g ends where a one-by-one climb leaves
  // it). So the result follows from g's state whatever the number of
  // threads; on_fit runs before every candidate fit, dropped ones included,
  // possibly on several threads at once.
  //
  // With path_iterations > 0, every candidate then has the paths of the
  // blocks of class k set from its own posteriors (block_law::
  // refit_discrete) and, when a path changed, path_iterations more EM
  // iterations: a move is judged with the correspondences that suit it.
  // This draws nothing.
  static int Refine(const datafile& data, model& m, parameters& p, int partners, long long max_fits, zk::Rng& g,
                    const Callback& on_fit = Callback(), long long* fits_made = nullptr, int path_iterations = 0);
  // Moves of several variables of one class at once, after the climb:
  // class by class, every pair of variables of a block of three or more
  // tries the blocks of its `partners` most associated variables and a new
  // block, every block of two variables or more is moved whole to a new
  // label `redraws` times (so that the neighbour start draws it anew), and
  // every block tries the merge with the blocks of its `partners` most
  // associated variables; each candidate is fitted by the neighbour start
  // (candidate i drawing where the draws of candidates 0 ... i - 1 end, in
  // parallel), and the best of the first class with a gain of more than
  // zk::Options::min_gain replaces (m, p). At most max_fits candidates;
  // *fits_made gets their number. Returns whether it moved. With
  // path_iterations > 0 every candidate then takes the step on the paths
  // of class k that the climb's candidates take (Refine).
  static bool GroupMoves(const datafile& data, model& m, parameters& p, int partners, long long max_fits, zk::Rng& g,
                         const Callback& on_fit = Callback(), long long* fits_made = nullptr, int redraws = 2,
                         int path_iterations = 0);
  // A move between classifications: classes i and j of the fit (m, p; p
  // holding its probability matrices) become one class, whose posterior
  // probabilities are the sum of theirs and whose structure and blocks are
  // those of the heavier of the two (i on ties), and class k becomes two,
  // each profile's posterior of k shared as u and 1 - u (u drawn per
  // profile from g, in the order of the profiles), both with k's structure
  // and blocks. The merged class takes position i, the halves positions j
  // and k; the others stay. From that posterior: an M-step, then
  // `iterations` EM iterations and the criteria. The structure of the new
  // fit is stored in m_out. Draws exactly data.nbprofil numbers.
  static parameters merge_split_start(const datafile& data, const model& m, const parameters& p, int i, int j, int k,
                                      int iterations, zk::Rng& g, model& m_out);
  // The triples (i, j, k) to try, at most `count`: the pairs of classes in
  // decreasing order of the overlap of their posteriors (sum of w t_i t_j
  // over the norms of t_i and t_j, w the counts), the class to split in
  // decreasing order of its misfit (the mean of minus the log of its class
  // probability over the profiles, weighted by w t_k): first every pair
  // with its worst fitted other class, then with its second worst, ...
  static std::vector<std::array<int, 3>> merge_split_triples(const datafile& data, const parameters& p, int count);
  // One round of those moves from (m, p), with zk::Options::
  // merge_split_iterations EM iterations each: the triples are fitted (in
  // parallel, triple t drawing where the draws of triples 0 ... t - 1 end)
  // and the best one (the earliest on ties) replaces (m, p) when its BIC
  // beats that of p given the same EM iterations by more than
  // zk::Options::min_gain. Returns whether it did; g ends after the draws
  // of every triple, and p holds its probability matrices. on_fit runs
  // before every fit, possibly on several threads at once. *fits_made
  // (when given) gets the number of triples fitted (none below 3 classes).
  static bool MergeSplit(const datafile& data, model& m, parameters& p, int count, zk::Rng& g,
                         const Callback& on_fit = Callback(), long long* fits_made = nullptr);

  // Steps on the correspondences of the fit (m, p): at most `sweeps`
  // sweeps, each setting the paths of every block of every class from the
  // posteriors of the last E-step (block_law::refit_discrete) and
  // continuing the EM `iterations` iterations; they stop at a sweep that
  // changes no path. The result replaces p when its BIC beats that of p
  // given the same EM iterations by more than zk::Options::min_gain.
  // Draws nothing. *fits_made gets the number of sweeps that changed a
  // path; on_fit runs before each and before the reference.
  static bool RefitPaths(const datafile& data, const model& m, parameters& p, int sweeps, int iterations,
                         const Callback& on_fit = Callback(), long long* fits_made = nullptr);

  // Cramer's V of every pair of variables in the profiles weighted by their
  // counts times the posterior probability of class k (p must hold its
  // probability matrices): a d x d matrix with zeros on the diagonal.
  static Eigen::MatrixXd association(const datafile& data, const parameters& p, int k);
};

#endif

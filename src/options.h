// The tuning values of the estimation and of the search, named once.
//
// The static members are fixed by the model: the estimation is defined with
// these counts (six EM iterations per fit, fifty in the scoring of a
// correspondence, ...), and changing one changes every result for a given
// seed. The ordinary members are the settings of one run, which the host
// passes from R (zelkora_control()); their defaults are the values a run
// takes when nothing is said.
#ifndef ZELKORA_OPTIONS_H
#define ZELKORA_OPTIONS_H

namespace zk {

struct Options {
  // --- Fixed by the model -------------------------------------------------
  // EM iterations of every new parameter set (fresh and neighbour starts).
  static constexpr int fit_iterations = 6;
  // A block drawn anew by the neighbour start has its correspondence
  // improved when its first variable shows a code above this (below it the
  // correspondence of every pair was scored, not drawn), with this many
  // proposals.
  static constexpr int optimise_above = 5;
  static constexpr int proposals = 5;
  // EM iterations of the conditional fit that scores a correspondence.
  static constexpr int conditional_iterations = 50;
  // EM iterations of the fit that scores one map between two variables.
  static constexpr int pair_iterations = 2;
  // The maps between two variables are enumerated and scored when the
  // earlier variable has at most this many modalities, else drawn.
  static constexpr int scored_modalities = 4;
  // The enumeration refuses more candidate maps than this.
  static constexpr double max_maps = 1e8;
  // A gain in BIC larger than this counts as an improvement: it resets the
  // patience of the search, and a move of the climb needs it.
  static constexpr double min_gain = 0.001;
  // The extra EM of the current fit in an iteration of the search:
  // extra_scale * t / nb_iter_stop + 1 iterations after t stalled ones.
  static constexpr int extra_scale = 10;
  // The climb tries the blocks of this many most associated variables.
  static constexpr int partners = 3;
  // Bytes of probability matrices that the candidate fits of one iteration
  // may hold at once (they are fitted in waves within it).
  static constexpr double candidate_budget = 1073741824.0;
  // The EM iterations of a fit started by merging two classes and
  // splitting a third, and the most rounds of such moves after a climb.
  // Every start first gets merge_split_screen iterations; the
  // merge_split_kept best of them then get the rest.
  static constexpr int merge_split_iterations = 50;
  static constexpr int merge_split_screen = 10;
  static constexpr int merge_split_kept = 4;
  static constexpr int merge_split_rounds = 3;
  // The budget of fits of the moves of several variables at once after the
  // climb, as a share of the climb's.
  static constexpr double group_share = 1.0 / 3.0;
  // The steps on the correspondences after the climb: sweeps per round and
  // EM iterations after each sweep.
  static constexpr int path_sweeps = 5;
  static constexpr int path_iterations = 20;
  // The observed information (information.h): the step, on the logit
  // scale, of the central differences of a block's log-probabilities.
  static constexpr double information_step = 1e-4;
  // The Newton-Raphson step of the coefficients of class membership is
  // halved at most this many times while it lowers the expected
  // complete-data log-likelihood.
  static constexpr int membership_halvings = 30;

  // --- Settings of a run ----------------------------------------------------
  // The defaults are those of zelkora() (its default analysis sets every one
  // of them so); zelkora_control() sets the ones users may change, and
  // Options::chain_alone() gives those of a run that makes the chain only.
  //
  // The initial fit of the search: nb_round rounds of nb_iter EM iterations
  // after the fresh start.
  int nb_round = 1;
  int nb_iter = 6;
  // The initial fit is the best of this many fresh starts, each given those
  // rounds (1: the one fresh start).
  int starts = 5;
  // Patience: the search stops after this many consecutive iterations
  // without an improvement of the best BIC; 0 or less: no iteration.
  int nb_iter_stop = 10;
  // The climb after the search may fit refine times as many candidates as
  // the search did; 0: no climb.
  double refine = 0.5;
  // After the climb: each round tries this many ways of merging two classes
  // and splitting a third (0: none), keeps the best if it gains, and climbs
  // again.
  int merge_splits = 12;
  // After the climb: at most this many rounds of moves of several variables
  // at once, each followed by a climb, within a budget of their own
  // (group_share of the climb's; 0: none).
  int group_rounds = 10;
  // How many times those moves draw every block of two or more variables
  // anew.
  int group_redraws = 0;
  // The climb's candidates have their paths set from their posteriors and
  // are given this many more EM iterations when a path changed (0: no such
  // step).
  int climb_path_iterations = 6;
  // After the climb: at most this many rounds of steps on the
  // correspondences (path_steps), each followed by a climb (0: none).
  int path_rounds = 3;
  // Polishing: EM on the final structure until an iteration gains less
  // than polish_tol in log-likelihood, at most polish_maxit iterations.
  double polish_tol = 1e-6;
  int polish_maxit = 1000;

  // --- The runs of an analysis ---------------------------------------------
  // The runs per number of classes after the first: 1 + nb_restart
  // independence runs, and at most as many searched runs.
  int nb_restart = 3;
  // The searched runs of one number of classes stop once their two best
  // BICs lie within `agree` of each other.
  double agree = 0.5;
  // The informed start joins the pairs of variables whose weighted
  // Cramer's V is at least informed_link, into blocks of at most
  // informed_most variables.
  double informed_link = 0.3;
  int informed_most = 3;

  // The settings of a run that makes the chain alone, from one fresh start
  // (the fit entries, the fixed restarts, the independence runs): the
  // defaults with one start and neither the climb nor any move after it.
  static Options chain_alone() {
    Options o;
    o.starts = 1;
    o.refine = 0.0;
    o.merge_splits = 0;
    o.group_rounds = 0;
    o.climb_path_iterations = 0;
    o.path_rounds = 0;
    o.local_moves = local_none;
    o.polished_moves = 0;
    return o;
  }

  // --- The climb on local scores -------------------------------------------
  // local_none: the moves after the chain fit every candidate as a mixture
  // (zk::climb and the moves after it) and nothing follows them;
  // local_after: then the climb on local scores (zk::local_climb) from
  // where they ended, or, in a run of one class (where a local score is the
  // change of the log-likelihood itself), as local_instead; local_instead:
  // the climb on local scores replaces the
  // climb and the moves of several variables (the steps on the
  // correspondences and the merges and splits of classes stay, each
  // followed by that climb).
  static constexpr int local_none = 0, local_after = 1, local_instead = 2;
  int local_moves = local_after;
  // The M-steps of every block that a local candidate fits, the EM
  // iterations of the mixture after a sweep that moved, and the most sweeps.
  int local_iterations = 6;
  int local_sweep_iterations = 6;
  int local_sweeps = 30;
  // The blocks a variable tries: those of its local_partners most
  // associated variables in the class (0: every block), and its own.
  int local_partners = 3;

  // --- The work of a searched run -------------------------------------------
  // The patience of the chain of a searched run of K classes on n distinct
  // rows of d variables: nb_iter_stop, or floor(patience_work / (K^2 d^2 n))
  // when that is smaller, at least 1 (0: nb_iter_stop alone). A chain's
  // iteration costs about K^2 d^2 n: small data sets get the whole
  // patience, large ones a short chain, and the climb on local scores does
  // the rest.
  double patience_work = 4e6;

  // --- Moves judged by the fit they lead to --------------------------------
  // After the polishing of a searched run: the polished_moves moves of
  // highest local score (0: none), each made from the blocks it changes and
  // polished_redraws times from blocks drawn anew, are given
  // polished_iterations EM iterations; the best replaces the fit when it
  // gains, at most polished_rounds times. They are made on data of K classes,
  // n distinct rows and d variables when K d^2 n is at most polished_work
  // (scoring every move of every variable costs about that; 0: any size).
  int polished_moves = 6;
  double polished_work = 2e5;
  static constexpr int polished_redraws = 3;
  static constexpr int polished_iterations = 50;
  static constexpr int polished_rounds = 5;
};

}  // namespace zk

#endif

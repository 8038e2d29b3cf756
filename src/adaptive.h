// The adaptive analysis of zelkora(): for every number of classes the
// independence runs first, then the searched runs as one sequence, the
// first two from the starting structure of the call and from the informed
// start read off the best independence fit, the later ones from the best
// structure so far, until two runs agree.
#ifndef ZELKORA_ADAPTIVE_H
#define ZELKORA_ADAPTIVE_H

#include <Eigen/Dense>
#include <atomic>
#include <functional>
#include <vector>

#include "datafile.h"
#include "options.h"
#include "parameters.h"
#include "runs.h"

namespace zk {

// One run of the plan of an analysis: its number of classes, its number
// among the runs of its kind for that number (1, 2, ...), its seed,
// whether it is searched (else an independence run: its structure fitted
// as it is) and its structure (the labels of every class, the start of a
// searched run).
struct PlannedRun {
  int K = 0, run = 0, seed = 0;
  bool searched = false;
  Eigen::VectorXi labels;
};

// A starting structure per class, read off the fit `fit` of K classes of
// the profiles of df, whose rows are distinct (each profile once, in the
// order of df's rows): in class k the rows are weighted by their counts
// times their posterior probability of k, and the pairs of variables are
// joined in decreasing order of their weighted Cramer's V
// (weighted_association, counting the levels the rows show; ties in the
// order of the pairs), as long as V is at least opt.informed_link
// and the joined block has at most opt.informed_most variables. Returns a
// K x d matrix of labels numbered in their order along the variables.
Eigen::MatrixXi informed_start(const datafile& df, const parameters& fit, int K, const Options& opt);

// The patience of the chain of a searched run of K classes on df (whose
// rows are distinct): opt.nb_iter_stop, or floor(opt.patience_work /
// (K^2 d^2 n)) for n rows of d variables when that is smaller, at least 1;
// opt.nb_iter_stop alone when opt.patience_work or opt.nb_iter_stop is 0
// (no iteration). An iteration of the
// chain costs about K^2 d^2 n.
int searched_patience(const datafile& df, int K, const Options& opt);

// The runs of `plan` in the adaptive analysis with the settings opt, as
// run_sequences() takes them: an independence run makes the chain alone, without an
// iteration; a searched run the chain from its start, the climb and the
// moves after it (opt). The starts of the searched runs are set by
// adaptive_runs().
std::vector<RunSpec> runs_of_plan(const std::vector<PlannedRun>& plan, const Options& opt);

// The sequences of the runs of `plan` that adaptive_runs() makes in its two
// steps: the independence runs, each a sequence of its own, and the
// searched runs of every number of classes, one sequence each (runs in the
// order of their numbers, the first two with a start, agreeing within
// opt.agree).
std::vector<Sequence> independence_sequences(const std::vector<PlannedRun>& plan);
std::vector<Sequence> searched_sequences(const std::vector<PlannedRun>& plan, const Options& opt);

// Makes the analysis of `plan` on the threads of the caller's task arena:
// every searched run with the patience searched_patience() gives it, the
// independence runs, then for every number of classes K the informed
// start from the best of its independence runs (the largest BIC, the
// earliest on ties), then the searched sequences (run 1 of K from its
// labels in every class, run 2 from the informed start). runs =
// runs_of_plan(plan, opt) receives the starts; res[i] is the result of
// plan[i], finished[i] raised (release) once it is written; a searched run
// its sequence did not need stays unmarked. `check` as in run_sequences().
void adaptive_runs(const datafile& df, const std::vector<PlannedRun>& plan, const Options& opt,
                   std::vector<RunSpec>& runs, std::vector<RunResult>& res, std::atomic<int>* finished,
                   const std::function<void()>& check);

}  // namespace zk

#endif

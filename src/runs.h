// The runs of an analysis: one run (a seeded search, the moves that follow
// it and the polishing of its best structure) and the sequences of runs of
// one number of classes, made on the threads of the caller's task arena.
// zelkora() makes exactly these runs; the host only converts its arguments
// and results.
#ifndef ZELKORA_RUNS_H
#define ZELKORA_RUNS_H

#include <Eigen/Dense>
#include <atomic>
#include <cstddef>
#include <functional>
#include <vector>

#include "datafile.h"
#include "model.h"
#include "options.h"
#include "parameters.h"

namespace zk {

// One run of zelkora(): a seeded search, then EM continued on its best
// structure until it converges.
struct RunSpec {
  int K = 0, seed = 0;
  Eigen::VectorXi labels;
  // A start per class (K x d; empty: `labels` in every class) and whether
  // the search is followed by the climb.
  Eigen::MatrixXi start;
  bool climbs = false;
  // The patience, the climb's budget and the polishing.
  Options opt;
};

// The stages of a run after which its history records the BIC: the chain
// (for a fixed structure, its fit), the climb, a move of several variables,
// a round of steps on the correspondences, a merge and split of classes,
// the polishing, and a move judged by the fit it leads to after it.
enum class Stage { chain, climb, group, paths, merge_split, polish, polished };
const char* stage_name(Stage s);

struct HistoryPoint {
  Stage stage;
  double bic;
};

struct RunResult {
  Eigen::MatrixXi omega;
  parameters fit;
  double search_bic = 0.0, search_like = 0.0;
  int iterations = 0;
  bool converged = false;
  std::vector<double> trace;
  bool climbed = false;
  int moves = 0;
  double chain_bic = 0.0, chain_like = 0.0;
  long long chain_fits = 0, climb_fits = 0;
  int merge_split_moves = 0;
  long long merge_split_fits = 0;
  int group_moves = 0;
  long long group_fits = 0;
  int path_moves = 0;
  long long path_sweeps = 0;
  int polished_moves = 0;
  long long polished_fits = 0;
  // The BIC after the chain and after every later stage that changed the
  // fit, in order: each move that gained, each climb that made a move
  // (after the chain or after a move), and the polishing. It records what
  // the run did and changes nothing.
  std::vector<HistoryPoint> history;
  // The wall time of the run in seconds, set by run_sequences (the host's
  // estimate of the time left; not part of the run's result).
  double seconds = 0.0;
};

// Makes the run `spec` into `out`. `check` runs before every iteration,
// candidate fit and polishing iteration, possibly on several threads at
// once; it may throw to stop the run, and the exception leaves here.
void one_run(const datafile& df, const RunSpec& spec, const std::function<void()>& check, RunResult& out);

// The adaptive sequence of the searched runs of one number of classes: its
// runs in order, the first `at_once` of them (1 or more) from the starts
// they were given, made at the same time; each later one from the best
// structure of the sequence so far, made only while its two best runs lie
// more than `agree` apart in BIC. A run outside any sequence is a sequence
// of one.
struct Sequence {
  std::vector<std::size_t> runs;
  std::size_t at_once = 1;
  double agree = 0.0;
};

// Whether the two best BICs of the runs made lie within `agree` of each
// other (a BIC that is not a number counts as minus infinity).
bool runs_agree(const std::vector<double>& bics, double agree);

// The labels of every class renumbered 0, 1, ... in their order of first
// appearance along the variables.
Eigen::MatrixXi compact_labels(const Eigen::MatrixXi& omega);

// Makes the runs of the sequences `seqs` (indices into `specs` and `res`)
// on the threads of the caller's task arena: the first runs of every
// sequence are tasks of their own, longest sequences first (searched runs
// before fixed structures, more classes first); the last of a sequence's
// first runs to end goes on with its later runs. `specs` receives the
// starts of the later runs. `finished[r]` is raised (release) once run r's
// result is written, so that another thread may read it meanwhile; a run
// its sequence did not need stays unmarked. An exception thrown by `check`
// (or any other) ends every run and leaves here once all have ended.
void run_sequences(const datafile& df, const std::vector<Sequence>& seqs, std::vector<RunSpec>& specs,
                   std::vector<RunResult>& res, std::atomic<int>* finished, const std::function<void()>& check);

}  // namespace zk

#endif

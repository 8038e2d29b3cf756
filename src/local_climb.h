// A climb over block structures that judges its candidates by their local
// scores (local_scores.h) under the current posteriors, instead of fitting
// the whole mixture for each of them.
#ifndef ZELKORA_LOCAL_CLIMB_H
#define ZELKORA_LOCAL_CLIMB_H

#include <Eigen/Dense>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "block_law.h"
#include "datafile.h"
#include "model.h"
#include "options.h"
#include "parameters.h"
#include "rng.h"

namespace zk {

struct LocalClimbStats {
  int moves = 0;             // variables moved
  int merges = 0;            // blocks merged
  int sweeps = 0;            // sweeps over the variables made
  long long candidates = 0;  // candidates scored
};

// A move of class k judged by its local score: the structure it leads to
// and the new blocks of class k (label, block; null for a label it
// empties), fitted to the class weights, with its local gain.
struct LocalMove {
  int k = 0;
  Eigen::MatrixXi omega;
  std::vector<std::pair<int, std::unique_ptr<block_law>>> blocks;
  double score = -std::numeric_limits<double>::infinity();
};

// Moves (m, p) to the move c: its blocks installed, the others kept, then
// the criteria and the E-step. The move's blocks are taken.
void apply_move(const datafile& data, model& m, parameters& p, LocalMove& c);

// The `count` moves of (m, p) of highest local score (the earliest on ties,
// classes in turn, each structure once): every variable of every class to
// the blocks that the climb lets it try and to a block of its own, the
// merges of blocks linked by a partner, and every variable alone joined
// with its two most associated variables in the class when both are alone,
// scored as the climb scores its candidates, whatever their sign. Draws
// from g as the climb's candidates do.
std::vector<LocalMove> best_local_moves(const datafile& data, const model& m, const parameters& p, const Options& opt,
                                        std::size_t count, Rng& g);

// The climb from the fit (m, p) (p's probability matrices need not be up to
// date). A sweep takes the classes in turn and, in each, the variables in
// turn: variable j of class k tries every other block of the class (with
// opt.local_partners > 0, the blocks of that many of its most associated
// variables in the class) and, when it is not alone, a block of its own; a
// variable alone is not scored with another variable alone when the
// weighted mutual information of the two (zk::pair_gain_bound, complete
// data) cannot pay the penalty of their block. Each candidate is scored,
// under the class weights of the start of the class's sweep, by the local
// gain of its two changed blocks (the block j leaves and the block it
// joins, each made by its kind from the blocks that hold its variables now,
// block_kind::from_blocks, which for the fitted kind draws nothing, and
// fitted to those weights by opt.local_iterations M-steps) over the same
// two blocks as they are, given the same M-steps, minus the change of the
// penalty. The best candidate moves when it scores more than
// zk::Options::min_gain, followed by an E-step of the mixture. A sweep that
// moved ends with opt.local_sweep_iterations EM iterations. Then pairs of
// blocks of a class, one of them of two variables or more, are scored as
// merges the same way, the best merge of each class made when it gains
// (then the same EM). The sweeps repeat until neither moves anything, at
// most opt.local_sweeps times. Returns with p's probability matrices and
// criteria up to date.
//
// With opt.local_partners > 0 the sweeps after the first try only what the
// moves of the sweep before may have changed: a variable tries its moves
// again when a move of that sweep changed its block or the block of one of
// its 2 * local_partners most associated variables; a pair of blocks tries
// the merge when a variable of one has such a partner in the other and,
// after the first sweep, one of them holds a variable that a move of the
// same sweep marked so (a merge marks nothing). The association of every
// class is read on sweeps 0, 1, 2, 4, 8, ... and kept between.
//
// The candidates of one variable (and the merges of one class) are scored
// in parallel, candidate i drawing from g where the draws of candidates
// 0 ... i - 1 end, all of them known before they run: the result follows
// from g's state whatever the number of threads. `check` runs before every
// variable and merge step and may throw to stop.
LocalClimbStats local_climb(const datafile& data, model& m, parameters& p, const Options& opt, Rng& g,
                            const std::function<void()>& check = std::function<void()>());

}  // namespace zk

#endif

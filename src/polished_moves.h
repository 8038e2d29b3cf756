// Moves judged by the fit they lead to. The climb on local scores judges a
// move under the posteriors of the fit it starts from; a move that pays only
// once the classification has followed it (a class that grows as its block
// grows) scores a little below zero there and is never made, and EM from the
// blocks a move is made of may end in another optimum than the move's best.
// The moves of highest local score, whatever its sign, are therefore each
// made on a copy of the polished fit, from the blocks they change and from
// blocks drawn anew, and given EM iterations; the best that beats the
// polished fit replaces it.
#ifndef ZELKORA_POLISHED_MOVES_H
#define ZELKORA_POLISHED_MOVES_H

#include <functional>
#include <vector>

#include "candidates.h"
#include "datafile.h"
#include "options.h"
#include "rng.h"

namespace zk {

struct PolishedMovesStats {
  int moves = 0;           // moves that replaced the fit
  long long polishes = 0;  // candidates polished
};

// Whether polished_moves() makes anything on data df with K classes:
// opt.polished_moves > 0 and K d^2 n at most opt.polished_work (d variables,
// n distinct rows; 0: any size).
bool polished_moves_apply(const datafile& df, int K, const Options& opt);

// From the polished fit cur (its polishing in trace, converged and
// iterations): rounds of the opt.polished_moves moves of highest local score
// (zk::best_local_moves), each made on a copy of cur from the blocks it
// changes (zk::apply_move) and Options::polished_redraws more times by the
// neighbour start (zk::NeighbourFits, its changed blocks drawn anew), every
// candidate then given Options::polished_iterations EM iterations; the
// candidate of highest BIC replaces cur when it beats cur's BIC by more than
// Options::min_gain and is polished (opt.polish_tol, opt.polish_maxit, into
// trace, converged and iterations), and the next round starts from it. At
// most Options::polished_rounds rounds; the first that replaces nothing ends
// them. The candidates are fitted in parallel, each drawing where the draws
// of those before it end, so the result is the same on any number of
// threads. `check` runs before every round, candidate and EM iteration.
PolishedMovesStats polished_moves(const datafile& df, Candidate& cur, const Options& opt, Rng& g,
                                  const std::function<void()>& check, std::vector<double>& trace, bool& converged,
                                  int& iterations);

}  // namespace zk

#endif

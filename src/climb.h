// The greedy climb that follows a chain in zelkora(): one variable of one
// class at a time moves to the block that raises the BIC most.
#ifndef ZELKORA_CLIMB_H
#define ZELKORA_CLIMB_H

#include "candidates.h"
#include "datafile.h"
#include "options.h"
#include "rng.h"

namespace zk {

// Greedy climb from the fit `current` over the moves of the search. In
// every class, variable by variable, the variable tries the blocks of its
// Options::partners most associated variables in that class
// (class_association() of the fit at the start of the class) and, when it
// is not alone, a new block; each candidate is fitted as the search fits
// it (neighbour start from the current fit) and the best one replaces
// `current` when it beats its BIC by more than Options::min_gain. Sweeps
// over all classes and variables repeat until one moves nothing or
// max_fits candidates have been fitted. Returns the number of moves made,
// and stores in *fits_made (when given) the number of candidates fitted.
//
// The candidates of several consecutive variables are fitted at once, as
// if the earlier ones did not move, with the draws a one-by-one climb
// gives them; the fits after a variable that moves are dropped (they do
// not count in *fits_made, and g ends where a one-by-one climb leaves
// it). So the result follows from g's state whatever the number of
// threads; on_fit runs before every candidate fit, dropped ones included,
// possibly on several threads at once.
//
// With opt.climb_path_iterations > 0, every candidate then has the paths
// of the blocks of its class set from its own posteriors and, when a path
// changed, that many more EM iterations (refit_class_paths): a move is
// judged with the correspondences that suit it. This draws nothing.
int climb(const datafile& data, Candidate& current, const Options& opt, long long max_fits, Rng& g,
          const Callback& on_fit = Callback(), long long* fits_made = nullptr);

}  // namespace zk

#endif

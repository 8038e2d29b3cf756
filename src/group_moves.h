// Moves of several variables of one class at once, after the climb: pairs
// of variables moved together, blocks drawn anew, blocks merged.
#ifndef ZELKORA_GROUP_MOVES_H
#define ZELKORA_GROUP_MOVES_H

#include "candidates.h"
#include "datafile.h"
#include "options.h"
#include "rng.h"

namespace zk {

// Class by class, every pair of variables of a block of three or more
// tries the blocks of its Options::partners most associated variables and
// a new block, every block of two variables or more is moved whole to a
// new label opt.group_redraws times (so that the neighbour start draws it
// anew), and every block tries the merge with the blocks of its
// Options::partners most associated variables; each candidate is fitted
// by the neighbour start (candidate i drawing where the draws of
// candidates 0 ... i - 1 end, in parallel, NeighbourFits), and the best of
// the first class with a gain of more than Options::min_gain replaces
// `current`. At most max_fits candidates; *fits_made gets their number.
// Returns whether it moved. With opt.climb_path_iterations > 0 every
// candidate then takes the step on the paths of its class that the
// climb's candidates take.
bool group_moves(const datafile& data, Candidate& current, const Options& opt, long long max_fits, Rng& g,
                 const Callback& on_fit = Callback(), long long* fits_made = nullptr);

}  // namespace zk

#endif

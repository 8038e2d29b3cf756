// Moves between classifications after the climb: two classes merged into
// one and a third split in two, so that K stays the same.
#ifndef ZELKORA_MERGE_SPLIT_H
#define ZELKORA_MERGE_SPLIT_H

#include <array>
#include <vector>

#include "candidates.h"
#include "datafile.h"
#include "options.h"
#include "parameters.h"
#include "rng.h"

namespace zk {

// Classes i and j of the fit `from` (its parameters holding their
// probability matrices) become one class, whose posterior probabilities
// are the sum of theirs and whose structure and blocks are those of the
// heavier of the two (i on ties), and class k becomes two, each profile's
// posterior of k shared as u and 1 - u (u drawn per profile from g, in the
// order of the profiles), both with k's structure and blocks. The merged
// class takes position i, the halves positions j and k; the others stay.
// From that posterior: an M-step, then `iterations` EM iterations and the
// criteria. Draws exactly data.nbprofil numbers; three classes that are
// not different ones throw std::invalid_argument.
Candidate merge_split_start(const datafile& data, const Candidate& from, int i, int j, int k, int iterations, Rng& g);

// The triples (i, j, k) to try, at most `count`: the pairs of classes in
// decreasing order of the overlap of their posteriors (sum of w t_i t_j
// over the norms of t_i and t_j, w the counts), the class to split in
// decreasing order of its misfit (the mean of minus the log of its class
// probability over the profiles, weighted by w t_k): first every pair
// with its worst fitted other class, then with its second worst, ...
std::vector<std::array<int, 3>> merge_split_triples(const datafile& data, const parameters& p, int count);

// One round of those moves from `current`, opt.merge_splits triples: the
// triples are fitted with Options::merge_split_screen EM iterations (in
// parallel, triple t drawing where the draws of triples 0 ... t - 1 end),
// the Options::merge_split_kept best of them (the earlier on ties) are
// given the rest of Options::merge_split_iterations, and the best of those
// (the earliest on ties) replaces `current` when its BIC beats that of the
// current fit given Options::merge_split_iterations by more than
// Options::min_gain. Returns whether it did; g
// ends after the draws of every triple, and the fit holds its probability
// matrices. on_fit runs before every fit, possibly on several threads at
// once. *fits_made (when given) gets the number of triples fitted (none
// below 3 classes).
bool merge_split(const datafile& data, Candidate& current, const Options& opt, Rng& g,
                 const Callback& on_fit = Callback(), long long* fits_made = nullptr);

}  // namespace zk

#endif

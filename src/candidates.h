// What every move of the search shares: a structure with its fitted
// parameters as one value, the rule that compares their BICs, and the
// fitting of many candidates from one fit in parallel, each with the draws
// a one-by-one fitting would give it, in waves that hold their
// probability matrices within the candidate budget.
#ifndef ZELKORA_CANDIDATES_H
#define ZELKORA_CANDIDATES_H

#include <Eigen/Dense>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "datafile.h"
#include "model.h"
#include "parallel.h"
#include "parameters.h"
#include "rng.h"

namespace zk {

// Called before every fit of a move; it may throw to stop the move (the
// host uses it to honour a user interrupt). Candidates are fitted in
// parallel, so it may run on several threads at once.
using Callback = std::function<void()>;

// A block structure and its fitted parameters: the fit a move starts from
// and each of its candidates.
struct Candidate {
  model structure;
  parameters fit;
};

// A score or BIC that is not a number counts as minus infinity.
inline double score_of(double bic) { return bic != bic ? -std::numeric_limits<double>::infinity() : bic; }

// The index i < count whose BIC bic(i) scores highest above `floor` (the
// earliest on ties), or count when none does.
template <typename Bic>
std::size_t best_above(double floor, std::size_t count, Bic bic) {
  double best = floor;
  std::size_t chosen = count;
  for (std::size_t i = 0; i < count; ++i)
    if (score_of(bic(i)) > best) {
      best = score_of(bic(i));
      chosen = i;
    }
  return chosen;
}

// task(0), ..., task(count - 1) in parallel, `wave` at a time.
template <typename F>
void in_waves(std::size_t count, std::size_t wave, F task) {
  for (std::size_t first = 0; first < count; first += wave) {
    const std::size_t n = std::min(wave, count - first);
    for_each_index(n, [&](std::size_t j) { task(first + j); });
  }
}

// How many fits of structure m may hold their probability matrices at once
// within the candidate budget: all `count` of them on small problems, at
// least one.
std::size_t wave_size(const model& m, Eigen::Index profiles, std::size_t count);

// Smallest label that no variable in row k of omega carries (labels above
// d do not matter: d labels 0 ... d - 1 are enough for d variables).
int free_label(const Eigen::MatrixXi& omega, Eigen::Index k);

// The posterior probabilities of the fit: the joint probabilities of every
// profile divided by their sum (a profile that no class produces shared
// equally, as the M-step shares it).
Eigen::MatrixXd posteriors(const parameters& p);

// The paths of the blocks of class k of (m, p) set from the fit's own
// posteriors (block_law::refit_discrete), then `iterations` EM iterations
// when a path changed (iterations <= 0: nothing). Draws nothing.
void refit_class_paths(const datafile& data, const model& m, parameters& p, int k, int iterations);

// Candidates of class k fitted by the neighbour start from the fit `from`
// (which holds its probability matrices): candidate i draws from the
// generator where the draws of candidates 0 ... i - 1 end, the number of
// draws of each being known before it is fitted, so that every candidate
// gets the draws a one-by-one fitting gives it, whatever the order in which
// the threads fit them. With path_iterations > 0 every candidate then takes
// the step on the paths of class k (refit_class_paths). A candidate
// releases its probability matrices once scored; take() rebuilds them.
class NeighbourFits {
 public:
  NeighbourFits(const datafile& data, const Candidate& from, int k, int path_iterations = 0);

  // Adds the candidate of structure omega.
  void add(const Eigen::MatrixXi& omega);
  std::size_t size() const { return structures_.size(); }
  // The draws of candidates 0 ... i - 1 (i = size(): of all of them).
  std::uint64_t draws_before(std::size_t i) const { return i < starts_.size() ? starts_[i] : total_; }
  // How many of `count` fits at once hold their probability matrices
  // within the candidate budget.
  std::size_t wave(std::size_t count) const { return wave_size(from_.structure, data_.mat_datafile.rows(), count); }

  // Fits candidates first ... first + n - 1 in parallel from g (which is
  // left as it is), with `also`, when given, as one more task beside them;
  // on_fit runs before every candidate. A fit that made another number of
  // draws than predicted throws std::logic_error.
  void fit(std::size_t first, std::size_t n, const Rng& g, const Callback& on_fit,
           const std::function<void()>& also = std::function<void()>());
  // Fits every candidate, and `also` when given, in waves.
  void fit_all(const Rng& g, const Callback& on_fit, const std::function<void()>& also = std::function<void()>());

  double bic(std::size_t i) const { return fits_[i].bic; }
  // Candidate i, moved out, with its probability matrices.
  Candidate take(std::size_t i);

 private:
  void fit_one(std::size_t i, const Rng& g, const Callback& on_fit);

  const datafile& data_;
  const Candidate& from_;
  int k_, path_iterations_;
  std::vector<model> structures_;
  std::vector<parameters> fits_;
  std::vector<std::uint64_t> starts_, consumes_;
  std::uint64_t total_ = 0;
};

}  // namespace zk

#endif

// Local scores of structure moves: a move in class k (a variable moved to
// another block or to a block of its own, two blocks merged) changes at most
// two blocks of that class, so it is judged by what those blocks add to the
// expected complete-data log-likelihood under the current posteriors,
//   sum_i w_i t_ik [log p_new(x_i) - log p_old(x_i)],
// minus the change of the BIC penalty, each changed block fitted to the
// weights w_i t_ik by its own M-step. A candidate then costs a pass over the
// profiles for its blocks' variables, not a fit of the whole mixture. A move
// whose gain is positive, followed by an E-step, never lowers the
// likelihood (it raises the expected complete-data log-likelihood, as an
// M-step does); with one class the gain is the change of the log-likelihood
// itself.
#ifndef ZELKORA_LOCAL_SCORES_H
#define ZELKORA_LOCAL_SCORES_H

#include <Eigen/Dense>
#include <cstdint>
#include <memory>
#include <vector>

#include "block_kinds.h"
#include "block_law.h"
#include "datafile.h"
#include "model.h"
#include "parameters.h"
#include "rng.h"

namespace zk {

// The weights of class k under the posteriors of a fit's last E-step: t[i]
// the posterior of profile i (a profile that no class produces shared
// equally, as the M-step shares it), te[i] = t[i] times its count, sum_te
// their sum from the left.
struct ClassWeights {
  Eigen::VectorXd t, te;
  double sum_te = 0.0;
  // log N, N the number of individuals (the counts of the profiles added in
  // their order), for the penalties of the blocks.
  double log_n = 0.0;
};
ClassWeights class_weights(const datafile& data, const parameters& p, int k);

// sum_i te[i] log p(x_i) over the profiles of positive weight: the share of
// one block in the expected complete-data log-likelihood of its class. A
// profile whose block probability is below the normal range of doubles is
// taken on the scaled route.
double block_score(const datafile& data, const block_law& b, const double* te);

// `iterations` weighted M-steps of block b alone (the E-step of the block
// before each: its own probabilities), then its discrete parameters set
// from the same weights (block_law::refit_discrete) and, when they changed,
// `iterations` more; returns the block's block_score after them. Draws
// nothing. A block reads only the codes of its own variables, so when the
// profiles show few patterns of those codes (and its kind can move,
// block_law::moved_to) it is fitted and scored on one row per pattern,
// weighted by the summed weights of the pattern's profiles, then moved
// back to the data set's profiles: the same estimates but for the order of
// the sums, at a fraction of the work.
double fit_locally(const datafile& data, std::unique_ptr<block_law>& b, const ClassWeights& w, int iterations);

// The score fit_locally gives a copy of b, b left as it is (the fitted copy
// is not moved back to the data set's profiles): what the blocks of a
// candidate must beat.
double refitted_score(const datafile& data, const block_law& b, const ClassWeights& w, int iterations);

// The block of label b in class k of m made by its kind from the blocks of
// the class that now hold its variables (`parts`, see current_blocks) and
// the class posteriors (block_kind::from_blocks: the fitted kind keeps the
// parts' correspondence and sets only what is new to it, without a draw),
// then fitted locally; its block_score into *score when given. Makes
// exactly draws_of_local_fit(data, kinds, m.var_block[k][b]) draws from g.
std::unique_ptr<block_law> local_block(const datafile& data, const block_kinds& kinds, const model& m, int k, int b,
                                       const std::vector<const block_law*>& parts, const ClassWeights& w,
                                       int iterations, Rng& g, double* score = nullptr);
std::uint64_t draws_of_local_fit(const datafile& data, const block_kinds& kinds, const Eigen::VectorXi& vars);

// The blocks of class k of the fit (m, p) that hold the variables vars,
// each once, in increasing order of their labels.
std::vector<const block_law*> current_blocks(const model& m, const parameters& p, int k, const Eigen::VectorXi& vars);

// The BIC penalty of a block of the variables vars: its free parameters
// times log(N) / 2, N the number of individuals.
double block_penalty(const datafile& data, const block_kinds& kinds, const Eigen::VectorXi& vars);
// The same with log N given (ClassWeights::log_n).
double block_penalty(const datafile& data, const block_kinds& kinds, const Eigen::VectorXi& vars, double log_n);

// The local gain of replacing the blocks `before` by the blocks `after`
// (null entries are absent blocks) in one class: the difference of their
// block_score sums. Larger is better.
double local_gain(const datafile& data, const std::vector<const block_law*>& before,
                  const std::vector<const block_law*>& after, const double* te);

// What a block of variables a and b can gain over the two blocks of one
// variable fitted to the weights w (their weighted margins): the gain of the
// saturated table of the pair, sum over its cells of
// W_ab log(W_ab W / (W_a W_b)) (W the sum of the weights), the weighted
// mutual information of a and b times W. For complete profiles only.
double pair_gain_bound(const datafile& data, const ClassWeights& w, int a, int b);

}  // namespace zk

#endif

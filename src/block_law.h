// The distribution of one block of variables inside one class: what the
// mixture, the density of new rows, the class marginals and the draw of
// individuals ask of a block, whatever its kind. `param_block` is the
// kind this package fits (an independence part and a dependency part
// along a correspondence of modalities); DEVELOPERS.md shows how another
// kind joins.
//
// The profiles are the rows of an integer matrix of codes (1 ... m_j for
// an answer, 0 for a missing one) whose columns are all the variables; a
// block reads the columns of its own variables. Every operation but
// probability_scaled works on all profiles at once, so such a call is made
// once per block, never once per profile; probability_scaled gives one
// profile's probability, for the few profiles whose product falls below
// the range of doubles.
#ifndef ZELKORA_BLOCK_LAW_H
#define ZELKORA_BLOCK_LAW_H

#include <Eigen/Dense>
#include <cstddef>
#include <memory>
#include <vector>

#include "scaled.h"

namespace zk {

// A source of draws for the draw of individuals: the caller decides which
// generator stands behind it (R's, for simulate()).
class Draws {
 public:
  virtual ~Draws() = default;
  // m indices in 1 ... p.size(), drawn with replacement with probabilities p.
  virtual void categorical(const Eigen::VectorXd& p, int m, int* out) = 0;
  // m uniform numbers in [0, 1).
  virtual void uniform(int m, double* out) = 0;
};

// A block's parameters as the R boundary hands them to R: variables
// (0-based columns), one probability vector per variable, and for a
// dependency part its weight, its distribution and its paths (q x levels
// of tau, 0-based modalities; empty for one variable).
struct BlockParameters {
  std::vector<int> vars;
  std::vector<Eigen::VectorXd> alpha;
  double rho = 0.0;
  Eigen::VectorXd tau;
  Eigen::MatrixXi delta;
};

class block_law;

// What a kind offers for its blocks of one variable of one class taken
// together: the E-step's class product and the M-step of all of them in one
// pass over the profiles (several code columns at a time), where one block
// at a time would make a pass each. The blocks handed in are blocks of one
// variable whose batch() is this object (blocks[s] on the column cols[s] of
// the profiles); each keeps no block probabilities.
class single_batch {
 public:
  virtual ~single_batch() = default;
  // post[i] multiplied by each block's probability of profile i, the blocks
  // in the order given, every product formed as the blocks' own
  // probabilities_times would form it one block after the other. No column
  // of block probabilities is written.
  virtual void times(const block_law* const* blocks, const int* cols, std::size_t nb, const Eigen::MatrixXi& profiles,
                     double* post) const = 0;
  // The M-step of every block from the class weights te alone (te[i]: the
  // weight of profile i in the class), each block re-estimated as its own
  // mstep would re-estimate it.
  virtual void mstep(block_law* const* blocks, const int* cols, std::size_t nb, const Eigen::MatrixXi& profiles,
                     const double* te) const = 0;
};

class block_law {
 public:
  virtual ~block_law() = default;

  // The block's variables, 0-based columns of the profiles, in block order.
  virtual const Eigen::VectorXi& variables() const = 0;
  // The block probability of every profile into out[0 .. n-1].
  virtual void probabilities(const Eigen::MatrixXi& profiles, double* out) const = 0;
  // The same, each entry also multiplied into post[i] (the class product
  // of the E-step). A kind may do both in one pass. out is null when the
  // block keeps no probabilities (keeps_probabilities()): then only post
  // is multiplied.
  virtual void probabilities_times(const Eigen::MatrixXi& profiles, double* out, double* post) const {
    std::vector<double> own;
    if (!out) {
      own.resize(static_cast<std::size_t>(profiles.rows()));
      out = own.data();
    }
    probabilities(profiles, out);
    for (Eigen::Index i = 0; i < profiles.rows(); ++i) post[i] *= out[i];
  }
  // Whether mstep reads the block probabilities of the last E-step. The
  // mixture keeps them only for the blocks that do.
  virtual bool keeps_probabilities() const { return true; }
  // For a block of one variable that keeps no probabilities: the batch that
  // multiplies it into the class product and re-estimates it together with
  // the class's other blocks of one variable that give the same batch. Null
  // (the default) for a block that goes through the profiles on its own.
  virtual const single_batch* batch() const { return nullptr; }
  // The block probability of profile i as a scaled value, for profiles
  // whose plain probability leaves the normal range of doubles.
  virtual scaled probability_scaled(const Eigen::MatrixXi& profiles, Eigen::Index i) const = 0;
  // Its natural logarithm, for rows that were not fitted (new data).
  virtual double log_probability(const Eigen::MatrixXi& profiles, Eigen::Index i) const = 0;
  // The weighted M-step: proba the block probabilities of the last E-step
  // (null when the block keeps none), te[i] the weight of profile i in the
  // class (posterior times count), sum_te their sum (in increasing order of
  // the profiles, the same for every block of the class).
  virtual void mstep(const Eigen::MatrixXi& profiles, const double* proba, const double* te, double sum_te) = 0;
  // A step on the block's discrete parameters, the others held: te[i] the
  // weight of profile i in the class (posterior times count). Returns
  // whether anything changed; the block probabilities of the last E-step
  // are then out of date. A kind without discrete parameters does nothing.
  virtual bool refit_discrete(const Eigen::MatrixXi& profiles, const double* te) {
    (void)profiles;
    (void)te;
    return false;
  }
  // The number of free parameters.
  virtual int free_parameters() const = 0;
  // The probabilities of the levels of the block's variable j (its place
  // in the block).
  virtual Eigen::VectorXd marginal(Eigen::Index j) const = 0;
  // m individuals into out, an m x q matrix of codes by columns (q the
  // number of variables).
  virtual void draw(int m, Draws& source, int* out) const = 0;
  virtual BlockParameters parameters() const = 0;
  // A copy of this block, of its own kind.
  virtual std::unique_ptr<block_law> clone() const = 0;
  // A copy of this block, its parameters unchanged, for other profiles
  // whose rows with a missing answer are `incomplete` (increasing; null
  // for none): whatever the block lists of the profiles it was built on is
  // listed anew for these. Null (the default) for a kind that cannot move:
  // the callers then keep to the profiles of the data set.
  virtual std::unique_ptr<block_law> moved_to(const Eigen::MatrixXi& profiles,
                                              std::shared_ptr<const std::vector<int>> incomplete) const {
    (void)profiles;
    (void)incomplete;
    return nullptr;
  }
  // The local fit of the block to the class weights te of the profiles (the
  // rows of `profiles`, on which the block was made; sum_te the sum of te):
  // `iterations` M-steps, each from the block probabilities it holds, then
  // refit_discrete and, when that changed anything, `iterations` more, the
  // score sum_i te[i] log p(x_i) of the fitted block into `score`. False
  // (the default, and nothing changed) when the kind leaves that to the
  // caller, who then runs the M-steps through probabilities() and mstep().
  // A kind gives it when it can fit faster than by passes over every
  // profile; its estimates are those of such passes but for the order of
  // the sums.
  virtual bool fit_to_weights(const Eigen::MatrixXi& profiles, const double* te, double sum_te, int iterations,
                              double& score) {
    (void)profiles;
    (void)te;
    (void)sum_te;
    (void)iterations;
    (void)score;
    return false;
  }
};

// One slot of a mixture's blocks (class, label), holding a block of any
// kind by value: copying the slot copies its block (clone()). An empty
// slot is a label that no variable of the class carries.
class block_slot {
 public:
  block_slot() = default;
  explicit block_slot(std::unique_ptr<block_law> b) : b_(std::move(b)) {}
  block_slot(const block_slot& other) : b_(other.b_ ? other.b_->clone() : nullptr) {}
  block_slot(block_slot&& other) noexcept = default;
  block_slot& operator=(const block_slot& other) {
    if (this != &other) b_ = other.b_ ? other.b_->clone() : nullptr;
    return *this;
  }
  block_slot& operator=(block_slot&& other) noexcept = default;
  ~block_slot() = default;

  explicit operator bool() const { return b_ != nullptr; }
  block_law* get() { return b_.get(); }
  const block_law* get() const { return b_.get(); }
  block_law* operator->() { return b_.get(); }
  const block_law* operator->() const { return b_.get(); }
  block_law& operator*() { return *b_; }
  const block_law& operator*() const { return *b_; }

 private:
  std::unique_ptr<block_law> b_;
};

}  // namespace zk

#endif

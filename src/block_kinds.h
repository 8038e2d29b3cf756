// The kinds of block a mixture can hold, and the one place that decides the
// kind of a block and makes it: its random start, its start in a
// neighbouring structure, the draws either start makes, its count of free
// parameters and a block rebuilt from the parameters R hands back. The
// mixture (`parameters`) and the R boundary make every block through a
// `block_kinds` and call it through `block_law` only.
#ifndef ZELKORA_BLOCK_KINDS_H
#define ZELKORA_BLOCK_KINDS_H

#include <Eigen/Dense>
#include <cstdint>
#include <memory>
#include <vector>

#include "block_law.h"
#include "datafile.h"
#include "model.h"
#include "rng.h"

namespace zk {

// One kind of block, as the mixture makes it. A block is given by the
// structure m, its class k and its label b (its variables are
// m.var_block[k][b]); w holds the weight of every profile in class k (ones
// for a fresh start). Every operation that draws takes the generator last.
class block_kind {
 public:
  virtual ~block_kind() = default;
  // Whether this kind takes a block of the variables vars (0-based columns,
  // in block order) with the modalities mod.
  virtual bool takes(const Eigen::VectorXi& vars, const Eigen::VectorXi& mod) const = 0;
  // The free parameters of such a block, from its modalities alone.
  virtual int free_parameters(const Eigen::VectorXi& mod) const = 0;
  // A new block drawn at random (the fresh start of a mixture).
  virtual std::unique_ptr<block_law> start(const datafile& data, const model& m, int k, int b, const Eigen::VectorXd& w,
                                           Rng& g) const = 0;
  // A block drawn anew because it changed in a neighbouring structure
  // (the neighbour start; unchanged blocks are copied instead). The same as
  // start() unless the kind improves a start there.
  virtual std::unique_ptr<block_law> restart(const datafile& data, const model& m, int k, int b,
                                             const Eigen::VectorXd& w, Rng& g) const {
    return start(data, m, k, b, w, g);
  }
  // The draws restart() makes for a block of the variables vars: known
  // before it runs, from the data and the variables alone, so that the
  // candidates of a search iteration can draw in parallel.
  virtual std::uint64_t draws_of_restart(const datafile& data, const Eigen::VectorXi& vars) const = 0;
  // The block of label b in class k of m made from blocks of the same class
  // that hold its variables (`parts`: each of its variables in at most one
  // of them; a variable in none is new to it) and the class weights w: the
  // candidate of a move judged under the current posteriors (a variable
  // joining a block, blocks merging), which then takes its own M-steps. By
  // default the block is drawn anew (restart); a kind that can carry the
  // parts over draws nothing.
  virtual std::unique_ptr<block_law> from_blocks(const datafile& data, const model& m, int k, int b,
                                                 const std::vector<const block_law*>& parts, const Eigen::VectorXd& w,
                                                 Rng& g) const {
    (void)parts;
    return restart(data, m, k, b, w, g);
  }
  // The draws from_blocks() makes for a block of the variables vars, known
  // before it runs (by default those of restart()).
  virtual std::uint64_t draws_of_from_blocks(const datafile& data, const Eigen::VectorXi& vars) const {
    return draws_of_restart(data, vars);
  }
  // The block whose parameters R hands back (checked by the boundary).
  virtual std::unique_ptr<block_law> from_parameters(const BlockParameters& p) const = 0;
};

// The kinds a mixture may hold, asked in order: the first that takes a
// block makes it. Immutable once built; a mixture keeps a pointer to its
// kinds, which must outlive it.
class block_kinds {
 public:
  explicit block_kinds(std::vector<std::shared_ptr<const block_kind>> kinds);
  // The kinds this package fits (the registration, in block_kinds.cpp).
  static const block_kinds& standard();
  // The kind of a block of the variables vars with the modalities mod;
  // an error (std::invalid_argument) when no kind takes it.
  const block_kind& kind_of(const Eigen::VectorXi& vars, const Eigen::VectorXi& mod) const;
  const block_kind& kind_of(const datafile& data, const Eigen::VectorXi& vars) const {
    return kind_of(vars, data.Get_modalite(vars));
  }
  // The block of the kind that takes p's variables with p's levels.
  std::unique_ptr<block_law> from_parameters(const BlockParameters& p) const;

 private:
  std::vector<std::shared_ptr<const block_kind>> kinds_;
};

}  // namespace zk

#endif

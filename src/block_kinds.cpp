#include "block_kinds.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "param_block.h"

namespace zk {

block_kinds::block_kinds(std::vector<std::shared_ptr<const block_kind>> kinds) : kinds_(std::move(kinds)) {}

// The registration: every kind the package fits, the first that takes a
// block making it. A further kind joins this list ahead of the kinds that
// would otherwise take its blocks.
const block_kinds& block_kinds::standard() {
  static const block_kinds kinds({param_block::kind()});
  return kinds;
}

const block_kind& block_kinds::kind_of(const Eigen::VectorXi& vars, const Eigen::VectorXi& mod) const {
  for (const auto& k : kinds_)
    if (k->takes(vars, mod)) return *k;
  throw std::invalid_argument("no kind of block takes a block of " + std::to_string(vars.size()) + " variables");
}

std::unique_ptr<block_law> block_kinds::from_parameters(const BlockParameters& p) const {
  Eigen::VectorXi vars(static_cast<Eigen::Index>(p.vars.size())), mod(static_cast<Eigen::Index>(p.vars.size()));
  for (std::size_t j = 0; j < p.vars.size(); ++j) {
    vars[j] = p.vars[j];
    mod[j] = j < p.alpha.size() ? static_cast<int>(p.alpha[j].size()) : 0;
  }
  return kind_of(vars, mod).from_parameters(p);
}

}  // namespace zk

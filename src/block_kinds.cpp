// The registration of the kinds of block, and the maker of the kind fitted
// today (`param_block`): the one unit that knows both the kinds and the
// blocks, so that the blocks' own units include nothing of the kinds.
#include "block_kinds.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "options.h"
#include "param_block.h"

using Eigen::MatrixXi;
using Eigen::VectorXd;
using Eigen::VectorXi;

// ---------------------------------------------------------------------------
// The fitted kind as the mixture makes it

namespace {

int largest_code(const MatrixXi& mat, int var) {
  const int* x0 = mat.col(var).data();
  int top = 0;
  for (Eigen::Index i = 0; i < mat.rows(); ++i)
    if (x0[i] > top) top = x0[i];
  return top;
}

// A block drawn anew in a neighbouring structure has its correspondence
// improved when it has two or more variables and its first variable shows
// a code above zk::Options::optimise_above among the profiles.
bool improved_after_restart(const MatrixXi& mat, const VectorXi& vars) {
  return vars.size() >= 2 && largest_code(mat, vars[0]) > zk::Options::optimise_above;
}

class fitted_kind final : public zk::block_kind {
 public:
  bool takes(const VectorXi&, const VectorXi&) const override { return true; }
  int free_parameters(const VectorXi& mod) const override { return param_block::free_parameters(mod); }
  std::unique_ptr<zk::block_law> start(const datafile& data, const model& m, int k, int b, const VectorXd& w,
                                       zk::Rng& g) const override {
    return std::make_unique<param_block>(k, b, data, m, w, 1, g);
  }
  std::unique_ptr<zk::block_law> restart(const datafile& data, const model& m, int k, int b, const VectorXd& w,
                                         zk::Rng& g) const override {
    auto B = std::make_unique<param_block>(k, b, data, m, w, 1, g);
    if (improved_after_restart(data.mat_datafile, m.var_block[k][b]))
      *B = B->Optimise_gamma(k, b, data, m, zk::Options::proposals, w, data.eff_datafile, g);
    return B;
  }
  std::uint64_t draws_of_restart(const datafile& data, const VectorXi& vars) const override {
    const VectorXi mod = data.Get_modalite(vars);
    std::uint64_t n = param_block::draws_of_generation(mod);
    if (improved_after_restart(data.mat_datafile, vars))
      n += param_block::draws_of_optimisation(mod, zk::Options::proposals);
    return n;
  }
  std::unique_ptr<zk::block_law> from_blocks(const datafile& data, const model& m, int k, int b,
                                             const std::vector<const zk::block_law*>& parts, const VectorXd& w,
                                             zk::Rng&) const override {
    // Parts of another kind carry nothing over: their variables are taken
    // as new to the block.
    std::vector<const param_block*> own;
    for (const zk::block_law* p : parts)
      if (const auto* q = dynamic_cast<const param_block*>(p)) own.push_back(q);
    return std::make_unique<param_block>(param_block::joined(data, m.var_block[k][b], own, w));
  }
  std::uint64_t draws_of_from_blocks(const datafile&, const VectorXi&) const override { return 0; }
  std::unique_ptr<zk::block_law> from_parameters(const zk::BlockParameters& p) const override {
    auto B = std::make_unique<param_block>();
    const Eigen::Index q = static_cast<Eigen::Index>(p.vars.size());
    B->block_vars.resize(q);
    for (Eigen::Index j = 0; j < q; ++j) B->block_vars[j] = p.vars[j];
    B->alpha = p.alpha;
    B->rho = p.rho;
    B->tau = p.tau;
    B->delta = p.delta;
    // No data set: the block lists the profiles it is asked about itself.
    B->unlisted = true;
    return B;
  }
};

}  // namespace

std::shared_ptr<const zk::block_kind> param_block::kind() {
  static const std::shared_ptr<const zk::block_kind> k = std::make_shared<const fitted_kind>();
  return k;
}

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

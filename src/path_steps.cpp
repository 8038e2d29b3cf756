#include "path_steps.h"

#include <vector>

namespace zk {

bool path_steps(const datafile& data, Candidate& current, const Callback& on_fit, long long* fits_made) {
  const int sweeps = Options::path_sweeps, iterations = Options::path_iterations;
  const model& m = current.structure;
  parameters& p = current.fit;
  if (fits_made) *fits_made = 0;
  const Eigen::MatrixXi& mat = data.mat_datafile;
  const Eigen::Index n = mat.rows();
  if (p.proba_post.rows() != n || p.proba_block.size() != p.param_blocks.size() ||
      p.proba_column.size() != p.param_blocks.size())
    p.Probapost(m, mat);
  // Each sweep sets the paths of every block from the posteriors of the
  // last E-step, then continues the EM; the sweeps stop at one that
  // changes no path.
  parameters q = p;
  std::vector<double> te(static_cast<std::size_t>(n));
  int done = 0;
  for (int s = 0; s < sweeps; ++s) {
    const Eigen::MatrixXd t = posteriors(q);
    bool changed = false;
    for (std::size_t k = 0; k < q.param_blocks.size(); ++k) {
      for (Eigen::Index i = 0; i < n; ++i) te[i] = t(i, static_cast<Eigen::Index>(k)) * data.eff_datafile[i];
      for (block_slot& b : q.param_blocks[k])
        if (b && b->refit_discrete(mat, te.data())) changed = true;
    }
    if (!changed) break;
    if (on_fit) on_fit();
    q.Estimation_continue(iterations, data, m);
    ++done;
  }
  if (fits_made) *fits_made = done;
  if (done == 0) return false;
  // The reference: the fit given the same EM iterations.
  if (on_fit) on_fit();
  parameters extended = p.without_probabilities();
  extended.Estimation_continue(done * iterations, data, m);
  if (!(score_of(q.bic) > score_of(extended.bic) + Options::min_gain)) return false;
  p = std::move(q);
  return true;
}

}  // namespace zk

#include "parameters.h"

#include <cfloat>
#include <cmath>

#include "numeric.h"
#include "options.h"
#include "parallel.h"
#include "rng.h"

using Eigen::MatrixXd;
using Eigen::MatrixXi;
using Eigen::VectorXd;
using Eigen::VectorXi;

namespace {

// Work vectors of the M-step of one class.
struct ClassWork {
  VectorXd t, te;
  std::vector<zk::block_law*> alone;          // the blocks of one variable of the class that join a batch
  std::vector<int> alone_cols;                // their columns
  std::vector<const zk::single_batch*> with;  // and their batches
  std::vector<zk::block_law*> group;          // the blocks of one batch
  std::vector<int> group_cols;                // and their columns
};

// Work vectors of the mixture M-step, reused from iteration to iteration;
// each thread has its own (the classes' share of it is written only by the
// task of their class).
struct MstepWork {
  VectorXd rowsum;
  std::vector<ClassWork> classes;
};
MstepWork& mstep_work() {
  thread_local MstepWork w;
  return w;
}

// The blocks of one variable of a class in the E-step, and their columns;
// each thread has its own, held only while one class's product is formed.
struct EstepWork {
  std::vector<const zk::block_law*> alone;
  std::vector<int> alone_cols;
};
EstepWork& estep_work() {
  thread_local EstepWork w;
  return w;
}

// Calls f(k) for every class k = 0 ... K - 1. Inside one E-step or M-step
// the classes share no result and no buffer, so their order does not
// change a bit of what they compute: with several threads in the caller's
// arena each class is a task of its own (threads left idle by the fits
// around it take them), on one thread they run in turn.
template <typename F>
void each_class(Eigen::Index K, F f) {
  if (K > 1 && tbb::this_task_arena::max_concurrency() > 1) {
    zk::for_each_index(static_cast<std::size_t>(K), [&](std::size_t k) { f(static_cast<Eigen::Index>(k)); });
    return;
  }
  for (Eigen::Index k = 0; k < K; ++k) f(k);
}

}  // namespace

// ---------------------------------------------------------------------------
// E-step and criteria

void parameters::Probapost(const model& m, const MatrixXi& mat) {
  const Eigen::Index n = mat.rows(), K = m.omega.rows();
  proba_post.resize(n, K);
  const MatrixXd priors = prior.active() ? prior.priors() : MatrixXd();
  if (static_cast<Eigen::Index>(proba_block.size()) != K) proba_block.resize(K);
  if (static_cast<Eigen::Index>(proba_column.size()) != K) proba_column.resize(K);
  each_class(K, [&](Eigen::Index k) {
    const int B = model::largest_label(m.omega, k);
    std::vector<int>& at = proba_column[k];
    at.assign(static_cast<std::size_t>(B + 1), -1);
    int kept = 0;
    for (int b = 0; b <= B; ++b)
      if (m.var_block[k][b].size() > 0 && param_blocks[k][b]->keeps_probabilities()) at[b] = kept++;
    MatrixXd& pb = proba_block[k];
    pb.resize(n, kept);
    double* post = proba_post.col(k).data();
    for (Eigen::Index i = 0; i < n; ++i) post[i] = 1.0;
    // The blocks multiply into the product in the order of their labels;
    // consecutive blocks of one variable that give the same batch
    // (block_law::batch) go through the profiles together. An empty label
    // contributes the factor 1, which leaves the product as it is.
    EstepWork& ew = estep_work();
    std::vector<const zk::block_law*>& alone = ew.alone;
    std::vector<int>& cols = ew.alone_cols;
    alone.clear();
    cols.clear();
    const zk::single_batch* open = nullptr;  // the batch of the blocks in `alone`
    auto flush = [&]() {
      if (!alone.empty()) open->times(alone.data(), cols.data(), alone.size(), mat, post);
      alone.clear();
      cols.clear();
      open = nullptr;
    };
    for (int b = 0; b <= B; ++b) {
      const VectorXi& vars = m.var_block[k][b];
      if (vars.size() == 0) continue;
      const zk::block_law& block = *param_blocks[k][b];
      const zk::single_batch* batch = vars.size() == 1 && at[b] < 0 ? block.batch() : nullptr;
      if (batch) {
        if (batch != open) flush();
        open = batch;
        alone.push_back(&block);
        cols.push_back(vars[0]);
        continue;
      }
      flush();
      param_blocks[k][b]->probabilities_times(mat, at[b] >= 0 ? pb.col(at[b]).data() : nullptr, post);
    }
    flush();
    if (prior.active()) {
      const double* pik = priors.col(k).data();
      for (Eigen::Index i = 0; i < n; ++i) post[i] = pik[i] * post[i];
      return;
    }
    const double pk = propor[k];
    for (Eigen::Index i = 0; i < n; ++i) post[i] = pk * post[i];
  });
  rescale_small_rows(m, mat);
}

zk::scaled parameters::joint_scaled(const model& m, const MatrixXi& mat, Eigen::Index k, Eigen::Index i) const {
  double pk = propor[k];
  if (prior.active()) {
    std::vector<double> row(static_cast<std::size_t>(propor.size()));
    prior.prior_row(i, row.data());
    pk = row[k];
  }
  zk::scaled r(pk);
  const int B = model::largest_label(m.omega, k);
  for (int b = 0; b <= B && !r.zero(); ++b) {
    const VectorXi& vars = m.var_block[k][b];
    if (vars.size() > 0) r.mul(param_blocks[k][b]->probability_scaled(mat, i));
  }
  return r;
}

// A row whose largest joint probability is a normal double is exact to
// double precision as it is: every factor is at most 1, so what underflowed
// is negligible beside it. A row whose largest entry is below the normal
// range (or 0) is computed again as scaled values, and stored relative to
// its largest entry, whose exponent is kept in post_scale. Rows that are 0
// under every class stay 0.
void parameters::rescale_small_rows(const model& m, const MatrixXi& mat) {
  post_scale.clear();
  const Eigen::Index n = proba_post.rows(), K = proba_post.cols();
  // Allocated at the first row that needs it: most E-steps have none.
  std::vector<zk::scaled> v;
  for (Eigen::Index i = 0; i < n; ++i) {
    bool small = K > 0;
    for (Eigen::Index k = 0; k < K && small; ++k) small = proba_post(i, k) < DBL_MIN;
    if (!small) continue;
    if (v.empty()) v.resize(static_cast<std::size_t>(K));
    bool any = false;
    std::int64_t E = 0;
    for (Eigen::Index k = 0; k < K; ++k) {
      v[k] = joint_scaled(m, mat, k, i);
      if (v[k].zero() || !std::isfinite(v[k].m)) continue;
      if (!any || v[k].e > E) E = v[k].e;
      any = true;
    }
    if (!any) continue;
    if (post_scale.empty()) post_scale.assign(static_cast<std::size_t>(n), 0);
    for (Eigen::Index k = 0; k < K; ++k) proba_post(i, k) = v[k].shifted(E);
    post_scale[i] = E;
  }
}

MatrixXd parameters::joint_probabilities() const {
  MatrixXd r = proba_post;
  for (std::size_t i = 0; i < post_scale.size(); ++i) {
    if (post_scale[i] == 0) continue;
    for (Eigen::Index k = 0; k < r.cols(); ++k) {
      zk::scaled x(proba_post(i, k));
      x.e += post_scale[i];
      r(i, k) = x.value();
    }
  }
  return r;
}

MatrixXd parameters::log_joint_probabilities() const {
  MatrixXd r(proba_post.rows(), proba_post.cols());
  for (Eigen::Index k = 0; k < r.cols(); ++k)
    for (Eigen::Index i = 0; i < r.rows(); ++i) {
      zk::scaled x(proba_post(i, k));
      if (!post_scale.empty()) x.e += post_scale[i];
      r(i, k) = x.log();
    }
  return r;
}

void parameters::release_probabilities() {
  proba_post.resize(0, 0);
  std::vector<MatrixXd>().swap(proba_block);
  std::vector<std::vector<int>>().swap(proba_column);
  std::vector<std::int64_t>().swap(post_scale);
}

parameters parameters::without_probabilities() const {
  parameters p;
  p.param_blocks = param_blocks;
  p.propor = propor;
  p.prior = prior;
  p.like = like;
  p.bic = bic;
  p.nb_param = nb_param;
  p.kinds = kinds;
  return p;
}

double parameters::probability_bytes(const model& m, Eigen::Index n) {
  double cols = static_cast<double>(m.omega.rows());
  for (Eigen::Index k = 0; k < m.omega.rows(); ++k) cols += model::largest_label(m.omega, k) + 1.0;
  return 8.0 * static_cast<double>(n) * cols;
}

void parameters::Likelihood(const VectorXd& w) {
  const Eigen::Index n = proba_post.rows(), K = proba_post.cols();
  double l = 0.0, N = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    double s = 0.0;
    for (Eigen::Index k = 0; k < K; ++k) s += proba_post(i, k);
    // A scaled row: ln of its entries plus its scale times ln 2.
    if (!post_scale.empty() && post_scale[i] != 0) {
      zk::scaled x(s);
      x.e += post_scale[i];
      l += w[i] * x.log();
      continue;
    }
    l += w[i] * std::log(s);
  }
  for (Eigen::Index i = 0; i < w.size(); ++i) N += w[i];
  like = l;
  bic = like - (nb_param * 0.5) * std::log(N);
}

void parameters::Compte_nbparam(const datafile& data, const model& m) {
  const Eigen::Index K = m.omega.rows();
  int count = prior.active() ? prior.free_parameters() : static_cast<int>(K) - 1;
  for (Eigen::Index k = 0; k < K; ++k) {
    const int B = model::largest_label(m.omega, k);
    for (int b = 0; b <= B; ++b) {
      const VectorXi& vars = m.var_block[k][b];
      if (vars.size() == 0) continue;
      const VectorXi mod = data.Get_modalite(vars);
      count += kinds->kind_of(vars, mod).free_parameters(mod);
    }
  }
  nb_param = count;
}

void parameters::criteria(const datafile& data, const model& m) {
  Probapost(m, data.mat_datafile);
  Compte_nbparam(data, m);
  Likelihood(data.eff_datafile);
}

// ---------------------------------------------------------------------------
// EM

// The random probability vector of every start, shared with the blocks.
VectorXd parameters::uniforme(int K, zk::Rng& g) { return zk::uniform(K, g); }

void parameters::Mstep(const datafile& data, const model& m) {
  const Eigen::Index n = proba_post.rows(), K = proba_post.cols();
  const VectorXd& w = data.eff_datafile;
  const MatrixXi& mat = data.mat_datafile;
  MstepWork& wk = mstep_work();
  wk.rowsum.resize(n);
  if (static_cast<Eigen::Index>(wk.classes.size()) < K) wk.classes.resize(static_cast<std::size_t>(K));
  for (Eigen::Index i = 0; i < n; ++i) {
    double s = 0.0;
    for (Eigen::Index l = 0; l < K; ++l) s += proba_post(i, l);
    wk.rowsum[i] = s;
  }
  double sumw = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) sumw += w[i];
  const double* rowsum = wk.rowsum.data();
  each_class(K, [&](Eigen::Index k) {
    ClassWork& cw = wk.classes[static_cast<std::size_t>(k)];
    cw.t.resize(n);
    cw.te.resize(n);
    double num = 0.0, sum_te = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
      // A profile that no class can produce (all its joint probabilities 0)
      // is shared equally, so that the next parameters can produce it.
      cw.t[i] = rowsum[i] == 0.0 ? 1.0 / K : proba_post(i, k) / rowsum[i];
      num += w[i] * cw.t[i];
      cw.te[i] = cw.t[i] * w[i];
      sum_te += cw.te[i];
    }
    propor[k] = num / sumw;
    // A class with no weight left keeps its blocks as they are (their
    // re-estimation would be 0/0); its proportion is 0.
    if (num == 0.0) return;
    const int B = model::largest_label(m.omega, k);
    // The blocks of one variable that give a batch (block_law::batch) share
    // one pass over the profiles per batch, after the others, which are
    // re-estimated one by one through their interface (the blocks are
    // independent).
    cw.alone.clear();
    cw.alone_cols.clear();
    cw.with.clear();
    for (int b = 0; b <= B; ++b) {
      const VectorXi& vars = m.var_block[k][b];
      if (vars.size() == 0) continue;
      zk::block_law& block = *param_blocks[k][b];
      if (const zk::single_batch* batch = vars.size() == 1 ? block.batch() : nullptr) {
        cw.alone.push_back(&block);
        cw.alone_cols.push_back(vars[0]);
        cw.with.push_back(batch);
        continue;
      }
      const int c = proba_column[k][b];
      block.mstep(mat, c >= 0 ? proba_block[k].col(c).data() : nullptr, cw.te.data(), sum_te);
    }
    // Each batch once, in the order of its first block, with its blocks in
    // the order of their labels.
    for (std::size_t s = 0; s < cw.with.size(); ++s) {
      const zk::single_batch* batch = cw.with[s];
      if (!batch) continue;
      cw.group.clear();
      cw.group_cols.clear();
      for (std::size_t r = s; r < cw.with.size(); ++r) {
        if (cw.with[r] != batch) continue;
        cw.group.push_back(cw.alone[r]);
        cw.group_cols.push_back(cw.alone_cols[r]);
        cw.with[r] = nullptr;
      }
      batch->mstep(cw.group.data(), cw.group_cols.data(), cw.group.size(), mat, cw.te.data());
    }
  });
  if (prior.active()) prior.newton_step(proba_post, rowsum, w);
}

void parameters::Estimation_continue(int nb_iter, const datafile& data, const model& m) {
  Probapost(m, data.mat_datafile);
  iterate(nb_iter, data, m);
}

void parameters::iterate(int nb_iter, const datafile& data, const model& m) {
  for (int it = 0; it < nb_iter; ++it) {
    Mstep(data, m);
    Probapost(m, data.mat_datafile);
  }
  Likelihood(data.eff_datafile);
}

// Each round is an E-step, the criteria and a continued EM; a last E-step
// and the criteria close the run. The E-step and criteria are pure functions
// of the parameters, so those that would be computed again from unchanged
// parameters (at the start of each continued EM, at the start of every
// round after the first, and at the close) are not recomputed: the result
// is the same to the last bit.
void parameters::Estimation(int nb_round, int nb_iter, const datafile& data, const model& m) {
  Probapost(m, data.mat_datafile);
  Likelihood(data.eff_datafile);
  for (int r = 0; r < nb_round; ++r) iterate(nb_iter, data, m);
}

void parameters::Estimation(int nb_round, int, int nb_iter, const datafile& data, const model& m) {
  Estimation(nb_round, nb_iter, data, m);
}

int parameters::Polish(double tol, int maxit, const datafile& data, const model& m, std::vector<double>& trace,
                       bool& converged, const std::function<void()>& on_iteration) {
  Probapost(m, data.mat_datafile);
  Likelihood(data.eff_datafile);
  trace.assign(1, like);
  converged = false;
  int it = 0;
  while (it < maxit) {
    if (on_iteration) on_iteration();
    const double before = like;
    Mstep(data, m);
    Probapost(m, data.mat_datafile);
    Likelihood(data.eff_datafile);
    ++it;
    trace.push_back(like);
    // A gain below the tolerance ends the polishing; so does a
    // log-likelihood that is not finite, which counts as not converged.
    if (!(like - before >= tol)) {
      converged = std::isfinite(like);
      break;
    }
  }
  return it;
}

// ---------------------------------------------------------------------------
// Initialisation

zk::BlockParameters parameters::block_parameters(int k, int b) const {
  const zk::block_slot& s = param_blocks[k][b];
  return s ? s->parameters() : zk::BlockParameters();
}

parameters::parameters(const datafile& data, const model& m, zk::Rng& g) { fresh_start(data, m, g); }

parameters::parameters(const datafile& data, const model& m, const zk::block_kinds& kinds, zk::Rng& g) : kinds(&kinds) {
  fresh_start(data, m, g);
}

void parameters::fresh_start(const datafile& data, const model& m, zk::Rng& g) {
  const Eigen::Index n = data.mat_datafile.rows(), K = m.omega.rows();
  proba_post = MatrixXd::Ones(n, K);
  param_blocks.resize(K);
  const VectorXd ones = VectorXd::Ones(n);
  for (Eigen::Index c = 0; c < K; ++c) {
    const int L = model::largest_label(m.omega, c) + 1;
    param_blocks[c].assign(L, zk::block_slot());
    for (int b = 0; b < L; ++b) {
      const VectorXi& vars = m.var_block[c][b];
      if (vars.size() > 0)
        param_blocks[c][b] = zk::block_slot(kinds->kind_of(data, vars).start(data, m, static_cast<int>(c), b, ones, g));
    }
  }
  propor = uniforme(static_cast<int>(K), g);
  start_prior(data);
  criteria(data, m);
  short_em(zk::Options::fit_iterations, data, m);
}

parameters::parameters(const datafile& data, const model& m_new, const model& m_old, const parameters& p_old, int k,
                       zk::Rng& g) {
  neighbour_start(data, m_new, m_old, p_old, k, zk::Options::fit_iterations, g);
}

parameters::parameters(const datafile& data, const model& m_new, const model& m_old, const parameters& p_old, int k,
                       int nb_iter, zk::Rng& g) {
  neighbour_start(data, m_new, m_old, p_old, k, nb_iter, g);
}

// A block of class k is drawn anew unless it holds exactly the variables of
// the block of the same label in the old structure.
namespace {
bool block_unchanged(const model& m_new, const model& m_old, int k, int b) {
  const Eigen::Index d = m_new.omega.cols();
  bool unchanged = true;
  for (Eigen::Index j = 0; j < d && unchanged; ++j) unchanged = (m_new.omega(k, j) == b) == (m_old.omega(k, j) == b);
  return unchanged;
}
}  // namespace

std::uint64_t parameters::draws_of_neighbour_start(const datafile& data, const model& m_new, const model& m_old,
                                                   int k) const {
  const int L = model::largest_label(m_new.omega, k) + 1;
  std::uint64_t n = 0;
  for (int b = 0; b < L; ++b) {
    const VectorXi& vars = m_new.var_block[k][b];
    if (vars.size() == 0 || block_unchanged(m_new, m_old, k, b)) continue;
    n += kinds->kind_of(data, vars).draws_of_restart(data, vars);
  }
  return n + static_cast<std::uint64_t>(m_new.omega.rows());
}

void parameters::neighbour_start(const datafile& data, const model& m_new, const model& m_old, const parameters& p_old,
                                 int k, int nb_iter, zk::Rng& g) {
  const Eigen::Index n = data.mat_datafile.rows(), K = m_new.omega.rows();
  kinds = p_old.kinds;
  // The probability matrices are not copied: the E-step of the criteria
  // below sizes and writes them, and the weights of class k are read from
  // p_old's joint probabilities.
  param_blocks.resize(K);
  for (Eigen::Index c = 0; c < K; ++c)
    if (c != k) param_blocks[c] = p_old.param_blocks[c];
  const int L = model::largest_label(m_new.omega, k) + 1;
  param_blocks[k].assign(L, zk::block_slot());
  const MatrixXd& post_old = p_old.proba_post;

  VectorXd w;  // posterior weights of class k, formed on first need
  for (int b = 0; b < L; ++b) {
    const VectorXi& vars = m_new.var_block[k][b];
    if (vars.size() == 0) continue;
    if (block_unchanged(m_new, m_old, k, b)) {
      param_blocks[k][b] = p_old.param_blocks[k][b];
      continue;
    }
    // (A profile that no class produces weighs 1 / K in every class, as in
    // the M-step.)
    if (w.size() == 0 && n > 0) {
      w.resize(n);
      for (Eigen::Index i = 0; i < n; ++i) {
        double s = 0.0;
        for (Eigen::Index l = 0; l < K; ++l) s += post_old(i, l);
        w[i] = s == 0.0 ? 1.0 / static_cast<double>(K) : post_old(i, k) / s;
      }
    }
    param_blocks[k][b] = zk::block_slot(kinds->kind_of(data, vars).restart(data, m_new, k, b, w, g));
  }
  propor = uniforme(static_cast<int>(K), g);
  start_prior(data);
  criteria(data, m_new);
  short_em(nb_iter, data, m_new);
}

// With covariates, a start's priors are the proportions it drew, the same
// for every profile: it makes the draws of a start without them.
void parameters::start_prior(const datafile& data) {
  prior = zk::membership(data.design);
  if (prior.active()) prior.from_proportions(propor);
}

// The short EM of a new parameter set: Estimation(1, nb_iter), whose
// opening E-step and criteria are those that criteria() has just computed
// from the same parameters.
void parameters::short_em(int nb_iter, const datafile& data, const model& m) { iterate(nb_iter, data, m); }

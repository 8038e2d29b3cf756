#include "param_block.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <stdexcept>
#include <utility>

#include "options.h"
#include "numeric.h"
#include "rng.h"

using Eigen::MatrixXi;
using Eigen::VectorXd;
using Eigen::VectorXi;

using zk::add_counts;
using zk::behind_missing_slot;
using zk::first_columns;
using zk::normalise;
using zk::scale;
using zk::sized;
using zk::sum_of;
using zk::times_columns;
using zk::work;
using zk::Work;

namespace {

// For blocks of one variable (blocks[s] on column cols[s]) taken together:
// the code column of each into wk.codes, and in wk.at where its entries
// begin in a table of one entry per code, 0 (the missing code) included.
// Returns the size of that table.
template <typename Block>
Eigen::Index lay_out_alone(const Block* const* blocks, const int* cols, std::size_t nb, const MatrixXi& mat, Work& wk) {
  wk.codes.resize(nb);
  wk.at.resize(nb);
  Eigen::Index total = 0;
  for (std::size_t s = 0; s < nb; ++s) {
    wk.at[s] = total;
    total += blocks[s]->alpha[0].size() + 1;
    wk.codes[s] = mat.col(cols[s]).data();
  }
  return total;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

void param_block::draw_continuous(const VectorXi& mod, zk::Rng& g) {
  const Eigen::Index d = mod.size();
  alpha.resize(d);
  for (Eigen::Index j = 0; j < d; ++j) alpha[j] = uniform(mod[j], g);
  tau = uniform(mod[0], g);
  rho = g.unif();
}

// A block of one variable draws its alpha and is complete (false); a block
// of more draws every continuous parameter and still needs its
// correspondence (true).
bool param_block::draw_start(const VectorXi& mod, zk::Rng& g) {
  if (mod.size() == 0) return false;
  if (mod.size() == 1) {
    alpha.assign(1, uniform(mod[0], g));
    rho = 0.0;
    return false;
  }
  draw_continuous(mod, g);
  return true;
}

param_block::param_block(int k, int b, const datafile& data, const model& m, const VectorXd& t, int, zk::Rng& g)
    : incomplete(data.incomplete), block_vars(m.var_block[k][b]) {
  const VectorXi& vars = block_vars;
  if (!draw_start(data.Get_modalite(vars), g)) return;
  Genere_gamma(k, b, data, m, t, g);
  Qui_dpt(vars, data.mat_datafile, delta);
}

param_block::param_block(int k, int b, const datafile& data, const model& m, const MatrixXi& G, zk::Rng& g)
    : incomplete(data.incomplete), block_vars(m.var_block[k][b]) {
  const VectorXi& vars = block_vars;
  if (!draw_start(data.Get_modalite(vars), g)) return;
  delta = G;
  Qui_dpt(vars, data.mat_datafile, delta);
}

// ---------------------------------------------------------------------------
// A block made from its parameters alone, listed for the profiles it is
// asked about

param_block param_block::listed_for(const MatrixXi& mat) const {
  // The incomplete profiles as a data set lists them: a missing answer in
  // any column.
  const Eigen::Index n = mat.rows();
  std::vector<char> has(static_cast<std::size_t>(n), 0);
  bool any = false;
  for (Eigen::Index j = 0; j < mat.cols(); ++j) {
    const int* col = mat.col(j).data();
    for (Eigen::Index p = 0; p < n; ++p)
      if (col[p] == 0) has[p] = 1, any = true;
  }
  std::shared_ptr<std::vector<int>> list;
  if (any) {
    list = std::make_shared<std::vector<int>>();
    for (Eigen::Index p = 0; p < n; ++p)
      if (has[p]) list->push_back(static_cast<int>(p));
  }
  return listed_for(mat, std::move(list));
}

param_block param_block::listed_for(const MatrixXi& mat,
                                    std::shared_ptr<const std::vector<int>> incomplete_rows) const {
  param_block c(*this);
  c.unlisted = false;
  c.incomplete = std::move(incomplete_rows);
  c.qui_dpt.resize(0);
  c.gap_paths = GapPaths();
  if (block_vars.size() >= 2) c.Qui_dpt(block_vars, mat, c.delta);
  return c;
}

zk::scaled param_block::unlisted_scaled(const MatrixXi& profiles, Eigen::Index i) const {
  const MatrixXi row = profiles.row(i);
  return listed_for(row).proba_block_scaled(block_vars, row, 0);
}

void param_block::unlisted_mstep(const MatrixXi& profiles, const double* proba, const double* te, double sum_te) {
  param_block c = listed_for(profiles);
  c.Mstep_weighted(block_vars, profiles, proba, te, sum_te);
  alpha = std::move(c.alpha);
  tau = std::move(c.tau);
  rho = c.rho;
}

bool param_block::unlisted_refit(const MatrixXi& profiles, const double* te) {
  param_block c = listed_for(profiles);
  const bool changed = c.refit_paths(profiles, te);
  tau = std::move(c.tau);
  delta = std::move(c.delta);
  return changed;
}

// ---------------------------------------------------------------------------
// Probabilities

void param_block::Qui_dpt(const VectorXi& vars, const MatrixXi& mat, const MatrixXi& G) {
  const Eigen::Index d = vars.size(), n = mat.rows();
  std::vector<int> on;
  on.reserve(static_cast<std::size_t>(n));
  if (d <= 1) {
    for (Eigen::Index i = 0; i < n; ++i) on.push_back(static_cast<int>(i));
  } else {
    const int* x0 = mat.col(vars[0]).data();
    for (Eigen::Index i = 0; i < n; ++i) {
      const int h = x0[i] - 1;
      // A code outside the correspondence lies on no path.
      bool path = h >= 0 && h < G.cols() && G.rows() >= d;
      for (Eigen::Index j = 1; path && j < d; ++j) path = (mat(i, vars[j]) - 1 == G(j, h));
      if (path) on.push_back(static_cast<int>(i));
    }
  }
  qui_dpt.resize(static_cast<Eigen::Index>(on.size()));
  for (std::size_t l = 0; l < on.size(); ++l) qui_dpt[l] = on[l];
  list_gap_paths(vars, mat);
}

void param_block::list_gap_paths(const VectorXi& vars, const MatrixXi& mat) {
  gap_paths = GapPaths();
  const Eigen::Index d = vars.size(), n = mat.rows();
  if (!incomplete || d < 2 || delta.rows() < d) return;
  GapPaths& gp = gap_paths;
  gp.m0 = std::min<Eigen::Index>(tau.size(), delta.cols());
  for (int i : *incomplete) {
    if (i >= n) break;
    bool gap = false;
    for (Eigen::Index j = 0; j < d && !gap; ++j) gap = mat(i, vars[j]) == 0;
    if (!gap) continue;
    gp.row.push_back(i);
    gp.start.push_back(static_cast<int>(gp.path.size()));
    const int c0 = mat(i, vars[0]);
    for (Eigen::Index h = 0; h < gp.m0; ++h)
      if (on_path(vars, mat, i, c0, h)) gp.path.push_back(static_cast<int>(h));
  }
  gp.start.push_back(static_cast<int>(gp.path.size()));
  gp.delta = delta;
  gp.vars = vars;
  gp.codes = mat.data();
  gp.rows = n;
  gp.list = incomplete.get();
}

const param_block::GapPaths* param_block::listed_gaps(const VectorXi& vars, const MatrixXi& mat) const {
  const GapPaths& gp = gap_paths;
  if (gp.list == nullptr || gp.list != incomplete.get() || gp.codes != mat.data() || gp.rows != mat.rows())
    return nullptr;
  if (gp.m0 != std::min<Eigen::Index>(tau.size(), delta.cols())) return nullptr;
  if (gp.vars.size() != vars.size() || gp.delta.rows() != delta.rows() || gp.delta.cols() != delta.cols())
    return nullptr;
  for (Eigen::Index j = 0; j < vars.size(); ++j)
    if (gp.vars[j] != vars[j]) return nullptr;
  const int* a = gp.delta.data();
  const int* b = delta.data();
  for (Eigen::Index e = 0; e < delta.size(); ++e)
    if (a[e] != b[e]) return nullptr;
  return &gp;
}

void param_block::indpt_into(const VectorXi& vars, const MatrixXi& mat, const param_block& src, double* out) {
  const Eigen::Index n = mat.rows(), d = vars.size();
  const double base = 1.0 - src.rho;
  if (d == 0) {
    for (Eigen::Index i = 0; i < n; ++i) out[i] = base;
    return;
  }
  // (1 - rho) times the first variable's probability, then the others in
  // order; a missing answer contributes the factor 1.
  const bool gaps = src.incomplete != nullptr;
  if (d == 1) {
    const int* x = mat.col(vars[0]).data();
    const double* a = gaps ? behind_missing_slot(src.alpha[0], work().slot) : src.alpha[0].data();
    for (Eigen::Index i = 0; i < n; ++i) out[i] = base * a[x[i] - 1];
    return;
  }
  // Every variable's probabilities behind a leading 1 (the missing code) in
  // one table, entry at[j] + x for code x of variable j.
  Work& wk = work();
  wk.codes.resize(static_cast<std::size_t>(d));
  wk.at.resize(static_cast<std::size_t>(d));
  Eigen::Index total = 0;
  for (Eigen::Index j = 0; j < d; ++j) {
    wk.at[j] = total;
    total += src.alpha[j].size() + 1;
    wk.codes[j] = mat.col(vars[j]).data();
  }
  double* tab = sized(wk.slot, total);
  for (Eigen::Index j = 0; j < d; ++j) {
    const VectorXd& a = src.alpha[j];
    double* tj = tab + wk.at[j];
    tj[0] = 1.0;
    for (Eigen::Index h = 0; h < a.size(); ++h) tj[h + 1] = a[h];
  }
  // (1 - rho) times the first variable's factor, then the other variables'
  // factors in their order, a pass over the profiles per few variables.
  const int* const* x = wk.codes.data();
  wk.tables.resize(static_cast<std::size_t>(d));
  for (Eigen::Index j = 0; j < d; ++j) wk.tables[j] = tab + wk.at[j];
  const double* const* t = wk.tables.data();
  first_columns(base, t, x, d, n, out);
  if (d > 4) times_columns(t + 4, x + 4, d - 4, n, out);
}

// Whether path h agrees with every observed answer of profile i (c0, the
// code of the first variable, 0 when missing).
bool param_block::on_path(const VectorXi& vars, const MatrixXi& mat, Eigen::Index i, int c0, Eigen::Index h) const {
  if (c0 > 0 && h != c0 - 1) return false;
  for (Eigen::Index j = 1; j < vars.size(); ++j) {
    const int c = mat(i, vars[j]);
    if (c != 0 && delta(j, h) != c - 1) return false;
  }
  return true;
}

bool param_block::paths_of_gap(const VectorXi& vars, const MatrixXi& mat, const double* t, Eigen::Index i,
                               double& s) const {
  const Eigen::Index d = vars.size();
  bool gap = false;
  for (Eigen::Index j = 0; j < d && !gap; ++j) gap = mat(i, vars[j]) == 0;
  if (!gap) return false;
  s = 0.0;
  if (d < 2 || delta.rows() < d) return true;
  const int c0 = mat(i, vars[0]);
  const Eigen::Index m0 = std::min<Eigen::Index>(tau.size(), delta.cols());
  for (Eigen::Index h = 0; h < m0; ++h)
    if (on_path(vars, mat, i, c0, h)) s += t[h];
  return true;
}

void param_block::spread_gaps(const VectorXi& vars, const MatrixXi& mat, const std::vector<double>& told,
                              const double* te, const double* share, bool complement) {
  const Eigen::Index n = mat.rows();
  if (const GapPaths* gp = listed_gaps(vars, mat)) {
    for (std::size_t r = 0; r + 1 < gp->start.size(); ++r) {
      const int i = gp->row[r];
      const double s = listed_sum(*gp, r, told.data());
      const double g = complement ? (1.0 - share[i]) * te[i] : te[i] * share[i];
      rho += g;
      if (!(s > 0.0) || g == 0.0) continue;
      for (int p = gp->start[r]; p < gp->start[r + 1]; ++p) {
        const int h = gp->path[p];
        tau[h] += g * (told[h] / s);
      }
    }
    return;
  }
  const int c0col = vars[0];
  for (int i : *incomplete) {
    if (i >= n) break;
    double s = 0.0;
    if (!paths_of_gap(vars, mat, told.data(), i, s)) continue;
    const double g = complement ? (1.0 - share[i]) * te[i] : te[i] * share[i];
    rho += g;
    if (!(s > 0.0) || g == 0.0) continue;
    const int c0 = mat(i, c0col);
    for (Eigen::Index h = 0; h < tau.size() && h < delta.cols(); ++h)
      if (on_path(vars, mat, i, c0, h)) tau[h] += g * (told[h] / s);
  }
}

// rho * tau[code of the first variable] on the profiles of qui_dpt, rho * 0
// elsewhere (the product is kept so that a rho that is not a number shows).
void param_block::dpt_into(const VectorXi& vars, const MatrixXi& mat, const param_block& src, double* out) {
  const Eigen::Index n = mat.rows();
  const double zr = 0.0 * src.rho;
  for (Eigen::Index i = 0; i < n; ++i) out[i] = zr;
  if (src.qui_dpt.size() == 0 && (!src.incomplete || vars.size() < 2)) return;
  const int* x0 = mat.col(vars[0]).data();
  for (Eigen::Index l = 0; l < src.qui_dpt.size(); ++l) {
    const int i = src.qui_dpt[l];
    out[i] = src.tau[x0[i] - 1] * src.rho;
  }
  if (!src.incomplete || vars.size() < 2) return;
  if (const GapPaths* gp = src.listed_gaps(vars, mat)) {
    for (std::size_t r = 0; r + 1 < gp->start.size(); ++r)
      out[gp->row[r]] = listed_sum(*gp, r, src.tau.data()) * src.rho;
    return;
  }
  for (int i : *src.incomplete) {
    if (i >= n) break;
    double s = 0.0;
    if (src.paths_of_gap(vars, mat, src.tau.data(), i, s)) out[i] = s * src.rho;
  }
}

namespace {

// One part's probability of every profile as a new vector.
using PartInto = void (*)(const VectorXi&, const MatrixXi&, const param_block&, double*);
VectorXd column_of(PartInto into, const VectorXi& vars, const MatrixXi& mat, const param_block& src) {
  VectorXd r(mat.rows());
  into(vars, mat, src, r.data());
  return r;
}

}  // namespace

VectorXd param_block::proba_indpt(const VectorXi& vars, const MatrixXi& mat) const {
  return column_of(indpt_into, vars, mat, *this);
}
VectorXd param_block::proba_indpt(const VectorXi& vars, const MatrixXi& mat, const param_block& other) const {
  return column_of(indpt_into, vars, mat, other);
}
VectorXd param_block::proba_dpt(const VectorXi& vars, const MatrixXi& mat) const {
  return column_of(dpt_into, vars, mat, *this);
}
VectorXd param_block::proba_dpt(const VectorXi& vars, const MatrixXi& mat, const param_block& other) const {
  return column_of(dpt_into, vars, mat, other);
}

void param_block::proba_block_into(const VectorXi& vars, const MatrixXi& mat, double* out) const {
  column_into(vars, mat, out, nullptr);
}

void param_block::proba_block_times(const VectorXi& vars, const MatrixXi& mat, double* out, double* post) const {
  const Eigen::Index n = mat.rows();
  if (vars.size() == 1) {
    // One variable: the column is (1 - rho) alpha[code], and the class
    // product takes it at once (the column itself only when asked for).
    const double base = 1.0 - rho;
    const int* x = mat.col(vars[0]).data();
    const double* a = incomplete ? behind_missing_slot(alpha[0], work().slot) : alpha[0].data();
    if (!out) {
      for (Eigen::Index i = 0; i < n; ++i) post[i] *= base * a[x[i] - 1];
      return;
    }
    for (Eigen::Index i = 0; i < n; ++i) {
      const double c = base * a[x[i] - 1];
      out[i] = c;
      post[i] *= c;
    }
    return;
  }
  std::vector<double> own;
  if (!out) {
    own.resize(static_cast<std::size_t>(n));
    out = own.data();
  }
  column_into(vars, mat, out, post);
}

// Column = P_dpt + P_indpt: every profile adds its independence product to
// an entry of a small table of P_dpt, entry 0 (rho * 0, off the paths) or,
// on a path of first code x, entry x (tau[x - 1] * rho), in one pass
// without a branch. With post the class product takes each entry in that
// same pass, unless the block has gaps, whose entries are completed after.
void param_block::column_into(const VectorXi& vars, const MatrixXi& mat, double* out, double* post) const {
  const Eigen::Index n = mat.rows();
  indpt_into(vars, mat, *this, out);
  if (vars.size() < 2) {
    if (post)
      for (Eigen::Index i = 0; i < n; ++i) post[i] *= out[i];
    return;
  }
  Work& wk = work();
  const int* x0 = mat.col(vars[0]).data();
  const int* q = qui_dpt.data();
  Eigen::Index on = 0;
  while (on < qui_dpt.size() && q[on] < n) ++on;
  double* tab = sized(wk.dpt_by_code, tau.size() + 1);
  tab[0] = 0.0 * rho;
  for (Eigen::Index h = 0; h < tau.size(); ++h) tab[h + 1] = tau[h] * rho;
  if (static_cast<Eigen::Index>(wk.entry.size()) < n) wk.entry.resize(static_cast<std::size_t>(n));
  int* entry = wk.entry.data();
  std::fill(entry, entry + n, 0);
  for (Eigen::Index l = 0; l < on; ++l) entry[q[l]] = x0[q[l]];
  if (post && !incomplete) {
    for (Eigen::Index i = 0; i < n; ++i) {
      const double c = tab[entry[i]] + out[i];
      out[i] = c;
      post[i] *= c;
    }
    return;
  }
  for (Eigen::Index i = 0; i < n; ++i) out[i] = tab[entry[i]] + out[i];
  if (incomplete) {
    if (const GapPaths* gp = listed_gaps(vars, mat)) {
      for (std::size_t r = 0; r + 1 < gp->start.size(); ++r) {
        const int i = gp->row[r];
        out[i] = listed_sum(*gp, r, tau.data()) * rho + out[i];
      }
    } else {
      for (int i : *incomplete) {
        if (i >= n) break;
        double s = 0.0;
        if (paths_of_gap(vars, mat, tau.data(), i, s)) out[i] = s * rho + out[i];
      }
    }
  }
  if (post)
    for (Eigen::Index i = 0; i < n; ++i) post[i] *= out[i];
}

// The random probability vector of the starts (numeric.h).
VectorXd param_block::uniform(int n, zk::Rng& g) { return zk::uniform(n, g); }

int param_block::isNaN() const {
  for (const VectorXd& a : alpha)
    for (Eigen::Index h = 0; h < a.size(); ++h)
      if (a[h] != a[h]) return 1;
  if (rho != rho) return 1;
  for (Eigen::Index h = 0; h < tau.size(); ++h)
    if (tau[h] != tau[h]) return 1;
  return 0;
}

double param_block::log_proba_block(const VectorXi& vars, const MatrixXi& mat, Eigen::Index i) const {
  const Eigen::Index d = vars.size();
  double indep = rho > 0.0 ? std::log1p(-rho) : 0.0;
  for (Eigen::Index j = 0; j < d; ++j) {
    const int c = mat(i, vars[j]);
    if (c > 0) indep = indep + std::log(alpha[j][c - 1]);
  }
  if (d < 2 || !(rho > 0.0) || delta.rows() < d) return indep;
  const int c0 = mat(i, vars[0]);
  double dep = -HUGE_VAL;
  if (c0 > 0) {
    const int h = c0 - 1;
    bool on = h < delta.cols();
    for (Eigen::Index j = 1; j < d && on; ++j) {
      const int c = mat(i, vars[j]);
      on = c == 0 || c - 1 == delta(j, h);
    }
    if (on) dep = std::log(rho) + std::log(tau[h]);
  } else {
    double s = 0.0;
    bool any = false;
    for (Eigen::Index h = 0; h < delta.cols() && h < tau.size(); ++h) {
      bool on = true;
      for (Eigen::Index j = 1; j < d && on; ++j) {
        const int c = mat(i, vars[j]);
        on = c == 0 || c - 1 == delta(j, h);
      }
      if (on) s += tau[h], any = true;
    }
    if (any) dep = std::log(rho) + std::log(s);
  }
  if (std::isnan(indep) || std::isnan(dep)) return indep + dep;
  const double top = indep > dep ? indep : dep;
  if (!std::isfinite(top)) return top;
  return top + std::log(std::exp(indep - top) + std::exp(dep - top));
}

VectorXd param_block::marginal(Eigen::Index j) const {
  const VectorXd& a = alpha[j];
  VectorXd p(a.size());
  for (Eigen::Index c = 0; c < a.size(); ++c) p[c] = (1.0 - rho) * a[c];
  if (delta.rows() < 2 || j >= delta.rows()) return p;
  for (Eigen::Index c = 0; c < a.size(); ++c) {
    long double s = 0.0L;
    for (Eigen::Index h = 0; h < delta.cols() && h < tau.size(); ++h)
      if (delta(j, h) == c) s += tau[h];
    p[c] = p[c] + rho * static_cast<double>(s);
  }
  return p;
}

int param_block::free_parameters(const VectorXi& mod) {
  const Eigen::Index d = mod.size();
  if (d == 0) return 0;
  if (d == 1) return mod[0] - 1;
  int count = 0;
  for (Eigen::Index j = 0; j < d; ++j) count += mod[j] - 1;
  return count + ((d == 2 && mod[1] == 2) ? mod[0] - 1 : mod[0]);
}

int param_block::free_parameters() const {
  VectorXi mod(static_cast<Eigen::Index>(alpha.size()));
  for (std::size_t j = 0; j < alpha.size(); ++j) mod[j] = static_cast<int>(alpha[j].size());
  return free_parameters(mod);
}

void param_block::draw(int m, zk::Draws& source, int* out) const {
  const Eigen::Index q = static_cast<Eigen::Index>(alpha.size());
  if (m <= 0) return;
  for (Eigen::Index j = 0; j < q; ++j) source.categorical(alpha[j], m, out + j * m);
  if (q < 2 || delta.rows() < q || !(rho > 0.0)) return;
  std::vector<double> u(static_cast<std::size_t>(m));
  source.uniform(m, u.data());
  int dep = 0;
  for (int i = 0; i < m; ++i) dep += u[i] < rho;
  if (dep == 0) return;
  std::vector<int> h(static_cast<std::size_t>(dep));
  source.categorical(tau, dep, h.data());
  int l = 0;
  for (int i = 0; i < m; ++i) {
    if (!(u[i] < rho)) continue;
    for (Eigen::Index j = 0; j < q; ++j) out[j * m + i] = delta(j, h[l] - 1) + 1;
    ++l;
  }
}

zk::BlockParameters param_block::parameters() const {
  zk::BlockParameters p;
  p.vars.assign(block_vars.data(), block_vars.data() + block_vars.size());
  p.alpha = alpha;
  p.rho = rho;
  p.tau = tau;
  p.delta = delta;
  return p;
}

// ---------------------------------------------------------------------------
// Profiles beyond the normal range
//
// A block of many variables can give a profile an independence product
// below the smallest normal double. The E-step of the mixture and the
// shares below carry such profiles as scaled values; every other profile
// keeps the plain arithmetic above.

double param_block::dpt_at(const VectorXi& vars, const MatrixXi& mat, const param_block& src, Eigen::Index i) {
  const double zr = 0.0 * src.rho;
  if (vars.size() < 2) return zr;
  double s = 0.0;
  if (src.incomplete && src.paths_of_gap(vars, mat, src.tau.data(), i, s)) return s * src.rho;
  if (src.qui_dpt.size() == 0) return zr;
  const int* q = src.qui_dpt.data();
  const int* end = q + src.qui_dpt.size();
  const int* at = std::lower_bound(q, end, static_cast<int>(i));
  if (at == end || *at != i) return zr;
  return src.tau[mat(i, vars[0]) - 1] * src.rho;
}

zk::scaled param_block::indpt_scaled(const VectorXi& vars, const MatrixXi& mat, const param_block& src,
                                     Eigen::Index i) {
  zk::scaled r(1.0 - src.rho);
  for (Eigen::Index j = 0; j < vars.size() && !r.zero(); ++j) {
    const int c = mat(i, vars[j]);
    if (c > 0) r.mul(src.alpha[j][c - 1]);
  }
  return r;
}

zk::scaled param_block::proba_block_scaled(const VectorXi& vars, const MatrixXi& mat, Eigen::Index i) const {
  const zk::scaled ind = indpt_scaled(vars, mat, *this, i);
  if (vars.size() < 2) return ind;
  return zk::scaled::sum(zk::scaled(dpt_at(vars, mat, *this, i)), ind);
}

namespace {

// a / b for scaled values, b >= a > 0.
double ratio(const zk::scaled& a, const zk::scaled& b) {
  zk::scaled q;
  q.m = a.m / b.m;
  q.e = a.e - b.e;
  return q.value();
}

}  // namespace

// z = P_dpt / (P_dpt + P_indpt) for a profile whose block probability is
// below the normal range (its plain quotient would lose its digits).
double param_block::dependency_share(const VectorXi& vars, const MatrixXi& mat, const param_block& src, Eigen::Index i,
                                     double pd) {
  const zk::scaled dep(pd);
  return ratio(dep, zk::scaled::sum(dep, indpt_scaled(vars, mat, src, i)));
}

// P_indpt / (P_indpt + P_dpt) when the plain P_indpt has left the normal
// range; the plain quotient where the scaled product is 0 as well.
double param_block::independence_share(const VectorXi& vars, const MatrixXi& mat, const param_block& src,
                                       Eigen::Index i, double pind, double pdpt) {
  const zk::scaled ind = indpt_scaled(vars, mat, src, i);
  if (ind.zero()) return pind / (pind + pdpt);
  return ratio(ind, zk::scaled::sum(ind, zk::scaled(pdpt)));
}

// ln(P_dpt + P_indpt) for a profile whose plain sum has left the normal range.
double param_block::log_block_probability(const VectorXi& vars, const MatrixXi& mat, const param_block& src,
                                          Eigen::Index i, double plain) {
  const zk::scaled p = zk::scaled::sum(zk::scaled(dpt_at(vars, mat, src, i)), indpt_scaled(vars, mat, src, i));
  return p.zero() ? std::log(plain) : p.log();
}

// ---------------------------------------------------------------------------
// M-step

void param_block::Mstep(const VectorXi& vars, const MatrixXi& mat, const Eigen::Ref<const VectorXd>& proba,
                        const VectorXd& t, const VectorXd& e) {
  const Eigen::Index n = mat.rows();
  std::vector<double> te(static_cast<std::size_t>(n));
  double st = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    te[i] = t[i] * e[i];
    st += te[i];
  }
  Mstep_weighted(vars, mat, proba.data(), te.data(), st);
}

// te[i] = t[i] * e[i], the weight of profile i in this class.
void param_block::Mstep_weighted(const VectorXi& vars, const MatrixXi& mat, const double* proba, const double* te,
                                 double st) {
  const Eigen::Index d = vars.size(), n = mat.rows();
  if (d == 0) return;
  if (d == 1) {
    param_block* self = this;
    const int col = vars[0];
    Mstep_alone(&self, &col, 1, mat, te);
    return;
  }
  // Dependency share z_i = P_dpt(i) / pi_i from the parameters the block
  // still holds; a profile of block probability 0 goes wholly to independence.
  double* z = sized(work().z, n);
  const int* x0 = mat.col(vars[0]).data();
  // Every profile first as if off the paths (P_dpt = rho * 0), then the
  // profiles on the paths (qui_dpt, increasing) with their own: no branch
  // per profile on the path. Off the paths, with rho * 0 = +0, the share of
  // a profile of probability at least 0 is +0 without the division.
  {
    const double zr = 0.0 * rho;
    if (zr == 0.0 && !std::signbit(zr)) {
      // Every share +0, then the rare profile whose probability is not a
      // number its own: the scan tests four profiles per branch.
      std::fill(z, z + n, 0.0);
      Eigen::Index i = 0;
      for (; i + 4 <= n; i += 4) {
        const bool all = (proba[i] >= 0.0) & (proba[i + 1] >= 0.0) & (proba[i + 2] >= 0.0) & (proba[i + 3] >= 0.0);
        if (all) continue;
        for (Eigen::Index r = i; r < i + 4; ++r)
          if (!(proba[r] >= 0.0)) z[r] = zr / proba[r];
      }
      for (; i < n; ++i)
        if (!(proba[i] >= 0.0)) z[i] = zr / proba[i];
    } else {
      for (Eigen::Index i = 0; i < n; ++i) {
        z[i] = proba[i] == 0.0 ? 0.0 : zr / proba[i];
        if (proba[i] > 0.0 && proba[i] < DBL_MIN && zr != 0.0) z[i] = dependency_share(vars, mat, *this, i, zr);
      }
    }
    const int* q = qui_dpt.data();
    for (Eigen::Index l = 0; l < qui_dpt.size() && q[l] < n; ++l) {
      const int i = q[l];
      const double pd = tau[x0[i] - 1] * rho;
      z[i] = proba[i] == 0.0 ? 0.0 : pd / proba[i];
      if (proba[i] > 0.0 && proba[i] < DBL_MIN && pd != 0.0) z[i] = dependency_share(vars, mat, *this, i, pd);
    }
  }
  // A profile with a gap in the block: its dependency part is rho times the
  // tau of the paths that agree with its observed answers.
  if (const GapPaths* gp = incomplete ? listed_gaps(vars, mat) : nullptr) {
    for (std::size_t r = 0; r + 1 < gp->start.size(); ++r) {
      const int i = gp->row[r];
      const double pd = listed_sum(*gp, r, tau.data()) * rho;
      z[i] = proba[i] == 0.0 ? 0.0 : pd / proba[i];
    }
  } else if (incomplete) {
    for (int i : *incomplete) {
      if (i >= n) break;
      double s = 0.0;
      if (!paths_of_gap(vars, mat, tau.data(), i, s)) continue;
      const double pd = s * rho;
      z[i] = proba[i] == 0.0 ? 0.0 : pd / proba[i];
    }
  }
  reestimate(vars, mat, z, te, st, mixture_step);
}

bool param_block::fit_to_weights(const MatrixXi& mat, const double* te, double sum_te, int iterations, double& score) {
  const VectorXi& vars = block_vars;
  const Eigen::Index d = vars.size(), n = mat.rows();
  if (unlisted || incomplete || d < 2 || iterations < 0 || !std::isfinite(rho) || !std::isfinite(sum_te)) return false;
  for (Eigen::Index l = 0; l < qui_dpt.size(); ++l)
    if (qui_dpt[l] < 0 || qui_dpt[l] >= n) return false;
  const auto finite = [](const VectorXd& v) { return v.allFinite(); };
  if (!finite(tau)) return false;
  for (const VectorXd& a : alpha)
    if (!finite(a)) return false;
  const int* x0 = mat.col(vars[0]).data();
  // The weighted counts of every code of every variable over the profiles
  // off the paths, and their weight; they change only with the paths.
  std::vector<Eigen::Index> at(static_cast<std::size_t>(d));
  std::vector<const int*> codes(static_cast<std::size_t>(d));
  Eigen::Index total = 0;
  for (Eigen::Index j = 0; j < d; ++j) {
    at[j] = total;
    total += alpha[j].size() + 1;
    codes[j] = mat.col(vars[j]).data();
  }
  std::vector<double> off(static_cast<std::size_t>(total)), counts(static_cast<std::size_t>(total));
  std::vector<double*> into(static_cast<std::size_t>(d));
  std::vector<char> on(static_cast<std::size_t>(n));
  double off_weight = 0.0;
  bool off_positive = false;
  const auto count_off = [&] {
    std::fill(on.begin(), on.end(), 0);
    for (Eigen::Index l = 0; l < qui_dpt.size(); ++l) on[qui_dpt[l]] = 1;
    std::fill(off.begin(), off.end(), 0.0);
    for (Eigen::Index j = 0; j < d; ++j) into[j] = off.data() + at[j];
    add_counts(codes.data(), into.data(), static_cast<std::size_t>(d), n,
               [&](Eigen::Index i) { return on[i] ? 0.0 : te[i]; });
    off_weight = 0.0;
    off_positive = false;
    for (Eigen::Index i = 0; i < n; ++i)
      if (!on[i]) {
        off_weight += te[i];
        off_positive = off_positive || te[i] != 0.0;
      }
  };
  // The block probability of profile i on a path and its dependency part.
  const auto on_path = [&](int i, double& pd) {
    double pind = (1.0 - rho) * alpha[0][x0[i] - 1];
    for (Eigen::Index j = 1; j < d; ++j) pind *= alpha[j][codes[j][i] - 1];
    pd = tau[x0[i] - 1] * rho;
    return pind + pd;
  };
  std::vector<double> z(static_cast<std::size_t>(qui_dpt.size()));
  const auto em = [&](int times) {
    for (int it = 0; it < times; ++it) {
      // The dependency share of every profile on a path (off the paths it
      // is 0).
      const Eigen::Index L = qui_dpt.size();
      z.resize(static_cast<std::size_t>(L));
      for (Eigen::Index l = 0; l < L; ++l) {
        const int i = qui_dpt[l];
        double pd = 0.0;
        const double p = on_path(i, pd);
        z[l] = p == 0.0 ? 0.0 : pd / p;
        if (p > 0.0 && p < DBL_MIN && pd != 0.0) z[l] = dependency_share(vars, mat, *this, i, pd);
      }
      // With no weight left on the independence part, alpha keeps its values.
      bool update_alpha = off_positive;
      for (Eigen::Index l = 0; l < L && !update_alpha; ++l) update_alpha = (1.0 - z[l]) * te[qui_dpt[l]] != 0.0;
      if (update_alpha) {
        counts = off;
        for (Eigen::Index l = 0; l < L; ++l) {
          const int i = qui_dpt[l];
          const double v = (1.0 - z[l]) * te[i];
          for (Eigen::Index j = 0; j < d; ++j) counts[at[j] + codes[j][i]] += v;
        }
        for (Eigen::Index j = 0; j < d; ++j) {
          VectorXd& a = alpha[j];
          for (Eigen::Index h = 0; h < a.size(); ++h) a[h] = counts[at[j] + h + 1];
          normalise(a, sum_of(a));
        }
      }
      scale(tau, 0.0);
      double r = 0.0;
      for (Eigen::Index l = 0; l < L; ++l) {
        const int i = qui_dpt[l];
        const double g = te[i] * z[l];
        tau[x0[i] - 1] += g;
        r += g;
      }
      rho = r;
      const double s = sum_of(tau);
      if (tau.size() > 0 && s > 0.0) {
        normalise(tau, s);
        rho = rho / sum_te;
      }
    }
  };
  count_off();
  em(iterations);
  if (refit_paths(mat, te)) {
    count_off();
    em(iterations);
  }
  // The score: the profiles off the paths through their counts, those on
  // the paths one by one.
  double sc = 0.0;
  if (off_weight > 0.0) sc += off_weight * std::log(1.0 - rho);
  for (Eigen::Index j = 0; j < d; ++j)
    for (Eigen::Index h = 0; h < alpha[j].size(); ++h) {
      const double c = off[at[j] + h + 1];
      if (c > 0.0) sc += c * std::log(alpha[j][h]);
    }
  for (Eigen::Index l = 0; l < qui_dpt.size(); ++l) {
    const int i = qui_dpt[l];
    if (!(te[i] > 0.0)) continue;
    double pd = 0.0;
    const double p = on_path(i, pd);
    sc += te[i] * (p >= DBL_MIN ? std::log(p) : proba_block_scaled(vars, mat, i).log());
  }
  score = sc;
  return true;
}

void param_block::Mstep_alone(param_block* const* blocks, const int* cols, std::size_t nb, const MatrixXi& mat,
                              const double* te) {
  if (nb == 0) return;
  const Eigen::Index n = mat.rows();
  Work& wk = work();
  double* c = sized(wk.counts, lay_out_alone(blocks, cols, nb, mat, wk));
  // Entry 0 of a block's counts takes the missing answers (code 0); entry
  // x the code x. Without missing answers the counts start from the old
  // probabilities times 0, so that an entry that is not a number stays one.
  for (std::size_t s = 0; s < nb; ++s) {
    const VectorXd& a = blocks[s]->alpha[0];
    double* cs = c + wk.at[s];
    cs[0] = 0.0;
    if (blocks[s]->incomplete)
      for (Eigen::Index h = 0; h < a.size(); ++h) cs[h + 1] = 0.0;
    else
      for (Eigen::Index h = 0; h < a.size(); ++h) cs[h + 1] = a[h] * 0.0;
  }
  wk.into.resize(nb);
  for (std::size_t s = 0; s < nb; ++s) wk.into[s] = c + wk.at[s];
  add_counts(wk.codes.data(), wk.into.data(), nb, n, [te](Eigen::Index i) { return te[i]; });
  for (std::size_t s = 0; s < nb; ++s) {
    VectorXd& a = blocks[s]->alpha[0];
    const double* cs = c + wk.at[s];
    if (blocks[s]->incomplete)
      for (Eigen::Index h = 0; h < a.size(); ++h) a[h] = cs[h + 1] + cs[0] * a[h];
    else
      for (Eigen::Index h = 0; h < a.size(); ++h) a[h] = cs[h + 1];
    normalise(a, sum_of(a));
  }
}

void param_block::times_alone(const param_block* const* blocks, const int* cols, std::size_t nb, const MatrixXi& mat,
                              double* post) {
  if (nb == 0) return;
  const Eigen::Index n = mat.rows();
  Work& wk = work();
  const Eigen::Index total = lay_out_alone(blocks, cols, nb, mat, wk);
  // Entry x of a block's table is its factor for code x: (1 - rho) times
  // alpha[x - 1], and (1 - rho) times 1 for a missing answer (code 0).
  double* tab = sized(wk.slot, total);
  for (std::size_t s = 0; s < nb; ++s) {
    const param_block& B = *blocks[s];
    const double base = 1.0 - B.rho;
    double* t = tab + wk.at[s];
    t[0] = base * 1.0;
    for (Eigen::Index h = 0; h < B.alpha[0].size(); ++h) t[h + 1] = base * B.alpha[0][h];
  }
  wk.tables.resize(nb);
  for (std::size_t s = 0; s < nb; ++s) wk.tables[s] = tab + wk.at[s];
  times_columns(wk.tables.data(), wk.codes.data(), static_cast<Eigen::Index>(nb), n, post);
}

namespace {

// The fitted kind's blocks of one variable of a class, as the mixture hands
// them over: only a param_block of one variable gives this batch (batch()),
// so every block handed in is one.
class alone_batch final : public zk::single_batch {
 public:
  void times(const zk::block_law* const* blocks, const int* cols, std::size_t nb, const MatrixXi& mat,
             double* post) const override {
    thread_local std::vector<const param_block*> own;  // the thread's, held for this call only
    own.resize(nb);
    for (std::size_t s = 0; s < nb; ++s) own[s] = static_cast<const param_block*>(blocks[s]);
    param_block::times_alone(own.data(), cols, nb, mat, post);
  }
  void mstep(zk::block_law* const* blocks, const int* cols, std::size_t nb, const MatrixXi& mat,
             const double* te) const override {
    thread_local std::vector<param_block*> own;  // the thread's, held for this call only
    own.resize(nb);
    for (std::size_t s = 0; s < nb; ++s) own[s] = static_cast<param_block*>(blocks[s]);
    param_block::Mstep_alone(own.data(), cols, nb, mat, te);
  }
};

}  // namespace

const zk::single_batch* param_block::batch() const {
  static const alone_batch one;
  return block_vars.size() == 1 && !unlisted ? &one : nullptr;
}

constexpr param_block::Reestimation param_block::mixture_step;
constexpr param_block::Reestimation param_block::conditional_step;

// The shares of the profiles' weights te[i] between the two parts, then the
// weighted frequencies, normalised. `rule` names what the two callers do
// differently (see param_block.h).
void param_block::reestimate(const VectorXi& vars, const MatrixXi& mat, const double* share, const double* te,
                             double sum_te, const Reestimation& rule) {
  const Eigen::Index d = vars.size(), n = mat.rows();
  const bool dep = rule.share_is_dependency;
  auto independence = [&](Eigen::Index i) { return dep ? (1.0 - share[i]) * te[i] : te[i] * share[i]; };
  auto dependency = [&](Eigen::Index i) { return dep ? te[i] * share[i] : (1.0 - share[i]) * te[i]; };

  // With no weight left on the independence part (every profile of the
  // class wholly explained by the correspondence, rho = 1), its
  // probabilities may keep their values instead of becoming 0/0.
  bool update_alpha = true;
  if (rule.keep_alpha_without_weight) {
    update_alpha = false;
    for (Eigen::Index i = 0; i < n && !update_alpha; ++i) update_alpha = independence(i) != 0.0;
  }

  const bool gaps = incomplete != nullptr;
  Work& wk = work();
  if (update_alpha && d > 0) {
    // The counts of every variable in one pass over the profiles (each
    // count still sums the profiles in increasing order). Entry 0 of a
    // variable's counts takes the missing answers (code 0), entry x the
    // code x.
    wk.codes.resize(static_cast<std::size_t>(d));
    wk.at.resize(static_cast<std::size_t>(d));
    Eigen::Index total = 0;
    for (Eigen::Index j = 0; j < d; ++j) {
      wk.at[j] = total;
      total += alpha[j].size() + 1;
      wk.codes[j] = mat.col(vars[j]).data();
    }
    double* c = sized(wk.counts, total);
    for (Eigen::Index j = 0; j < d; ++j) {
      const VectorXd& a = alpha[j];
      double* cj = c + wk.at[j];
      cj[0] = 0.0;
      const bool zeros = gaps || rule.alpha_from_true_zeros;
      for (Eigen::Index h = 0; h < a.size(); ++h) cj[h + 1] = zeros ? 0.0 : a[h] * 0.0;
    }
    wk.into.resize(static_cast<std::size_t>(d));
    for (Eigen::Index j = 0; j < d; ++j) wk.into[j] = c + wk.at[j];
    add_counts(wk.codes.data(), wk.into.data(), static_cast<std::size_t>(d), n, independence);
    for (Eigen::Index j = 0; j < d; ++j) {
      VectorXd& a = alpha[j];
      const double* cj = c + wk.at[j];
      // Missing answers: their weight goes to every modality in proportion
      // to the current probabilities.
      if (gaps)
        for (Eigen::Index h = 0; h < a.size(); ++h) a[h] = cj[h + 1] + cj[0] * a[h];
      else
        for (Eigen::Index h = 0; h < a.size(); ++h) a[h] = cj[h + 1];
      normalise(a, sum_of(a));
    }
  }

  if (gaps) wk.told.assign(tau.data(), tau.data() + tau.size());
  scale(tau, 0.0);
  const int* x0 = mat.col(vars[0]).data();
  double r = 0.0;
  for (Eigen::Index l = 0; l < qui_dpt.size(); ++l) {
    const int i = qui_dpt[l];
    const double g = dependency(i);
    tau[x0[i] - 1] += g;
    r += g;
  }
  rho = r;
  if (gaps) spread_gaps(vars, mat, wk.told, te, share, !dep);
  const double s = sum_of(tau);
  if (tau.size() > 0 && s > 0.0) {
    normalise(tau, s);
    rho = rho / sum_te;
  }
}

void param_block::save_state(std::vector<double>& out) const {
  out.clear();
  for (const VectorXd& a : alpha) out.insert(out.end(), a.data(), a.data() + a.size());
  out.insert(out.end(), tau.data(), tau.data() + tau.size());
  out.push_back(rho);
}

// Bit for bit, so that parameters that are not numbers compare equal to
// themselves.
bool param_block::same_state(const std::vector<double>& saved) const {
  const double* p = saved.data();
  for (const VectorXd& a : alpha) {
    if (std::memcmp(p, a.data(), sizeof(double) * static_cast<std::size_t>(a.size())) != 0) return false;
    p += a.size();
  }
  if (std::memcmp(p, tau.data(), sizeof(double) * static_cast<std::size_t>(tau.size())) != 0) return false;
  p += tau.size();
  return std::memcmp(p, &rho, sizeof(double)) == 0;
}

param_block param_block::actu_param(const VectorXi& vars, const MatrixXi& mat, const VectorXd& w, const VectorXd& t,
                                    const VectorXd& e, param_block B) const {
  const Eigen::Index n = mat.rows();
  VectorXd te(n);
  double sum_te = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    te[i] = t[i] * e[i];
    sum_te += te[i];
  }
  B.reestimate(vars, mat, w.data(), te.data(), sum_te, conditional_step);
  return B;
}

#include "param_block.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <stdexcept>
#include <utility>

#include "block_kinds.h"
#include "options.h"
#include "rng.h"

using Eigen::MatrixXi;
using Eigen::VectorXd;
using Eigen::VectorXi;

namespace {

// Work vectors of length n reused from call to call, so that the EM loops
// allocate nothing once they are warm. They belong to the thread: each user
// below takes its own set, none of them calls another or waits for other
// work while holding its vectors, so fits running on different threads never
// share one.
struct Work {
  std::vector<double> z;                        // block M-step
  std::vector<double> dpt_by_code;              // block column: P_dpt by first code (entry 0: off the paths)
  std::vector<int> entry;                       // and each profile's entry
  std::vector<double> g_ind, g_tot, g_z;        // pair scoring, per pair of codes
  std::vector<double> e_ind, e_dpt, e_w, e_te;  // conditional estimation
  std::vector<double> slot;                     // alpha behind the missing code (independence product)
  std::vector<double> told;                     // M-steps with missing answers
  std::vector<double> state;                    // a block's parameters before a step
  std::vector<double> counts;                   // per-variable counts of an interleaved M-step
  std::vector<const int*> codes;                // their code columns
  std::vector<Eigen::Index> at;                 // and where each variable's counts begin
  std::vector<const double*> tables;            // each variable's factors (independence product)
  std::vector<double*> into;                    // those counts (entry 0: the missing code)
};
Work& work() {
  thread_local Work w;
  return w;
}
double* sized(std::vector<double>& v, Eigen::Index n) {
  if (static_cast<Eigen::Index>(v.size()) < n) v.resize(n);
  return v.data();
}

// counts[s][x[s][i]] += w(i) for the columns s = 0 ... nb - 1 and the
// profiles i = 0 ... n - 1, each count adding its profiles in increasing
// order. Eight columns (then four, then the rest) go through the profiles
// together: their additions go to different counts and overlap (one column
// alone would wait on its previous addition whenever two profiles in a row
// share a code), and eight columns are still read as sequential streams.
template <typename W>
void add_counts(const int* const* x, double* const* counts, std::size_t nb, Eigen::Index n, W w) {
  std::size_t s = 0;
  for (; s + 8 <= nb; s += 8) {
    const int *x0 = x[s], *x1 = x[s + 1], *x2 = x[s + 2], *x3 = x[s + 3];
    const int *x4 = x[s + 4], *x5 = x[s + 5], *x6 = x[s + 6], *x7 = x[s + 7];
    double *c0 = counts[s], *c1 = counts[s + 1], *c2 = counts[s + 2], *c3 = counts[s + 3];
    double *c4 = counts[s + 4], *c5 = counts[s + 5], *c6 = counts[s + 6], *c7 = counts[s + 7];
    for (Eigen::Index i = 0; i < n; ++i) {
      const double v = w(i);
      c0[x0[i]] += v;
      c1[x1[i]] += v;
      c2[x2[i]] += v;
      c3[x3[i]] += v;
      c4[x4[i]] += v;
      c5[x5[i]] += v;
      c6[x6[i]] += v;
      c7[x7[i]] += v;
    }
  }
  for (; s + 4 <= nb; s += 4) {
    const int *x0 = x[s], *x1 = x[s + 1], *x2 = x[s + 2], *x3 = x[s + 3];
    double *c0 = counts[s], *c1 = counts[s + 1], *c2 = counts[s + 2], *c3 = counts[s + 3];
    for (Eigen::Index i = 0; i < n; ++i) {
      const double v = w(i);
      c0[x0[i]] += v;
      c1[x1[i]] += v;
      c2[x2[i]] += v;
      c3[x3[i]] += v;
    }
  }
  if (nb - s == 3) {
    const int *x0 = x[s], *x1 = x[s + 1], *x2 = x[s + 2];
    double *c0 = counts[s], *c1 = counts[s + 1], *c2 = counts[s + 2];
    for (Eigen::Index i = 0; i < n; ++i) {
      const double v = w(i);
      c0[x0[i]] += v;
      c1[x1[i]] += v;
      c2[x2[i]] += v;
    }
  } else if (nb - s == 2) {
    const int *x0 = x[s], *x1 = x[s + 1];
    double *c0 = counts[s], *c1 = counts[s + 1];
    for (Eigen::Index i = 0; i < n; ++i) {
      const double v = w(i);
      c0[x0[i]] += v;
      c1[x1[i]] += v;
    }
  } else if (nb - s == 1) {
    const int* x0 = x[s];
    double* c0 = counts[s];
    for (Eigen::Index i = 0; i < n; ++i) c0[x0[i]] += w(i);
  }
}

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

// Sum of a vector's entries, left to right.
double sum_of(const VectorXd& v) {
  double s = 0.0;
  for (Eigen::Index i = 0; i < v.size(); ++i) s += v[i];
  return s;
}

void scale(VectorXd& v, double f) {
  for (Eigen::Index i = 0; i < v.size(); ++i) v[i] *= f;
}

// Entries multiplied by 1 / s; when s is so small (subnormal) that 1 / s
// overflows, divided by s instead, which keeps them finite.
void normalise(VectorXd& v, double s) {
  const double inv = 1.0 / s;
  if (std::isinf(inv) && s != 0.0) {
    for (Eigen::Index i = 0; i < v.size(); ++i) v[i] /= s;
    return;
  }
  scale(v, inv);
}

// alpha (m entries) copied behind a leading 1, the place of the missing
// code 0: the pointer returned reads a[x - 1] = 1 for a missing answer and
// alpha[x - 1] for an observed one, so a product over the variables takes
// the observed answers only.
const double* behind_missing_slot(const VectorXd& a, std::vector<double>& buf) {
  buf.resize(static_cast<std::size_t>(a.size()) + 1);
  buf[0] = 1.0;
  for (Eigen::Index h = 0; h < a.size(); ++h) buf[h + 1] = a[h];
  return buf.data() + 1;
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

namespace {

// out[i] *= t_a[x_a[i]] * ... for up to eight columns at a time, left to
// right: the profiles do not wait on each other, so their products overlap
// (a loop over a block's variables inside the loop over the profiles
// waits on every multiplication and mispredicts its exit on small blocks).
void times_columns(const double* const* t, const int* const* x, Eigen::Index d, Eigen::Index n, double* out) {
  Eigen::Index j = 0;
  for (; j + 8 <= d; j += 8) {
    const double *t0 = t[j], *t1 = t[j + 1], *t2 = t[j + 2], *t3 = t[j + 3];
    const double *t4 = t[j + 4], *t5 = t[j + 5], *t6 = t[j + 6], *t7 = t[j + 7];
    const int *x0 = x[j], *x1 = x[j + 1], *x2 = x[j + 2], *x3 = x[j + 3];
    const int *x4 = x[j + 4], *x5 = x[j + 5], *x6 = x[j + 6], *x7 = x[j + 7];
    for (Eigen::Index i = 0; i < n; ++i) {
      double v = out[i];
      v *= t0[x0[i]];
      v *= t1[x1[i]];
      v *= t2[x2[i]];
      v *= t3[x3[i]];
      v *= t4[x4[i]];
      v *= t5[x5[i]];
      v *= t6[x6[i]];
      v *= t7[x7[i]];
      out[i] = v;
    }
  }
  for (; j + 4 <= d; j += 4) {
    const double *t0 = t[j], *t1 = t[j + 1], *t2 = t[j + 2], *t3 = t[j + 3];
    const int *x0 = x[j], *x1 = x[j + 1], *x2 = x[j + 2], *x3 = x[j + 3];
    for (Eigen::Index i = 0; i < n; ++i) {
      double v = out[i];
      v *= t0[x0[i]];
      v *= t1[x1[i]];
      v *= t2[x2[i]];
      v *= t3[x3[i]];
      out[i] = v;
    }
  }
  if (d - j == 3) {
    const double *t0 = t[j], *t1 = t[j + 1], *t2 = t[j + 2];
    const int *x0 = x[j], *x1 = x[j + 1], *x2 = x[j + 2];
    for (Eigen::Index i = 0; i < n; ++i) {
      double v = out[i];
      v *= t0[x0[i]];
      v *= t1[x1[i]];
      v *= t2[x2[i]];
      out[i] = v;
    }
  } else if (d - j == 2) {
    const double *t0 = t[j], *t1 = t[j + 1];
    const int *x0 = x[j], *x1 = x[j + 1];
    for (Eigen::Index i = 0; i < n; ++i) {
      double v = out[i];
      v *= t0[x0[i]];
      v *= t1[x1[i]];
      out[i] = v;
    }
  } else if (d - j == 1) {
    const double* t0 = t[j];
    const int* x0 = x[j];
    for (Eigen::Index i = 0; i < n; ++i) out[i] *= t0[x0[i]];
  }
}

// out[i] = base * t_0[x_0[i]] * ... for the first (up to four) columns in
// one pass, left to right: a block's first variables and the product's
// start need not go through the profiles apart.
void first_columns(double base, const double* const* t, const int* const* x, Eigen::Index d, Eigen::Index n,
                   double* out) {
  const double* t0 = t[0];
  const int* x0 = x[0];
  if (d >= 4) {
    const double *t1 = t[1], *t2 = t[2], *t3 = t[3];
    const int *x1 = x[1], *x2 = x[2], *x3 = x[3];
    for (Eigen::Index i = 0; i < n; ++i) {
      double v = base * t0[x0[i]];
      v *= t1[x1[i]];
      v *= t2[x2[i]];
      v *= t3[x3[i]];
      out[i] = v;
    }
  } else if (d == 3) {
    const double *t1 = t[1], *t2 = t[2];
    const int *x1 = x[1], *x2 = x[2];
    for (Eigen::Index i = 0; i < n; ++i) {
      double v = base * t0[x0[i]];
      v *= t1[x1[i]];
      v *= t2[x2[i]];
      out[i] = v;
    }
  } else if (d == 2) {
    const double* t1 = t[1];
    const int* x1 = x[1];
    for (Eigen::Index i = 0; i < n; ++i) {
      double v = base * t0[x0[i]];
      v *= t1[x1[i]];
      out[i] = v;
    }
  } else {
    for (Eigen::Index i = 0; i < n; ++i) out[i] = base * t0[x0[i]];
  }
}

}  // namespace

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

VectorXd param_block::uniform(int n, zk::Rng& g) {
  if (n <= 0) return VectorXd(0);
  VectorXd r(n);
  for (int i = 0; i < n; ++i) r[i] = g.unif();
  const double s = sum_of(r);
  if (s == 0.0) {
    // Every draw was 0: the uniform vector rather than 0/0.
    r.setConstant(1.0 / n);
    return r;
  }
  normalise(r, s);
  return r;
}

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

// ---------------------------------------------------------------------------
// Correspondence generation

namespace {

// The profiles that answer both variables of a pair (the columns of X),
// with their weights: a pair of variables is scored on what is observed of
// it. The draws of the scoring do not depend on the profiles.
struct ObservedPair {
  MatrixXi X;
  VectorXd w;
};
void observed_pair(const MatrixXi& X, const VectorXd& w, ObservedPair& out) {
  Eigen::Index r = 0;
  for (Eigen::Index i = 0; i < X.rows(); ++i) r += X(i, 0) > 0 && X(i, 1) > 0;
  out.X.resize(r, 2);
  out.w.resize(r);
  r = 0;
  for (Eigen::Index i = 0; i < X.rows(); ++i) {
    if (!(X(i, 0) > 0 && X(i, 1) > 0)) continue;
    out.X(r, 0) = X(i, 0);
    out.X(r, 1) = X(i, 1);
    out.w[r] = w[i];
    ++r;
  }
}

}  // namespace

Eigen::MatrixXi param_block::Genere_possible_gam(int a, int n) {
  // A map of a elements onto n elements exists only for n <= a.
  if (a < 0 || n < 0 || n > a) return MatrixXi(0, a > 0 ? a : 0);
  std::int64_t N = 1;
  for (int p = 0; p < a; ++p) {
    N *= n;
    if (N > zk::Options::max_maps) throw std::length_error("too many candidate maps between two variables");
  }
  std::vector<int> kept;
  std::vector<int> digits(a), seen(n > 0 ? n : 1);
  for (std::int64_t r = 0; r < N; ++r) {
    std::int64_t q = r;
    for (int p = 0; p < a; ++p) {
      digits[p] = static_cast<int>(q % n);
      q /= n;
    }
    std::fill(seen.begin(), seen.end(), 0);
    for (int p = 0; p < a; ++p) seen[digits[p]] = 1;
    bool onto = true;
    for (int v = 0; v < n && onto; ++v) onto = seen[v] != 0;
    if (onto) kept.insert(kept.end(), digits.begin(), digits.end());
  }
  const Eigen::Index L = a > 0 ? static_cast<Eigen::Index>(kept.size() / a) : (n == 0 ? 1 : 0);
  MatrixXi P(L, a);
  for (Eigen::Index l = 0; l < L; ++l)
    for (int p = 0; p < a; ++p) P(l, p) = kept[l * a + p];
  return P;
}

// The pair of codes of every profile as one number (y - 1) a + (y2 - 1),
// and the sum of the weights from the left: what every map of a pair is
// scored on.
void param_block::pair_cells(const MatrixXi& X, const VectorXd& w, int a, PairCells& out) {
  const Eigen::Index n = X.rows();
  out.a = a;
  out.cell.resize(static_cast<std::size_t>(n));
  const int* y = X.col(0).data();
  const int* y2 = X.col(1).data();
  for (Eigen::Index i = 0; i < n; ++i) {
    if (y[i] < 1 || y[i] > a || y2[i] < 1 || y2[i] > a)
      throw std::invalid_argument("a pair of codes outside the modalities of the map");
    out.cell[i] = (y[i] - 1) * a + (y2[i] - 1);
  }
  out.weight = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) out.weight += w[i];
}

double param_block::Proba_bloc_gamma(const MatrixXi& X, const VectorXd& w, const MatrixXi& G, zk::Rng& g) {
  PairCells pc;
  pair_cells(X, w, static_cast<int>(G.cols()), pc);
  return pair_score(X, w, pc, G, g);
}

double param_block::pair_score(const MatrixXi& X, const VectorXd& w, const PairCells& pc, const MatrixXi& G,
                               zk::Rng& g) {
  const Eigen::Index n = X.rows();
  const int a = static_cast<int>(G.cols());
  if (pc.a != a || static_cast<Eigen::Index>(pc.cell.size()) != n)
    throw std::logic_error("a map scored on the cells of another pair");
  VectorXd T = uniform(a, g);
  Eigen::MatrixXd A = Eigen::MatrixXd::Zero(2, a);
  {
    const VectorXd r0 = uniform(a, g);
    for (int h = 0; h < a; ++h) A(0, h) = r0[h];
    int top = G(1, 0);
    for (int h = 1; h < a; ++h)
      if (G(1, h) > top) top = G(1, h);
    const VectorXd r1 = uniform(top + 1, g);
    for (int h = 0; h <= top && h < a; ++h) A(1, h) = r1[h];
  }
  double rp = g.unif();

  // A profile's probabilities depend on its pair of codes only: they are
  // formed once per pair of codes (a x a cells, the second variable having
  // at most a modalities) and each profile reads those of its cell.
  Work& wk = work();
  const Eigen::Index cells = static_cast<Eigen::Index>(a) * a;
  double* Pind = sized(wk.g_ind, cells);
  double* Ptot = sized(wk.g_tot, cells);
  double* Z = sized(wk.g_z, cells);
  const int* cell = pc.cell.data();
  const int* y = X.col(0).data();
  const int* y2 = X.col(1).data();

  auto probabilities = [&]() {
    for (int yi = 0; yi < a; ++yi)
      for (int yj = 0; yj < a; ++yj) {
        const int c = yi * a + yj;
        Pind[c] = (1.0 - rp) * A(0, yi) * A(1, yj);
        Ptot[c] = (yj == G(1, yi)) ? Pind[c] + rp * T[yi] : Pind[c];
        Z[c] = Pind[c] / Ptot[c];
      }
  };
  probabilities();
  for (int it = 0; it < zk::Options::pair_iterations; ++it) {
    // The two rows of A, T and the share's sum in one pass over the
    // profiles; each sum still adds the profiles in increasing order.
    A.setZero();
    T.setZero();
    double* A0 = A.data();  // A(0, h) = A0[2 h], A(1, h) = A0[2 h + 1]
    double* Tv = T.data();
    double num = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
      const double z = Z[cell[i]];
      const double wz = w[i] * z;
      A0[2 * (y[i] - 1)] += wz;
      A0[2 * (y2[i] - 1) + 1] += wz;
      Tv[y[i] - 1] += (1.0 - z) * w[i];
      num += w[i] - wz;
    }
    for (int row = 0; row < 2; ++row) {
      double s = 0.0;
      for (int h = 0; h < a; ++h) s += A(row, h);
      const double inv = 1.0 / s;
      for (int h = 0; h < a; ++h) A(row, h) *= inv;
    }
    normalise(T, sum_of(T));
    rp = num / pc.weight;
    probabilities();
  }
  for (Eigen::Index c = 0; c < cells; ++c) Z[c] = std::log(Ptot[c]);
  double score = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) score += w[i] * Z[cell[i]];
  return score;
}

void param_block::Genere_gamma(int k, int b, const datafile& data, const model& m, const VectorXd& t, zk::Rng& g) {
  const VectorXi& vars = m.var_block[k][b];
  const VectorXi mod = data.Get_modalite(vars);
  const Eigen::Index d = vars.size();
  if (d == 0) return;
  const VectorXd w = data.Get_eff_datafile(t);
  const MatrixXi& mat = data.mat_datafile;
  const int m0 = mod[0];
  delta = MatrixXi::Zero(d, m0);
  for (int h = 0; h < m0; ++h) delta(0, h) = h;

  MatrixXi X(mat.rows(), 2);
  ObservedPair wo;
  PairCells pc;
  std::vector<int> f;
  for (Eigen::Index j = 0; j + 1 < d; ++j) {
    const Eigen::Index q = j + 1;
    const int mj = mod[j], mq = mod[q];
    MatrixXi P;
    if (mj <= zk::Options::scored_modalities) P = Genere_possible_gam(mj, mq);
    if (mj > zk::Options::scored_modalities || P.rows() == 0) {
      // Random map: modalities present on both sides keep their index, the
      // surplus ones of variable j go to a random modality of variable j+1.
      // (A pair whose earlier variable has fewer modalities than the later
      // one has no map onto it and also takes this branch, drawing nothing.)
      if (mq <= 0) throw std::invalid_argument("a variable has no modality");
      f.assign(mj, 0);
      for (int r = 0; r < mj; ++r) f[r] = r < mq ? r : g.rand() % mq;
      for (int h = 0; h < m0; ++h) delta(q, h) = f[delta(j, h)];
      continue;
    }
    // Scored map: every onto map of the pair, drawn with probability
    // proportional to exp(score).
    const Eigen::Index L = P.rows();
    X.col(0) = mat.col(vars[j]);
    X.col(1) = mat.col(vars[q]);
    if (data.has_missing()) observed_pair(X, w, wo);
    MatrixXi G(2, mj);
    for (int r = 0; r < mj; ++r) G(0, r) = r;
    const MatrixXi& Xs = data.has_missing() ? wo.X : X;
    const VectorXd& ws = data.has_missing() ? wo.w : w;
    pair_cells(Xs, ws, mj, pc);
    VectorXd s(L);
    for (Eigen::Index l = 0; l < L; ++l) {
      G.row(1) = P.row(l);
      s[l] = pair_score(Xs, ws, pc, G, g);
    }
    double smax = s[0];
    for (Eigen::Index l = 1; l < L; ++l)
      if (s[l] > smax) smax = s[l];
    for (Eigen::Index l = 0; l < L; ++l) s[l] = std::exp(s[l] - smax);
    normalise(s, sum_of(s));
    for (Eigen::Index l = 1; l < L; ++l) s[l] = s[l - 1] + s[l];
    const double u = g.unif();
    Eigen::Index lambda = 0;
    for (Eigen::Index l = 0; l < L; ++l)
      if (u > s[l]) ++lambda;
    if (lambda > L - 1) lambda = L - 1;
    for (int h = 0; h < m0; ++h) delta(q, h) = P(lambda, delta(j, h));
  }
}

void param_block::Genere_gamma3(int k, int b, const datafile& data, const model& m, const VectorXd& t, zk::Rng& g) {
  const VectorXi& vars = m.var_block[k][b];
  const VectorXi mod = data.Get_modalite(vars);
  const Eigen::Index d = vars.size();
  if (d == 0) return;
  const VectorXd w = data.Get_eff_datafile(t);
  const MatrixXi& mat = data.mat_datafile;
  const int m0 = mod[0];
  delta.conservativeResizeLike(MatrixXi::Zero(d, m0));
  for (int h = 0; h < m0; ++h) delta(0, h) = h;
  if (d < 2) return;
  for (Eigen::Index j = 0; j < d; ++j)
    if (mod[j] != 2) throw std::invalid_argument("Genere_gamma3 needs variables of two modalities");
  MatrixXi Gid(2, 2), Gex(2, 2);
  Gid << 0, 1, 0, 1;
  Gex << 0, 1, 1, 0;
  MatrixXi X(mat.rows(), 2);
  ObservedPair wo;
  PairCells pc;
  for (Eigen::Index j = 0; j + 1 < d; ++j) {
    const Eigen::Index q = j + 1;
    X.col(0) = mat.col(vars[j]);
    X.col(1) = mat.col(vars[q]);
    if (data.has_missing()) observed_pair(X, w, wo);
    const MatrixXi& Xs = data.has_missing() ? wo.X : X;
    const VectorXd& ws = data.has_missing() ? wo.w : w;
    pair_cells(Xs, ws, 2, pc);
    const double sid = pair_score(Xs, ws, pc, Gid, g);
    const double sex = pair_score(Xs, ws, pc, Gex, g);
    const double u = g.unif();
    if (std::exp(sid - std::max(sid, sex)) > u) {
      for (int h = 0; h < m0; ++h) delta(q, h) = delta(j, h);
    } else {
      delta(q, 0) = delta(j, 1);
      delta(q, 1) = delta(j, 0);
    }
  }
}

void param_block::Genere_gamma2(const VectorXi& m, zk::Rng& g) {
  const Eigen::Index d = m.size();
  if (d == 0) return;
  const int m0 = m[0];
  delta.resize(d, m0);
  for (int h = 0; h < m0; ++h) delta(0, h) = h;
  for (Eigen::Index j = 1; j < d; ++j) {
    if (m[j] <= 0) throw std::invalid_argument("a variable has no modality");
    for (int h = 0; h < m0; ++h) delta(j, h) = h < m[j] ? h : g.rand() % m[j];
  }
}

// ---------------------------------------------------------------------------
// Numbers of draws, known before the operation runs

namespace {

// Number of maps of a elements onto n elements (n <= a): the count of
// Genere_possible_gam, by inclusion-exclusion.
std::uint64_t onto_maps(int a, int n) {
  if (a < 0 || n < 0 || n > a) return 0;
  if (n == 0) return a == 0 ? 1 : 0;
  std::int64_t total = 0, choose = 1;
  for (int i = 0; i <= n; ++i) {
    std::int64_t power = 1;
    for (int p = 0; p < a; ++p) power *= (n - i);
    total += (i % 2 == 0 ? 1 : -1) * choose * power;
    choose = choose * (n - i) / (i + 1);
  }
  return static_cast<std::uint64_t>(total);
}

// draw_continuous: every alpha, tau, rho.
std::uint64_t continuous_draws(const VectorXi& mod) {
  std::uint64_t n = 0;
  for (Eigen::Index j = 0; j < mod.size(); ++j) n += mod[j] > 0 ? static_cast<std::uint64_t>(mod[j]) : 0;
  n += mod[0] > 0 ? static_cast<std::uint64_t>(mod[0]) : 0;
  return n + 1;
}

}  // namespace

// Mirrors the generating constructor and Genere_gamma: one variable draws
// its alpha; more draw the continuous parameters, then, per consecutive
// pair (j, j + 1) with m_j <= 4 and maps of m_j onto m_{j+1}, each map's
// scoring (tau and the two starting rows, 2 m_j + m_{j+1}, and rho) and the
// choice, otherwise one index per surplus modality of variable j.
std::uint64_t param_block::draws_of_generation(const VectorXi& mod) {
  const Eigen::Index d = mod.size();
  if (d == 0) return 0;
  if (d == 1) return mod[0] > 0 ? static_cast<std::uint64_t>(mod[0]) : 0;
  std::uint64_t n = continuous_draws(mod);
  for (Eigen::Index j = 0; j + 1 < d; ++j) {
    const int mj = mod[j], mq = mod[j + 1];
    const std::uint64_t L = mj <= zk::Options::scored_modalities ? onto_maps(mj, mq) : 0;
    if (L > 0)
      n += L * static_cast<std::uint64_t>(2 * mj + mq + 1) + 1;
    else if (mj > mq)
      n += static_cast<std::uint64_t>(mj - mq);
  }
  return n;
}

// Optimise_gamma with N proposals: the scoring of the start, per proposal
// three indices, a scoring and the acceptance draw, then the final block.
std::uint64_t param_block::draws_of_optimisation(const VectorXi& mod, int N) {
  const std::uint64_t c = continuous_draws(mod);
  return c + static_cast<std::uint64_t>(N > 0 ? N : 0) * (3 + c + 1) + c;
}

// ---------------------------------------------------------------------------
// Correspondence optimisation

double param_block::Estime_theta_cond(int k, int b, const datafile& data, const model& m, const VectorXd& t,
                                      const MatrixXi& G, const VectorXd& e, zk::Rng& g) const {
  param_block B(k, b, data, m, G, g);
  const VectorXi& vars = m.var_block[k][b];
  const MatrixXi& mat = data.mat_datafile;
  const Eigen::Index n = mat.rows();

  Work& wk = work();
  double* pind = sized(wk.e_ind, n);
  double* pdpt = sized(wk.e_dpt, n);
  double* w = sized(wk.e_w, n);
  double* te = sized(wk.e_te, n);
  double sum_te = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    te[i] = t[i] * e[i];
    sum_te += te[i];
  }

  indpt_into(vars, mat, B, pind);
  dpt_into(vars, mat, B, pdpt);
  // An iteration is a function of the block's parameters alone (the class
  // weights and the paths do not move): once one leaves them bit for bit
  // as it found them, every later one would too, and the loop stops there
  // with what the remaining iterations would have left (a block whose
  // parameters are not numbers gets there after two or three).
  for (int it = 0; it < zk::Options::conditional_iterations; ++it) {
    for (Eigen::Index i = 0; i < n; ++i) {
      w[i] = pind[i] / (pind[i] + pdpt[i]);
      if (pind[i] < DBL_MIN) w[i] = independence_share(vars, mat, B, i, pind[i], pdpt[i]);
    }
    B.save_state(wk.state);
    B.reestimate(vars, mat, w, te, sum_te, conditional_step);
    if (B.same_state(wk.state)) break;
    dpt_into(vars, mat, B, pdpt);
    indpt_into(vars, mat, B, pind);
  }
  double L = 0.0;
  for (Eigen::Index i = 0; i < t.size(); ++i) {
    const double p = pdpt[i] + pind[i];
    L += e[i] * t[i] * (p < DBL_MIN ? log_block_probability(vars, mat, B, i, p) : std::log(p));
  }
  return L;
}

param_block param_block::Optimise_gamma(int k, int b, const datafile& data, const model& m, int N, const VectorXd& t,
                                        const VectorXd& e, zk::Rng& rng) {
  const VectorXi& vars = m.var_block[k][b];
  const Eigen::Index d = vars.size();
  const VectorXi mod = data.Get_modalite(vars);
  if (d < 2 || mod[0] < 2)
    throw std::invalid_argument("the correspondence search needs two variables and two modalities");
  const int m0 = mod[0];
  const double L0 = Estime_theta_cond(k, b, data, m, t, delta, e, rng);
  for (int p = 0; p < N; ++p) {
    MatrixXi G = delta;
    const int j = rng.rand() % static_cast<int>(d - 1) + 1;
    const int g = rng.rand() % m0;
    const int f = rng.rand() % (m0 - 1);
    const int g2 = f < g ? f : f + 1;
    G(j, g) = delta(j, g2);
    G(j, g2) = delta(j, g);
    const double L1 = Estime_theta_cond(k, b, data, m, t, G, e, rng);
    const double u = rng.unif();
    if (1.0 / (1.0 + std::exp(L0 - L1)) > u) delta = G;
  }
  return param_block(k, b, data, m, delta, rng);
}

// Path h, with alpha, tau and rho held, adds to the class's weighted
// log-likelihood sum over the profiles on it of te_i ln(1 + rho tau_h /
// P_indpt(i)); the paths of different modalities meet no common complete
// profile, so each is chosen on its own. The candidates of path h are the
// patterns of the complete profiles whose first code is h + 1 (the
// patterns no profile shows add nothing). A path of little weight would
// rank every candidate by almost nothing, so its mass rho tau_h is taken
// as at least `least` in the ranking, and a path that changes is given that
// mass in tau (renormalised), so that the EM that follows can weigh it.
bool param_block::refit_paths(const MatrixXi& mat, const double* te) {
  const VectorXi& vars = block_vars;
  const Eigen::Index d = vars.size(), n = mat.rows();
  if (d < 2 || delta.rows() < d || rho <= 0.0) return false;
  const Eigen::Index m0 = std::min<Eigen::Index>(tau.size(), delta.cols());
  if (m0 < 1) return false;
  std::vector<double> pind(static_cast<std::size_t>(n));
  indpt_into(vars, mat, *this, pind.data());
  std::vector<int> rows;
  rows.reserve(static_cast<std::size_t>(n));
  for (Eigen::Index i = 0; i < n; ++i) {
    if (!(te[i] > 0.0)) continue;
    bool complete = mat(i, vars[0]) >= 1 && mat(i, vars[0]) <= m0;
    for (Eigen::Index j = 1; complete && j < d; ++j)
      complete = mat(i, vars[j]) >= 1 && mat(i, vars[j]) <= alpha[j].size();
    if (complete) rows.push_back(static_cast<int>(i));
  }
  // Profiles of one pattern side by side, the patterns in increasing order
  // of their codes (the first variable's first), each pattern's profiles in
  // increasing order: the pairs (pattern's number, profile) sorted, where
  // the number reads the codes as the digits of a number in mixed radix
  // (the first variable's most significant), which orders the numbers as
  // the patterns. Patterns that a 64-bit number cannot hold are sorted
  // code by code and numbered by their rank instead.
  std::vector<std::pair<std::uint64_t, int>> keyed(rows.size());
  std::uint64_t span = 1;
  bool fits = true;
  for (Eigen::Index j = 0; j < d && fits; ++j) {
    const std::uint64_t radix = static_cast<std::uint64_t>(j == 0 ? m0 : alpha[j].size()) + 1;
    fits = span <= UINT64_MAX / radix;
    span *= radix;
  }
  if (fits) {
    for (std::size_t r = 0; r < rows.size(); ++r) keyed[r] = {0, rows[r]};
    for (Eigen::Index j = 0; j < d; ++j) {
      const std::uint64_t radix = static_cast<std::uint64_t>(j == 0 ? m0 : alpha[j].size()) + 1;
      const int* x = mat.col(vars[j]).data();
      for (auto& k : keyed) k.first = k.first * radix + static_cast<std::uint64_t>(x[k.second]);
    }
    if (span <= 4 * static_cast<std::uint64_t>(keyed.size()) + 256) {
      // Few possible patterns: a stable counting sort by number keeps each
      // pattern's profiles in the increasing order they were listed in,
      // which is the order of the sorted pairs.
      std::vector<std::size_t> next(static_cast<std::size_t>(span) + 1, 0);
      for (const auto& k : keyed) ++next[k.first + 1];
      for (std::size_t v = 1; v < next.size(); ++v) next[v] += next[v - 1];
      std::vector<std::pair<std::uint64_t, int>> sorted(keyed.size());
      for (const auto& k : keyed) sorted[next[k.first]++] = k;
      keyed.swap(sorted);
    } else {
      std::sort(keyed.begin(), keyed.end());
    }
  } else {
    const auto same_pattern = [&](int a, int b) {
      for (Eigen::Index j = 0; j < d; ++j)
        if (mat(a, vars[j]) != mat(b, vars[j])) return false;
      return true;
    };
    std::sort(rows.begin(), rows.end(), [&](int a, int b) {
      for (Eigen::Index j = 0; j < d; ++j) {
        const int ca = mat(a, vars[j]), cb = mat(b, vars[j]);
        if (ca != cb) return ca < cb;
      }
      return a < b;
    });
    std::uint64_t rank = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (r > 0 && !same_pattern(rows[r - 1], rows[r])) ++rank;
      keyed[r] = {rank, rows[r]};
    }
  }
  const double least = 0.01 / static_cast<double>(m0);
  std::vector<double> best(static_cast<std::size_t>(m0), 0.0), current(static_cast<std::size_t>(m0), 0.0);
  std::vector<int> best_row(static_cast<std::size_t>(m0), -1);
  for (std::size_t s = 0; s < keyed.size();) {
    const int first = keyed[s].second;
    const Eigen::Index h = mat(first, vars[0]) - 1;
    const double mass = std::max(rho * tau[h], least);
    double gain = 0.0;
    std::size_t e = s;
    for (; e < keyed.size() && keyed[e].first == keyed[s].first; ++e) {
      const int i = keyed[e].second;
      const double pi = std::max(pind[i], DBL_MIN);
      gain += te[i] * std::log1p(mass / pi);
    }
    bool on = true;
    for (Eigen::Index j = 1; on && j < d; ++j) on = mat(first, vars[j]) - 1 == delta(j, h);
    if (on) current[h] = gain;
    if (gain > best[h]) {
      best[h] = gain;
      best_row[h] = first;
    }
    s = e;
  }
  bool changed = false;
  for (Eigen::Index h = 0; h < m0; ++h) {
    const int i = best_row[h];
    if (i < 0 || !(best[h] > current[h] + 1e-9 * std::fabs(current[h]) + 1e-12)) continue;
    for (Eigen::Index j = 1; j < d; ++j) delta(j, h) = mat(i, vars[j]) - 1;
    if (rho * tau[h] < least) tau[h] = std::min(1.0, least / rho);
    changed = true;
  }
  if (!changed) return false;
  normalise(tau, sum_of(tau));
  Qui_dpt(vars, mat, delta);
  return true;
}

// ---------------------------------------------------------------------------
// The kind as the mixture makes it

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
  std::unique_ptr<zk::block_law> from_parameters(const zk::BlockParameters& p) const override {
    auto B = std::make_unique<param_block>();
    const Eigen::Index q = static_cast<Eigen::Index>(p.vars.size());
    B->block_vars.resize(q);
    for (Eigen::Index j = 0; j < q; ++j) B->block_vars[j] = p.vars[j];
    B->alpha = p.alpha;
    B->rho = p.rho;
    B->tau = p.tau;
    B->delta = p.delta;
    return B;
  }
};

}  // namespace

std::shared_ptr<const zk::block_kind> param_block::kind() {
  static const std::shared_ptr<const zk::block_kind> k = std::make_shared<const fitted_kind>();
  return k;
}

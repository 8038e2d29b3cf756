// The correspondence of a block, the part of `param_block` that concerns
// its discrete parameters: the generation of delta from the data (the
// candidate maps of a pair of variables, their scoring, the choice among
// them, the random maps), the numbers of draws these make, the conditional
// estimation of the continuous parameters around a given correspondence
// and its stochastic improvement by swaps (`Optimise_gamma`), and the step
// that sets every path from the class's posteriors (`refit_paths`). The
// probabilities and the M-step of a block are in param_block.cpp.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "numeric.h"
#include "options.h"
#include "param_block.h"
#include "rng.h"

using Eigen::MatrixXi;
using Eigen::VectorXd;
using Eigen::VectorXi;

using zk::normalise;
using zk::sized;
using zk::sum_of;
using zk::work;
using zk::Work;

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
// A block made from blocks of its class, without a draw

namespace {

// The code (1 ... m) of variable v of greatest weight among the profiles
// `rows` (te their weights; a missing answer counts for none), 0 when none
// of them answers it. The earliest code on ties.
int heaviest_code(const MatrixXi& mat, int v, int m, const std::vector<int>& rows, const std::vector<double>& te,
                  std::vector<double>& tally) {
  tally.assign(static_cast<std::size_t>(m) + 1, 0.0);
  const int* x = mat.col(v).data();
  for (int i : rows) tally[static_cast<std::size_t>(x[i])] += te[static_cast<std::size_t>(i)];
  int best = 0;
  for (int c = 1; c <= m; ++c)
    if (tally[static_cast<std::size_t>(c)] > (best == 0 ? 0.0 : tally[static_cast<std::size_t>(best)])) best = c;
  return best;
}

}  // namespace

param_block param_block::joined(const datafile& data, const VectorXi& vars,
                                const std::vector<const param_block*>& parts, const VectorXd& t) {
  param_block B;
  B.incomplete = data.incomplete;
  B.block_vars = vars;
  const MatrixXi& mat = data.mat_datafile;
  const Eigen::Index d = vars.size(), n = mat.rows();
  if (d == 0) return B;
  const VectorXi mod = data.Get_modalite(vars);
  std::vector<double> te(static_cast<std::size_t>(n));
  std::vector<int> weighted;
  for (Eigen::Index i = 0; i < n; ++i) {
    te[static_cast<std::size_t>(i)] = t[i] * data.eff_datafile[i];
    if (te[static_cast<std::size_t>(i)] > 0.0) weighted.push_back(static_cast<int>(i));
  }
  // Where each variable comes from: its part and its place there.
  std::vector<const param_block*> part(static_cast<std::size_t>(d), nullptr);
  std::vector<Eigen::Index> place(static_cast<std::size_t>(d), -1);
  for (Eigen::Index j = 0; j < d; ++j)
    for (const param_block* p : parts)
      for (Eigen::Index r = 0; r < p->block_vars.size(); ++r)
        if (p->block_vars[r] == vars[j] && r < static_cast<Eigen::Index>(p->alpha.size()) &&
            p->alpha[static_cast<std::size_t>(r)].size() == mod[j]) {
          part[static_cast<std::size_t>(j)] = p;
          place[static_cast<std::size_t>(j)] = r;
        }
  std::vector<double> tally;
  B.alpha.resize(static_cast<std::size_t>(d));
  for (Eigen::Index j = 0; j < d; ++j) {
    const std::size_t s = static_cast<std::size_t>(j);
    if (part[s]) {
      B.alpha[s] = part[s]->alpha[static_cast<std::size_t>(place[s])];
      continue;
    }
    heaviest_code(mat, vars[j], mod[j], weighted, te, tally);
    VectorXd a(mod[j]);
    for (int c = 0; c < mod[j]; ++c) a[c] = tally[static_cast<std::size_t>(c) + 1];
    const double sum = sum_of(a);
    if (sum > 0.0)
      normalise(a, sum);
    else
      a.setConstant(1.0 / static_cast<double>(mod[j]));
    B.alpha[s] = a;
  }
  B.rho = 0.0;
  if (d == 1) return B;

  const int m0 = mod[0];
  // The part whose paths the block keeps: one of two variables or more whose
  // first variable is the block's first.
  const param_block* root = part[0] && place[0] == 0 && part[0]->block_vars.size() >= 2 &&
                                    part[0]->delta.rows() >= part[0]->block_vars.size() &&
                                    part[0]->delta.cols() >= m0 && part[0]->tau.size() == m0
                                ? part[0]
                                : nullptr;
  // The weighted profiles by the code of the first variable.
  std::vector<std::vector<int>> of_first(static_cast<std::size_t>(m0));
  const int* x0 = mat.col(vars[0]).data();
  for (int i : weighted)
    if (x0[i] >= 1 && x0[i] <= m0) of_first[static_cast<std::size_t>(x0[i] - 1)].push_back(i);
  B.delta = MatrixXi::Zero(d, m0);
  std::vector<int> on, kept;
  for (int h = 0; h < m0; ++h) {
    B.delta(0, h) = h;
    on = of_first[static_cast<std::size_t>(h)];
    if (root)
      for (Eigen::Index j = 1; j < d; ++j) {
        if (part[static_cast<std::size_t>(j)] != root) continue;
        const int c = root->delta(place[static_cast<std::size_t>(j)], h);
        B.delta(j, h) = c;
        const int* x = mat.col(vars[j]).data();
        kept.clear();
        for (int i : on)
          if (x[i] - 1 == c) kept.push_back(i);
        on.swap(kept);
      }
    for (Eigen::Index j = 1; j < d; ++j) {
      if (root && part[static_cast<std::size_t>(j)] == root) continue;
      int c = heaviest_code(mat, vars[j], mod[j], on, te, tally);
      if (c == 0) c = heaviest_code(mat, vars[j], mod[j], of_first[static_cast<std::size_t>(h)], te, tally);
      if (c == 0) c = heaviest_code(mat, vars[j], mod[j], weighted, te, tally);
      if (c == 0) c = 1;
      B.delta(j, h) = c - 1;
      const int* x = mat.col(vars[j]).data();
      kept.clear();
      for (int i : on)
        if (x[i] == c) kept.push_back(i);
      on.swap(kept);
    }
  }
  B.Qui_dpt(vars, mat, B.delta);
  if (root) {
    B.tau = root->tau;
    B.rho = root->rho;
  }
  // Without such a part (or with one left without a dependency part), the
  // weights of the paths: the weight of the complete profiles on each, and
  // their share of the class, kept inside [0.05, 0.95].
  if (!root || !(B.rho > 0.0)) {
    VectorXd on_path = VectorXd::Zero(m0);
    for (Eigen::Index l = 0; l < B.qui_dpt.size(); ++l) {
      const int i = B.qui_dpt[l];
      on_path[x0[i] - 1] += te[static_cast<std::size_t>(i)];
    }
    double total = 0.0;
    for (int i : weighted) total += te[static_cast<std::size_t>(i)];
    const double least = 0.01 / static_cast<double>(m0);
    const double sum = sum_of(on_path);
    B.tau.resize(m0);
    for (int h = 0; h < m0; ++h) B.tau[h] = std::max(sum > 0.0 ? on_path[h] / sum : 0.0, least);
    normalise(B.tau, sum_of(B.tau));
    B.rho = std::min(0.95, std::max(0.05, total > 0.0 ? sum / total : 0.0));
  }
  return B;
}

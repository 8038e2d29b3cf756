#include "local_scores.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <stdexcept>

using Eigen::MatrixXi;
using Eigen::VectorXd;
using Eigen::VectorXi;

namespace zk {

namespace {

// log N, N the number of individuals: the counts of the profiles added in
// their order.
double log_individuals(const datafile& data) {
  double N = 0.0;
  for (Eigen::Index i = 0; i < data.eff_datafile.size(); ++i) N += data.eff_datafile[i];
  return std::log(N);
}

}  // namespace

ClassWeights class_weights(const datafile& data, const parameters& p, int k) {
  const Eigen::Index n = p.proba_post.rows(), K = p.proba_post.cols();
  if (n != data.mat_datafile.rows()) throw std::logic_error("the local scores need the fit's E-step");
  ClassWeights w;
  w.t.resize(n);
  w.te.resize(n);
  double sum = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    double s = 0.0;
    for (Eigen::Index l = 0; l < K; ++l) s += p.proba_post(i, l);
    w.t[i] = s == 0.0 ? 1.0 / static_cast<double>(K) : p.proba_post(i, k) / s;
    w.te[i] = w.t[i] * data.eff_datafile[i];
    sum += w.te[i];
  }
  w.sum_te = sum;
  w.log_n = log_individuals(data);
  return w;
}

namespace {

// sum_i te[i] log p(x_i) over the rows of x of positive weight.
double score_on(const MatrixXi& x, const block_law& b, const double* te) {
  const Eigen::Index n = x.rows();
  std::vector<double> pr(static_cast<std::size_t>(n));
  b.probabilities(x, pr.data());
  double s = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    if (!(te[i] > 0.0)) continue;
    const double v = pr[i] >= DBL_MIN ? std::log(pr[i]) : b.probability_scaled(x, i).log();
    s += te[i] * v;
  }
  return s;
}

// The patterns of the codes of a block's variables among the profiles: one
// row per pattern, in the order of their first profile (the other columns
// hold code 1, which no block of these variables reads), its weight the
// sum of its profiles' weights in increasing order, and the patterns with
// a missing answer in the block.
struct Patterns {
  MatrixXi rows;
  std::vector<double> te;
  std::shared_ptr<std::vector<int>> incomplete;
};

// The patterns of vars when they are at most half as many as the profiles
// and their rows hold at most 4 codes per code of the block in the
// profiles (fitting on them then pays for finding and writing them); false
// otherwise. The
// patterns of the first j variables are numbered in the order of their
// first profile, then each is split by the codes of the next variable.
bool patterns_of(const datafile& data, const VectorXi& vars, const double* te, Patterns& out) {
  const MatrixXi& x = data.mat_datafile;
  const Eigen::Index n = x.rows(), d = vars.size();
  const Eigen::Index most = n / 2;
  thread_local std::vector<int> of, slot;  // the thread's, held for this call only
  of.assign(static_cast<std::size_t>(n), 0);
  Eigen::Index P = 1;
  for (Eigen::Index j = 0; j < d; ++j) {
    const int m1 = data.modalite[vars[j]] + 1;
    const int* col = x.col(vars[j]).data();
    slot.assign(static_cast<std::size_t>(P * m1), -1);
    int Q = 0;
    for (Eigen::Index i = 0; i < n; ++i) {
      int& s = slot[static_cast<std::size_t>(of[i] * m1 + col[i])];
      if (s < 0) s = Q++;
      of[i] = s;
    }
    P = Q;
    if (P > most) return false;
  }
  std::vector<Eigen::Index> first(static_cast<std::size_t>(P), -1);
  for (Eigen::Index i = 0; i < n; ++i)
    if (first[of[i]] < 0) first[of[i]] = i;
  const Eigen::Index r = static_cast<Eigen::Index>(first.size());
  if (r * x.cols() > 4 * n * d) return false;
  out.rows.setOnes(r, x.cols());
  out.incomplete.reset();
  for (Eigen::Index s = 0; s < r; ++s) {
    bool gap = false;
    for (Eigen::Index j = 0; j < d; ++j) {
      const int v = x(first[static_cast<std::size_t>(s)], vars[j]);
      out.rows(s, vars[j]) = v;
      gap = gap || v == 0;
    }
    if (gap) {
      if (!out.incomplete) out.incomplete = std::make_shared<std::vector<int>>();
      out.incomplete->push_back(static_cast<int>(s));
    }
  }
  out.te.assign(static_cast<std::size_t>(r), 0.0);
  for (Eigen::Index i = 0; i < n; ++i) out.te[static_cast<std::size_t>(of[i])] += te[i];
  return true;
}

// The local fit of b on the rows x with weights te (sum_te the weights of
// the data set's profiles).
void fit_on(const MatrixXi& x, block_law& b, const double* te, double sum_te, int iterations) {
  std::vector<double> pr;
  const auto em = [&](int times) {
    for (int it = 0; it < times; ++it) {
      const bool keeps = b.keeps_probabilities();
      if (keeps) {
        pr.resize(static_cast<std::size_t>(x.rows()));
        b.probabilities(x, pr.data());
      }
      b.mstep(x, keeps ? pr.data() : nullptr, te, sum_te);
    }
  };
  em(iterations);
  if (b.refit_discrete(x, te)) em(iterations);
}

}  // namespace

double block_score(const datafile& data, const block_law& b, const double* te) {
  return score_on(data.mat_datafile, b, te);
}

namespace {

// The local fit of a copy of b on the patterns of its codes, its score into
// `score`; null when the patterns are too many or b's kind cannot move.
std::unique_ptr<block_law> fit_on_patterns(const datafile& data, const block_law& b, const ClassWeights& w,
                                           int iterations, double& score) {
  Patterns pat;
  if (!patterns_of(data, b.variables(), w.te.data(), pat)) return nullptr;
  std::unique_ptr<block_law> on = b.moved_to(pat.rows, pat.incomplete);
  if (!on) return nullptr;
  fit_on(pat.rows, *on, pat.te.data(), w.sum_te, iterations);
  score = score_on(pat.rows, *on, pat.te.data());
  return on;
}

// The local fit of b on the data set's profiles, by its kind where it can.
double fit_on_profiles(const datafile& data, block_law& b, const ClassWeights& w, int iterations) {
  double s = 0.0;
  if (b.fit_to_weights(data.mat_datafile, w.te.data(), w.sum_te, iterations, s)) return s;
  fit_on(data.mat_datafile, b, w.te.data(), w.sum_te, iterations);
  return block_score(data, b, w.te.data());
}

}  // namespace

double fit_locally(const datafile& data, std::unique_ptr<block_law>& b, const ClassWeights& w, int iterations) {
  double s = 0.0;
  if (std::unique_ptr<block_law> on = fit_on_patterns(data, *b, w, iterations, s)) {
    b = on->moved_to(data.mat_datafile, data.incomplete);
    return s;
  }
  return fit_on_profiles(data, *b, w, iterations);
}

double refitted_score(const datafile& data, const block_law& b, const ClassWeights& w, int iterations) {
  double s = 0.0;
  if (fit_on_patterns(data, b, w, iterations, s)) return s;
  std::unique_ptr<block_law> c = b.clone();
  return fit_on_profiles(data, *c, w, iterations);
}

std::unique_ptr<block_law> local_block(const datafile& data, const block_kinds& kinds, const model& m, int k, int b,
                                       const std::vector<const block_law*>& parts, const ClassWeights& w,
                                       int iterations, Rng& g, double* score) {
  const VectorXi& vars = m.var_block[k][b];
  std::unique_ptr<block_law> B = kinds.kind_of(data, vars).from_blocks(data, m, k, b, parts, w.t, g);
  const double s = fit_locally(data, B, w, iterations);
  if (score) *score = s;
  return B;
}

std::uint64_t draws_of_local_fit(const datafile& data, const block_kinds& kinds, const VectorXi& vars) {
  return kinds.kind_of(data, vars).draws_of_from_blocks(data, vars);
}

std::vector<const block_law*> current_blocks(const model& m, const parameters& p, int k, const VectorXi& vars) {
  std::vector<int> labels;
  for (Eigen::Index j = 0; j < vars.size(); ++j) labels.push_back(m.omega(k, vars[j]));
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  const std::vector<block_slot>& slots = p.param_blocks[static_cast<std::size_t>(k)];
  std::vector<const block_law*> out;
  for (int b : labels)
    if (b >= 0 && static_cast<std::size_t>(b) < slots.size() && slots[static_cast<std::size_t>(b)])
      out.push_back(slots[static_cast<std::size_t>(b)].get());
  return out;
}

double block_penalty(const datafile& data, const block_kinds& kinds, const VectorXi& vars) {
  return block_penalty(data, kinds, vars, log_individuals(data));
}

double block_penalty(const datafile& data, const block_kinds& kinds, const VectorXi& vars, double log_n) {
  const VectorXi mod = data.Get_modalite(vars);
  return 0.5 * kinds.kind_of(vars, mod).free_parameters(mod) * log_n;
}

double local_gain(const datafile& data, const std::vector<const block_law*>& before,
                  const std::vector<const block_law*>& after, const double* te) {
  double s = 0.0;
  for (const block_law* b : after)
    if (b) s += block_score(data, *b, te);
  for (const block_law* b : before)
    if (b) s -= block_score(data, *b, te);
  return s;
}

double pair_gain_bound(const datafile& data, const ClassWeights& w, int a, int b) {
  const MatrixXi& x = data.mat_datafile;
  const int ma = data.modalite[a], mb = data.modalite[b];
  std::vector<double> tab(static_cast<std::size_t>(ma * mb), 0.0), ra(ma, 0.0), rb(mb, 0.0);
  const int* xa = x.col(a).data();
  const int* xb = x.col(b).data();
  for (Eigen::Index i = 0; i < x.rows(); ++i) tab[static_cast<std::size_t>((xa[i] - 1) * mb + xb[i] - 1)] += w.te[i];
  double W = 0.0;
  for (int r = 0; r < ma; ++r)
    for (int c = 0; c < mb; ++c) {
      const double v = tab[static_cast<std::size_t>(r * mb + c)];
      ra[r] += v;
      rb[c] += v;
      W += v;
    }
  double s = 0.0;
  for (int r = 0; r < ma; ++r)
    for (int c = 0; c < mb; ++c) {
      const double v = tab[static_cast<std::size_t>(r * mb + c)];
      if (v > 0.0) s += v * std::log(v * W / (ra[r] * rb[c]));
    }
  return s;
}

}  // namespace zk

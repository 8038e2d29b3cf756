#include "local_scores.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <stdexcept>

using Eigen::MatrixXi;
using Eigen::VectorXd;
using Eigen::VectorXi;

namespace zk {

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
  return w;
}

double block_score(const datafile& data, const block_law& b, const double* te) {
  const MatrixXi& x = data.mat_datafile;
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

void fit_locally(const datafile& data, block_law& b, const ClassWeights& w, int iterations) {
  const MatrixXi& x = data.mat_datafile;
  std::vector<double> pr;
  const auto em = [&](int times) {
    for (int it = 0; it < times; ++it) {
      const bool keeps = b.keeps_probabilities();
      if (keeps) {
        pr.resize(static_cast<std::size_t>(x.rows()));
        b.probabilities(x, pr.data());
      }
      b.mstep(x, keeps ? pr.data() : nullptr, w.te.data(), w.sum_te);
    }
  };
  em(iterations);
  if (b.refit_discrete(x, w.te.data())) em(iterations);
}

std::unique_ptr<block_law> local_block(const datafile& data, const block_kinds& kinds, const model& m, int k, int b,
                                       const std::vector<const block_law*>& parts, const ClassWeights& w,
                                       int iterations, Rng& g) {
  const VectorXi& vars = m.var_block[k][b];
  std::unique_ptr<block_law> B = kinds.kind_of(data, vars).from_blocks(data, m, k, b, parts, w.t, g);
  fit_locally(data, *B, w, iterations);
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
  double N = 0.0;
  for (Eigen::Index i = 0; i < data.eff_datafile.size(); ++i) N += data.eff_datafile[i];
  const VectorXi mod = data.Get_modalite(vars);
  return 0.5 * kinds.kind_of(vars, mod).free_parameters(mod) * std::log(N);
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

/*
 * Measures how strongly two columns of codes go together, from weighted contingency tables.
 * class_association turns the posterior probabilities of one class into row weights and hands them
 * to weighted_association, which builds one table per pair of columns and reduces it to V.
 */
#include "association.h"

#include <cmath>
#include <vector>

#include "parallel.h"

namespace zk {

Eigen::MatrixXd weighted_association(const int* x, int n, int d, const double* w, const Eigen::VectorXi& modalities,
                                     const Eigen::VectorXi& levels) {
  Eigen::MatrixXd v = Eigen::MatrixXd::Zero(d, d);
  // Every pair is its own sum, so the rows of pairs run in parallel.
  for_each_index(static_cast<std::size_t>(d), [&](std::size_t row) {
    const int a = static_cast<int>(row);
    // Each row of pairs has its own table, so threads share none; setZero resizes and clears it
    // for each b.
    Eigen::MatrixXd tab;
    for (int b = a + 1; b < d; ++b) {
      const int ma = modalities[a], mb = modalities[b];
      const int* xa = x + static_cast<std::size_t>(a) * n;
      const int* xb = x + static_cast<std::size_t>(b) * n;
      tab.setZero(ma, mb);
      // Each pair on the rows that answer both.
      for (int i = 0; i < n; ++i) {
        if (xa[i] == 0 || xb[i] == 0) continue;
        tab(xa[i] - 1, xb[i] - 1) += w[i];
      }
      std::vector<double> ra(ma, 0.0), rb(mb, 0.0);
      double W = 0.0;
      for (int r = 0; r < ma; ++r)
        for (int c = 0; c < mb; ++c) {
          ra[r] += tab(r, c);
          rb[c] += tab(r, c);
          W += tab(r, c);
        }
      const int q = (levels[a] < levels[b] ? levels[a] : levels[b]) - 1;
      if (!(W > 0.0) || q < 1) continue;
      double chi2 = 0.0;
      for (int r = 0; r < ma; ++r)
        for (int c = 0; c < mb; ++c) {
          const double e = ra[r] * rb[c] / W;
          // A level without weight has e = 0, and skipping it avoids 0/0.
          if (e > 0.0) chi2 += (tab(r, c) - e) * (tab(r, c) - e) / e;
        }
      // For the table 30 10 / 10 30, W is 80, each e is 20, chi2 is 20 and q is 1, so V is 0.5.
      v(a, b) = v(b, a) = std::sqrt(chi2 / (W * q));
    }
  });
  return v;
}

Eigen::MatrixXd class_association(const datafile& data, const parameters& p, int k) {
  const Eigen::MatrixXi& x = data.mat_datafile;
  const Eigen::Index n = x.rows(), K = p.proba_post.cols();
  std::vector<double> w(static_cast<std::size_t>(n));
  for (Eigen::Index i = 0; i < n; ++i) {
    double tot = 0.0;
    for (Eigen::Index l = 0; l < K; ++l) tot += p.proba_post(i, l);
    // Dividing by tot allows for rows that do not sum to 1: 0.02 and 0.06 with a count of 4 give
    // the second class a weight of 3.
    w[i] = tot > 0.0 ? data.eff_datafile[i] * (p.proba_post(i, k) / tot) : 0.0;
  }
  return weighted_association(x.data(), static_cast<int>(n), static_cast<int>(x.cols()), w.data(), data.modalite,
                              data.modalite);
}

}  // namespace zk

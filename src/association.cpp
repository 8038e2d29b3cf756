#include "association.h"

#include <cmath>
#include <vector>

namespace zk {

Eigen::MatrixXd class_association(const datafile& data, const parameters& p, int k) {
  const Eigen::MatrixXi& x = data.mat_datafile;
  const Eigen::Index n = x.rows(), d = x.cols(), K = p.proba_post.cols();
  std::vector<double> w(static_cast<std::size_t>(n));
  for (Eigen::Index i = 0; i < n; ++i) {
    double tot = 0.0;
    for (Eigen::Index l = 0; l < K; ++l) tot += p.proba_post(i, l);
    w[i] = tot > 0.0 ? data.eff_datafile[i] * (p.proba_post(i, k) / tot) : 0.0;
  }
  Eigen::MatrixXd v = Eigen::MatrixXd::Zero(d, d);
  for (Eigen::Index a = 0; a < d; ++a)
    for (Eigen::Index b = a + 1; b < d; ++b) {
      const int ma = data.modalite[a], mb = data.modalite[b];
      Eigen::MatrixXd tab = Eigen::MatrixXd::Zero(ma, mb);
      // Each pair on the profiles that answer both.
      for (Eigen::Index i = 0; i < n; ++i) {
        if (x(i, a) == 0 || x(i, b) == 0) continue;
        tab(x(i, a) - 1, x(i, b) - 1) += w[i];
      }
      std::vector<double> ra(ma, 0.0), rb(mb, 0.0);
      double W = 0.0;
      for (int r = 0; r < ma; ++r)
        for (int c = 0; c < mb; ++c) {
          ra[r] += tab(r, c);
          rb[c] += tab(r, c);
          W += tab(r, c);
        }
      const int q = (ma < mb ? ma : mb) - 1;
      if (!(W > 0.0) || q < 1) continue;
      double chi2 = 0.0;
      for (int r = 0; r < ma; ++r)
        for (int c = 0; c < mb; ++c) {
          const double e = ra[r] * rb[c] / W;
          if (e > 0.0) chi2 += (tab(r, c) - e) * (tab(r, c) - e) / e;
        }
      v(a, b) = v(b, a) = std::sqrt(chi2 / (W * q));
    }
  return v;
}

}  // namespace zk

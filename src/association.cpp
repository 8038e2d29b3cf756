#include "association.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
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

Eigen::MatrixXd cramer_v(const int* x, int n, int d, const double* wt) {
  Eigen::MatrixXd v = Eigen::MatrixXd::Zero(d, d);
  long double total = 0.0L;
  for (Eigen::Index i = 0; i < n; ++i) total += wt[i];
  double W = static_cast<double>(total);
  if (!(W > 0.0) || d < 2) return v;
  std::vector<int> top(d, 0);
  bool gaps = false;
  for (int j = 0; j < d; ++j)
    for (int i = 0; i < n; ++i) {
      const int c = x[static_cast<std::size_t>(j) * n + i];
      if (c > top[j]) top[j] = c;
      gaps = gaps || c == 0;
    }
  // The levels each column shows, in order, and the place of each code
  // among them (-1 for a code not shown), so that a pair's table has one
  // cell per pair of levels shown, however large the codes.
  std::vector<std::vector<int>> seen(d);
  std::vector<std::vector<int>> place(d);
  for (int j = 0; j < d; ++j) {
    place[j].assign(static_cast<std::size_t>(top[j]) + 1, -1);
    for (int i = 0; i < n; ++i) place[j][x[static_cast<std::size_t>(j) * n + i]] = 0;
    for (int h = 1; h <= top[j]; ++h)
      if (place[j][h] == 0) {
        place[j][h] = static_cast<int>(seen[j].size());
        seen[j].push_back(h);
      } else {
        place[j][h] = -1;
      }
  }
  std::vector<double> cell;
  std::vector<long double> rows, cols;
  for (int a = 0; a < d - 1; ++a)
    for (int b = a + 1; b < d; ++b) {
      const int* xa = x + static_cast<std::size_t>(a) * n;
      const int* xb = x + static_cast<std::size_t>(b) * n;
      const std::size_t R = seen[a].size(), C = seen[b].size();
      if (static_cast<double>(R) * static_cast<double>(C) > max_table_cells)
        throw std::length_error("codes: columns " + std::to_string(a + 1) + " and " + std::to_string(b + 1) + " show " +
                                std::to_string(R) + " and " + std::to_string(C) + " levels, too many for their table");
      cell.assign(R * C, 0.0);
      const std::vector<int>& pa = place[a];
      const std::vector<int>& pb = place[b];
      long double both = 0.0L;
      int answered = 0;
      for (int i = 0; i < n; ++i) {
        if (xa[i] == 0 || xb[i] == 0) continue;
        ++answered;
        both += wt[i];
        cell[static_cast<std::size_t>(pa[xa[i]]) * C + static_cast<std::size_t>(pb[xb[i]])] += wt[i];
      }
      const double Wab = static_cast<double>(both);
      if (answered == 0 || !(Wab > 0.0)) continue;
      const std::vector<int>& ra = seen[a];
      const std::vector<int>& rb = seen[b];
      const int q = static_cast<int>(std::min(ra.size(), rb.size())) - 1;
      if (q < 1) continue;
      if (gaps) W = Wab;
      // The table of the levels shown: rows the levels of a, columns those of b.
      auto at = [&](std::size_t r, std::size_t c) { return cell[r * C + c]; };
      rows.assign(R, 0.0L);
      cols.assign(C, 0.0L);
      for (std::size_t c = 0; c < C; ++c)
        for (std::size_t r = 0; r < R; ++r) rows[r] += at(r, c);
      for (std::size_t c = 0; c < C; ++c) {
        long double s = 0.0L;
        for (std::size_t r = 0; r < R; ++r) s += at(r, c);
        cols[c] = s;
      }
      long double chi2 = 0.0L;
      for (std::size_t c = 0; c < C; ++c)
        for (std::size_t r = 0; r < R; ++r) {
          const double e = static_cast<double>(rows[r]) * static_cast<double>(cols[c]) / W;
          if (e > 0.0) {
            const double dev = at(r, c) - e;
            chi2 += dev * dev / e;
          }
        }
      v(a, b) = v(b, a) = std::sqrt(static_cast<double>(chi2) / (W * static_cast<double>(q)));
    }
  return v;
}

}  // namespace zk

#include "group_moves.h"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "association.h"

namespace zk {

namespace {

using Eigen::MatrixXi;

// The candidates of the moves of several variables at once in class k of
// omega (assoc: the association of the variables in that class), blocks
// taken in the order of their labels:
// - for every block of three variables or more and every pair of its
//   variables (in their order), the pair moved to the blocks of the
//   `partners` variables most associated with it (the sum of the two
//   associations) and to a new block;
// - every block of two variables or more moved whole to a new label, which
//   draws its parameters anew (its correspondence above all), `redraws`
//   times;
// - for every block, the merge with the blocks of the `partners` variables
//   most associated with one of its variables (each pair of blocks once; two
//   variables alone in their blocks are left to the climb).
std::vector<MatrixXi> group_candidates(const MatrixXi& omega, const Eigen::MatrixXd& assoc, int k, int partners,
                                       int redraws) {
  const int d = static_cast<int>(omega.cols());
  const Eigen::RowVectorXi row = omega.row(k);
  std::vector<std::vector<int>> blocks;
  std::vector<int> labels;
  for (int j = 0; j < d; ++j) {
    const auto at = std::find(labels.begin(), labels.end(), row(j));
    if (at == labels.end()) {
      labels.push_back(row(j));
      blocks.push_back({j});
    } else {
      blocks[static_cast<std::size_t>(at - labels.begin())].push_back(j);
    }
  }
  std::vector<std::size_t> by_label(blocks.size());
  for (std::size_t b = 0; b < by_label.size(); ++b) by_label[b] = b;
  std::stable_sort(by_label.begin(), by_label.end(),
                   [&](std::size_t x, std::size_t y) { return labels[x] < labels[y]; });
  // The blocks of the `partners` variables outside `own` that score highest.
  auto closest = [&](const std::vector<int>& own, const std::function<double(int)>& score) {
    std::vector<int> order;
    for (int l = 0; l < d; ++l)
      if (std::find(own.begin(), own.end(), l) == own.end()) order.push_back(l);
    std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return score(x) > score(y); });
    std::vector<int> dest;
    const int own_label = row(own.front());
    for (int l : order) {
      if (static_cast<int>(dest.size()) >= partners) break;
      if (row(l) != own_label && std::find(dest.begin(), dest.end(), row(l)) == dest.end()) dest.push_back(row(l));
    }
    return dest;
  };
  std::vector<MatrixXi> out;
  const int fresh = free_label(omega, k);
  for (std::size_t b : by_label) {
    const std::vector<int>& vars = blocks[b];
    if (vars.size() < 3) continue;
    for (std::size_t x = 0; x < vars.size(); ++x)
      for (std::size_t y = x + 1; y < vars.size(); ++y) {
        const int a = vars[x], c = vars[y];
        std::vector<int> dest = closest(vars, [&](int l) { return assoc(a, l) + assoc(c, l); });
        dest.push_back(fresh);
        for (int label : dest) {
          MatrixXi cand = omega;
          cand(k, a) = cand(k, c) = label;
          out.push_back(std::move(cand));
        }
      }
  }
  // Every block of two variables or more drawn anew (moved to a new label),
  // `redraws` times.
  for (std::size_t b : by_label) {
    if (blocks[b].size() < 2) continue;
    for (int r = 0; r < redraws; ++r) {
      MatrixXi cand = omega;
      for (int j : blocks[b]) cand(k, j) = fresh;
      out.push_back(std::move(cand));
    }
  }
  std::vector<std::pair<int, int>> merged;
  for (std::size_t b : by_label) {
    const std::vector<int>& vars = blocks[b];
    const std::vector<int> dest = closest(vars, [&](int l) {
      double s = 0.0;
      for (int a : vars) s = std::max(s, assoc(a, l));
      return s;
    });
    for (int label : dest) {
      const std::size_t other =
          static_cast<std::size_t>(std::find(labels.begin(), labels.end(), label) - labels.begin());
      if (vars.size() == 1 && blocks[other].size() == 1) continue;
      const std::pair<int, int> key(std::min(labels[b], label), std::max(labels[b], label));
      if (std::find(merged.begin(), merged.end(), key) != merged.end()) continue;
      merged.push_back(key);
      MatrixXi cand = omega;
      for (int j : blocks[other]) cand(k, j) = labels[b];
      out.push_back(std::move(cand));
    }
  }
  return out;
}

}  // namespace

bool group_moves(const datafile& data, Candidate& current, const Options& opt, long long max_fits, Rng& g,
                 const Callback& on_fit, long long* fits_made) {
  const int K = static_cast<int>(current.structure.omega.rows());
  long long fits = 0;
  bool moved = false;
  for (int k = 0; k < K && fits < max_fits && !moved; ++k) {
    const Eigen::MatrixXd assoc = class_association(data, current.fit, k);
    std::vector<MatrixXi> omegas =
        group_candidates(current.structure.omega, assoc, k, Options::partners, opt.group_redraws);
    if (static_cast<long long>(omegas.size()) > max_fits - fits)
      omegas.resize(static_cast<std::size_t>(max_fits - fits));
    const std::size_t N = omegas.size();
    if (N == 0) continue;
    NeighbourFits cands(data, current, k, opt.climb_path_iterations);
    for (const MatrixXi& o : omegas) cands.add(o);
    cands.fit_all(g, on_fit);
    fits += static_cast<long long>(N);
    g.skip(cands.draws_before(N));
    const std::size_t chosen =
        best_above(score_of(current.fit.bic) + Options::min_gain, N, [&](std::size_t i) { return cands.bic(i); });
    if (chosen < N) {
      current = cands.take(chosen);
      moved = true;
    }
  }
  if (fits_made) *fits_made = fits;
  return moved;
}

}  // namespace zk

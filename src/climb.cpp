#include "climb.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <tbb/task_arena.h>

#include "association.h"

namespace zk {

namespace {

// The destinations of variable j in class k of omega: the blocks of its
// `partners` most associated variables (assoc, ties in the order of the
// variables), then a new block when j is not alone.
std::vector<int> destinations(const Eigen::MatrixXi& omega, const Eigen::MatrixXd& assoc, int k, int j, int partners) {
  const int d = static_cast<int>(omega.cols());
  std::vector<int> order;
  for (int l = 0; l < d; ++l)
    if (l != j) order.push_back(l);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return assoc(j, a) > assoc(j, b); });
  const Eigen::RowVectorXi row = omega.row(k);
  std::vector<int> dest;
  for (int l : order) {
    if (static_cast<int>(dest.size()) >= partners) break;
    if (row(l) != row(j) && std::find(dest.begin(), dest.end(), row(l)) == dest.end()) dest.push_back(row(l));
  }
  int size_j = 0;
  for (int l = 0; l < d; ++l) size_j += row(l) == row(j);
  if (size_j > 1) dest.push_back(free_label(omega, k));
  return dest;
}

// One variable of a window of the climb: its candidates are first ... first
// + count - 1 of the window, and `draws_end` is where the draws of its last
// candidate end, counted from the start of the window.
struct WindowVariable {
  int j;
  std::size_t first, count;
  std::uint64_t draws_end;
};

}  // namespace

int climb(const datafile& data, Candidate& current, const Options& opt, long long max_fits, Rng& g,
          const Callback& on_fit, long long* fits_made) {
  const int partners = Options::partners;
  // (m stays the current structure as the climb moves.)
  const model& m = current.structure;
  const int K = static_cast<int>(m.omega.rows()), d = static_cast<int>(m.omega.cols());
  // The window: how many consecutive variables have their candidates fitted
  // at once, as if none of the earlier ones moved. Its width changes only
  // how much is fitted ahead, never the climb: from enough variables to
  // fill the threads of the arena (about partners + 1 candidates each) to
  // twice that, doubled after a window in which nothing moved and halved
  // after a move. On one to three threads it is one variable; on four or
  // more at least two, since one variable's candidates (often fewer than
  // partners + 1, some followed by more EM iterations) leave threads idle.
  const int threads = std::max(1, tbb::this_task_arena::max_concurrency());
  const int per_variable = std::max(1, partners + 1);
  const int narrowest = threads < 4 ? 1 : std::max(2, threads / per_variable);
  const int widest = threads < 4 ? 1 : std::max(2 * narrowest, 2 * threads / per_variable);
  int width = narrowest;
  int moves = 0;
  long long fits = 0;
  while (fits < max_fits) {
    int moved = 0;
    for (int k = 0; k < K && fits < max_fits; ++k) {
      const Eigen::MatrixXd assoc = class_association(data, current.fit, k);
      int j = 0;
      while (j < d && fits < max_fits) {
        // The candidates of variables j, j + 1, ... from the current
        // structure and fit, each variable's destinations cut to the fits
        // left after those of the variables before it in the window.
        // Candidate i draws from the generator where the draws of
        // candidates 0 ... i - 1 end: what a one-by-one climb gives it as
        // long as no earlier variable of the window moves.
        std::vector<WindowVariable> vars;
        NeighbourFits cands(data, current, k, opt.climb_path_iterations);
        long long room = max_fits - fits;
        for (int jj = j; jj < d && static_cast<int>(vars.size()) < width && room > 0; ++jj) {
          std::vector<int> dest = destinations(m.omega, assoc, k, jj, partners);
          if (static_cast<long long>(dest.size()) > room) dest.resize(static_cast<std::size_t>(room));
          const std::size_t first = cands.size();
          for (int label : dest) {
            Eigen::MatrixXi cand = m.omega;
            cand(k, jj) = label;
            cands.add(cand);
          }
          room -= static_cast<long long>(dest.size());
          vars.push_back({jj, first, dest.size(), cands.draws_before(cands.size())});
        }
        const std::size_t N = cands.size();
        // The variables in order: the first whose best candidate beats the
        // current BIC by more than min_gain moves, and the candidates of the
        // later ones are dropped (they started from a structure that no
        // longer holds). The candidates are fitted in waves that hold their
        // probability matrices within the candidate budget, each releasing
        // them once scored; no wave starts once a variable has moved.
        const std::size_t wave = cands.wave(N);
        const double top = score_of(current.fit.bic) + Options::min_gain;
        std::size_t scanned = 0, mover = vars.size(), chosen = N;
        for (std::size_t done = 0;;) {
          const std::size_t n = std::min(wave, N - done);
          cands.fit(done, n, g, on_fit);
          done += n;
          for (; scanned < vars.size() && vars[scanned].first + vars[scanned].count <= done; ++scanned) {
            double best = top;
            for (std::size_t i = vars[scanned].first; i < vars[scanned].first + vars[scanned].count; ++i) {
              const double s = score_of(cands.bic(i));
              if (s > best) {
                best = s;
                chosen = i;
              }
            }
            if (chosen < N) {
              mover = scanned;
              break;
            }
          }
          if (mover < vars.size() || done >= N) break;
        }
        if (mover < vars.size()) {
          // Only the fits and draws up to the moving variable's are the
          // climb's own.
          const WindowVariable& v = vars[mover];
          fits += static_cast<long long>(v.first + v.count);
          g.skip(v.draws_end);
          current = cands.take(chosen);
          ++moved;
          j = v.j + 1;
          width = std::max(narrowest, width / 2);
        } else {
          fits += static_cast<long long>(N);
          g.skip(cands.draws_before(N));
          j = vars.back().j + 1;
          width = std::min(widest, 2 * width);
        }
      }
    }
    moves += moved;
    if (moved == 0) break;
  }
  if (fits_made) *fits_made = fits;
  return moves;
}

}  // namespace zk

#include "polished_moves.h"

#include <algorithm>
#include <cstddef>
#include <memory>

#include "local_climb.h"
#include "parallel.h"

namespace zk {

namespace {

// polished_iterations EM iterations of the candidate (at most polish_maxit).
void judge(const datafile& df, Candidate& c, const Options& opt, const std::function<void()>& check) {
  std::vector<double> steps;
  bool done = false;
  const int iterations = Options::polished_iterations;
  c.fit.Polish(opt.polish_tol, std::min(opt.polish_maxit, iterations), df, c.structure, steps, done, check);
}

}  // namespace

bool polished_moves_apply(const datafile& df, int K, const Options& opt) {
  if (opt.polished_moves <= 0) return false;
  const double k = static_cast<double>(K), d = static_cast<double>(df.mat_datafile.cols()),
               n = static_cast<double>(df.mat_datafile.rows());
  return !(opt.polished_work > 0.0) || k * d * d * n <= opt.polished_work;
}

PolishedMovesStats polished_moves(const datafile& df, Candidate& cur, const Options& opt, Rng& g,
                                  const std::function<void()>& check, std::vector<double>& trace, bool& converged,
                                  int& iterations) {
  PolishedMovesStats stats;
  const int K = static_cast<int>(cur.structure.omega.rows());
  if (!polished_moves_apply(df, K, opt)) return stats;
  for (int round = 0; round < Options::polished_rounds; ++round) {
    if (check) check();
    std::vector<LocalMove> moves =
        best_local_moves(df, cur.structure, cur.fit, opt, static_cast<std::size_t>(opt.polished_moves), g);
    if (moves.empty()) break;
    // Every move made from the blocks it changes, as the climb made it.
    std::vector<std::unique_ptr<Candidate>> tried(moves.size());
    for_each_index(moves.size(), [&](std::size_t i) {
      std::unique_ptr<Candidate> t(new Candidate(cur));
      apply_move(df, t->structure, t->fit, moves[i]);
      judge(df, *t, opt, check);
      tried[i] = std::move(t);
    });
    // And polished_redraws times by the neighbour start, its changed blocks
    // drawn anew: EM from the blocks a move is made of may end in another
    // optimum than the move's best. Class after class, each class's
    // candidates drawing one after the other from g.
    for (int k = 0; k < K && Options::polished_redraws > 0; ++k) {
      NeighbourFits nf(df, cur, k);
      for (const LocalMove& mv : moves)
        if (mv.k == k)
          for (int r = 0; r < Options::polished_redraws; ++r) nf.add(mv.omega);
      if (nf.size() == 0) continue;
      nf.fit_all(g, check);
      g.skip(nf.draws_before(nf.size()));
      const std::size_t first = tried.size();
      for (std::size_t i = 0; i < nf.size(); ++i) tried.emplace_back(new Candidate(nf.take(i)));
      for_each_index(nf.size(), [&](std::size_t i) { judge(df, *tried[first + i], opt, check); });
    }
    stats.polishes += static_cast<long long>(tried.size());
    // EM never lowers the likelihood: a candidate that beats the polished
    // fit after its iterations beats it once polished too.
    const std::size_t best = best_above(score_of(cur.fit.Get_bic()) + Options::min_gain, tried.size(),
                                        [&](std::size_t i) { return tried[i]->fit.Get_bic(); });
    if (best == tried.size()) break;
    cur = std::move(*tried[best]);
    tried.clear();
    trace.clear();
    iterations = cur.fit.Polish(opt.polish_tol, opt.polish_maxit, df, cur.structure, trace, converged, check);
    ++stats.moves;
  }
  return stats;
}

}  // namespace zk

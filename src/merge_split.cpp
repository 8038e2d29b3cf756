/*
 * Looks for a better fit with the same number of classes by merging two of them and splitting a
 * third. Triples of classes are ranked from the current posteriors, each gives a start with a
 * short EM run, and the best starts get the remaining iterations. The winner replaces the current
 * candidate only if it beats a copy of that candidate given the same number of iterations. The
 * parallel tasks read the current candidate and write to their own slots, so it is replaced only
 * after the waves have ended.
 */
#include "merge_split.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace zk {

// Class i receives the posteriors of i and j, and the label j that this frees shares those of k at
// random. The posteriors of `from` must be up to date. Exactly one number per profile is drawn,
// which merge_split relies on to place its streams.
Candidate merge_split_start(const datafile& data, const Candidate& from, int i, int j, int k, int iterations, Rng& g) {
  const model& m = from.structure;
  const parameters& p = from.fit;
  const Eigen::Index n = data.mat_datafile.rows(), K = m.omega.rows();
  if (i == j || i == k || j == k || i < 0 || j < 0 || k < 0 || i >= K || j >= K || k >= K)
    throw std::invalid_argument("a merge and split needs three different classes");
  const Eigen::MatrixXd t = posteriors(p);
  double wi = 0.0, wj = 0.0;
  for (Eigen::Index r = 0; r < n; ++r) {
    wi += data.eff_datafile[r] * t(r, i);
    wj += data.eff_datafile[r] * t(r, j);
  }
  std::vector<int> source(static_cast<std::size_t>(K));
  for (Eigen::Index c = 0; c < K; ++c) source[c] = static_cast<int>(c);
  // The merged class keeps the structure of the heavier of its two parents, i on ties. With (i, j,
  // k) = (0, 1, 2), wi = 30 and wj = 50, source becomes (1, 2, 2).
  source[i] = wj > wi ? j : i;
  source[j] = k;
  source[k] = k;
  Eigen::MatrixXi omega(K, m.omega.cols());
  for (Eigen::Index c = 0; c < K; ++c) omega.row(c) = m.omega.row(source[c]);
  Candidate out{model(omega, m.nbcl), parameters()};
  parameters& q = out.fit;
  q.kinds = p.kinds;
  q.propor = p.propor;
  q.prior = p.prior;
  if (q.prior.active()) q.prior.take_classes(source);
  q.param_blocks.resize(K);
  q.proba_block.resize(K);
  q.proba_column.resize(K);
  for (Eigen::Index c = 0; c < K; ++c) {
    q.param_blocks[c] = p.param_blocks[source[c]];
    q.proba_block[c] = p.proba_block[source[c]];
    q.proba_column[c] = p.proba_column[source[c]];
  }
  q.proba_post = t;
  for (Eigen::Index r = 0; r < n; ++r) {
    q.proba_post(r, i) = t(r, i) + t(r, j);
    // Drawn even where class k has no posterior, so that the number of draws stays fixed. The row
    // sum is kept: (0.2, 0.3, 0.5) for i, j, k with u = 0.4 becomes (0.5, 0.2, 0.3).
    const double u = g.unif();
    q.proba_post(r, j) = t(r, k) * u;
    q.proba_post(r, k) = t(r, k) * (1.0 - u);
  }
  // The random split exists only in proba_post so far, classes j and k having been given the same
  // blocks; the M-step must carry it into the parameters before EM goes on.
  q.Mstep(data, out.structure);
  q.Compte_nbparam(data, out.structure);
  q.Estimation_continue(iterations, data, out.structure);
  return out;
}

// Pairs come in decreasing overlap, each with its worst fitted outside class first; second choices
// follow once every pair has had its first. K = 4 allows at most 6 pairs times 2 outside classes,
// 12 triples.
std::vector<std::array<int, 3>> merge_split_triples(const datafile& data, const parameters& p, int count) {
  const Eigen::Index n = p.proba_post.rows();
  const int K = static_cast<int>(p.proba_post.cols());
  std::vector<std::array<int, 3>> out;
  if (K < 3 || count <= 0) return out;
  const Eigen::MatrixXd t = posteriors(p);
  const Eigen::MatrixXd lj = p.log_joint_probabilities();
  const Eigen::VectorXd& w = data.eff_datafile;
  std::vector<double> norm(K, 0.0), misfit(K, 0.0);
  for (int c = 0; c < K; ++c) {
    double s = 0.0, num = 0.0, den = 0.0;
    for (Eigen::Index r = 0; r < n; ++r) {
      s += w[r] * t(r, c) * t(r, c);
      if (t(r, c) > 0.0) {
        num += w[r] * t(r, c) * -(lj(r, c) - std::log(p.propor[c]));
        den += w[r] * t(r, c);
      }
    }
    norm[c] = std::sqrt(s);
    // A class without weight or with a non-finite sum ranks last for splitting, which also keeps
    // NaN out of the sort below.
    misfit[c] = den > 0.0 && std::isfinite(num) ? num / den : -std::numeric_limits<double>::infinity();
  }
  struct Pair {
    int a, b;
    double overlap;
  };
  std::vector<Pair> pairs;
  for (int a = 0; a < K; ++a)
    for (int b = a + 1; b < K; ++b) {
      double s = 0.0;
      for (Eigen::Index r = 0; r < n; ++r) s += w[r] * t(r, a) * t(r, b);
      const double den = norm[a] * norm[b];
      // The cosine of the two weighted posterior columns: 1 when they are proportional, 0 when no
      // profile is shared or a class is empty.
      pairs.push_back({a, b, den > 0.0 ? s / den : 0.0});
    }
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& x, const Pair& y) { return x.overlap > y.overlap; });
  std::vector<int> by_misfit(K);
  for (int c = 0; c < K; ++c) by_misfit[c] = c;
  std::stable_sort(by_misfit.begin(), by_misfit.end(), [&](int x, int y) { return misfit[x] > misfit[y]; });
  for (int rank = 0; rank < K - 2 && static_cast<int>(out.size()) < count; ++rank)
    for (const Pair& q : pairs) {
      if (static_cast<int>(out.size()) >= count) break;
      int seen = 0;
      for (int c : by_misfit) {
        if (c == q.a || c == q.b) continue;
        // With by_misfit = (2, 0, 3, 1) and the pair (0, 1), rank 0 picks class 2 and rank 1 picks
        // class 3.
        if (seen++ == rank) {
          out.push_back({q.a, q.b, c});
          break;
        }
      }
    }
  return out;
}

// Returns true when `current` was replaced, its probability matrices then being up to date. On
// false its matrices may have been refreshed, and g has still advanced if there were starts. The
// count in fits_made leaves out the reference run.
bool merge_split(const datafile& data, Candidate& current, const Options& opt, Rng& g, const Callback& on_fit,
                 long long* fits_made) {
  const model& m = current.structure;
  parameters& p = current.fit;
  // The starts are read off the fit's probability matrices.
  if (p.proba_post.rows() != data.mat_datafile.rows() || p.proba_block.size() != p.param_blocks.size() ||
      p.proba_column.size() != p.param_blocks.size())
    p.Probapost(m, data.mat_datafile);
  const std::vector<std::array<int, 3>> triples = merge_split_triples(data, p, opt.merge_splits);
  const std::size_t C = triples.size();
  if (fits_made) *fits_made = static_cast<long long>(C);
  if (C == 0) return false;
  // Every start draws one number per profile, so triple c draws from where
  // the draws of triples 0 ... c - 1 end, on any thread.
  const std::uint64_t per = static_cast<std::uint64_t>(data.mat_datafile.rows());
  const int iterations = Options::merge_split_iterations;
  // The cap keeps the later remainder, iterations - screen, from going negative.
  const int screen = std::min(Options::merge_split_screen, iterations);
  std::vector<Candidate> fits(C);
  parameters extended;
  // Task C gives the current fit the full EM iterations on a copy: the
  // reference a move must beat. The starts get the screening iterations,
  // release their probability matrices once scored, and are fitted in waves
  // that hold them within the candidate budget.
  auto task = [&](std::size_t c) {
    if (on_fit) on_fit();
    if (c == C) {
      extended = p.without_probabilities();
      extended.Estimation_continue(iterations, data, m);
      return;
    }
    Rng stream = g.ahead(per * c);
    fits[c] = merge_split_start(data, current, triples[c][0], triples[c][1], triples[c][2], screen, stream);
    fits[c].fit.release_probabilities();
  };
  in_waves(C + 1, wave_size(m, data.mat_datafile.rows(), C + 1), task);
  // The tasks drew from streams of their own, so g is moved past all their draws here; later draws
  // would otherwise repeat them.
  g.skip(per * C);
  // The best starts after the screening (the earlier on ties) get the rest
  // of the iterations; the others are out.
  std::vector<std::size_t> order(C);
  for (std::size_t c = 0; c < C; ++c) order[c] = c;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return score_of(fits[a].fit.bic) > score_of(fits[b].fit.bic); });
  const std::size_t kept = std::min<std::size_t>(static_cast<std::size_t>(Options::merge_split_kept), C);
  // Starts that were only screened must not win on their shorter run, and minus infinity cannot
  // exceed the threshold below.
  for (std::size_t r = kept; r < C; ++r) fits[order[r]].fit.bic = -std::numeric_limits<double>::infinity();
  in_waves(kept, wave_size(m, data.mat_datafile.rows(), kept), [&](std::size_t r) {
    Candidate& f = fits[order[r]];
    f.fit.Estimation_continue(iterations - screen, data, f.structure);
    f.fit.release_probabilities();
  });
  // The best start, the earliest on ties, if it beats the reference.
  const std::size_t chosen =
      best_above(score_of(extended.bic) + Options::min_gain, C, [&](std::size_t c) { return fits[c].fit.bic; });
  if (chosen == C) return false;
  current = std::move(fits[chosen]);
  // The winner released its matrices after its last iterations, so they are rebuilt for whoever
  // reads `current` next.
  current.fit.Probapost(current.structure, data.mat_datafile);
  return true;
}

}  // namespace zk

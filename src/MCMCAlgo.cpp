#include "MCMCAlgo.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "candidates.h"
#include "rng.h"

using Eigen::MatrixXi;

double MCMCAlgo::score_of(double bic) { return zk::score_of(bic); }

std::size_t MCMCAlgo::pick(const std::vector<double>& s, double u) {
  const std::size_t L = s.size();
  if (L == 0) return 0;
  double M = s[0];
  for (std::size_t i = 1; i < L; ++i)
    if (s[i] > M) M = s[i];
  if (M == -std::numeric_limits<double>::infinity()) return L;
  std::vector<double> c(L);
  double run = 0.0;
  for (std::size_t i = 0; i < L; ++i) {
    run += std::exp(s[i] - M);
    c[i] = run;
  }
  const double total = c[L - 1];
  for (std::size_t i = 0; i < L; ++i) c[i] = c[i] / total;
  std::size_t r = 0;
  for (std::size_t i = 0; i < L; ++i)
    if (u > c[i]) ++r;
  return r;
}

double MCMCAlgo::memory_estimate(double P, int d, int K, int labels, int candidates, int threads) {
  const double dd = d, KK = K, L = labels;
  // The probability matrices of one parameter set: block probabilities
  // (at most profiles x labels per class: only blocks of two or more
  // variables keep theirs) and joint probabilities.
  const double matrices = 8.0 * P * KK * L + 8.0 * P * KK;
  // What a parameter set keeps without them: the profile lists of its
  // blocks (a profile lies on the paths of a few blocks of a class).
  const double lists = 4.0 * P * KK * 2.0;
  // Sets that hold their matrices at once: the current fit, the copy that
  // gets the extra iterations and the candidates of one wave (as many as
  // fit in the wave budget, at least one), which release theirs
  // once scored; the initial and the best fit, and the scored candidates,
  // keep their lists only. Each thread has work vectors of a few profiles.
  const double budget = zk::Options::candidate_budget;
  double wave = candidates;
  if (matrices > 0.0 && budget / matrices < wave) wave = std::max(1.0, std::floor(budget / matrices));
  const double per_run = matrices * (2.0 + wave) + lists * (3.0 + candidates) + 8.0 * P * 8.0;
  // The profiles (codes as doubles and as integers, with their counts,
  // and the list of those with a missing answer), the copies the fit entry
  // makes of them and the result list. (The M-steps with missing answers
  // add work vectors of a few modalities per thread only.)
  const double data = P * dd * (8.0 + 4.0 + 4.0) + 24.0 * P + 4.0 * P + 3.0 * 8.0 * P * KK;
  return data + per_run * (threads > 1 ? threads : 1);
}

bool MCMCAlgo::accept(double s_new, double s_ref, double u) { return 1.0 / (1.0 + std::exp(s_ref - s_new)) > u; }

namespace {

struct Chain {
  const datafile& data;
  int nbcl;
  int nb_iter_stop;
  zk::Candidate current;
  model best;
  parameters best_param;
  const MCMCAlgo::Callback& on_fit;
  zk::Rng& g;
  long long t = 0;

  // The chain moves to a fitted candidate; the best is updated only here.
  // The best is kept without its probability matrices (they are rebuilt at
  // the end).
  void move_to(zk::Candidate&& c) {
    current = std::move(c);
    const double cur = MCMCAlgo::score_of(current.fit.bic);
    const double top = MCMCAlgo::score_of(best_param.bic);
    if (cur > top) {
      if (cur > top + zk::Options::min_gain) t = 0;
      best = current.structure;
      best_param = current.fit.without_probabilities();
    }
  }

  // The candidates (each drawing where a one-by-one search would have it,
  // zk::NeighbourFits) and the extra iterations of the current fit (which
  // draw nothing) run at the same time, on as many threads as the task
  // arena of the caller allows.
  void neighbourhood_step(int k, int b_from, int b_to, int b_new) {
    const MatrixXi& omega = current.structure.omega;
    const Eigen::Index d = omega.cols();
    zk::NeighbourFits fits(data, current, k);
    for (Eigen::Index j = 0; j < d; ++j) {
      if (omega(k, j) != b_from) continue;
      MatrixXi to = omega, fresh = omega;
      to(k, j) = b_to;
      fresh(k, j) = b_new;
      fits.add(to);
      fits.add(fresh);
    }
    MatrixXi whole = omega;
    for (Eigen::Index j = 0; j < d; ++j)
      if (omega(k, j) == b_from) whole(k, j) = b_new;
    fits.add(whole);

    const std::size_t C = fits.size();  // 2X + 1
    std::vector<double> s(C + 1);
    parameters extended;
    const int extra = static_cast<int>((static_cast<long long>(zk::Options::extra_scale) * t) / nb_iter_stop + 1);
    // One more task gives the current fit its extra iterations, on a copy,
    // since the candidates read the current fit meanwhile (the copy's
    // E-step is computed afresh, so it needs no matrices). The one
    // candidate the chain moves to gets its probability matrices back.
    fits.fit_all(g, on_fit, [&] {
      extended = current.fit.without_probabilities();
      extended.Estimation_continue(extra, data, current.structure);
    });
    g.skip(fits.draws_before(C));
    for (std::size_t i = 0; i < C; ++i) s[i] = MCMCAlgo::score_of(fits.bic(i));
    current.fit = std::move(extended);
    s[C] = MCMCAlgo::score_of(current.fit.bic);

    const double u = g.unif();
    const std::size_t r = MCMCAlgo::pick(s, u);
    if (r < C) move_to(fits.take(r));
  }

  void single_candidate_step(int k, int b_from, int b_to) {
    const MatrixXi& omega = current.structure.omega;
    Eigen::Index j0 = 0;
    while (omega(k, j0) != b_from) ++j0;
    MatrixXi cand = omega;
    cand(k, j0) = b_to;
    model structure(cand, nbcl);
    if (on_fit) on_fit();
    parameters fit(data, structure, current.structure, current.fit, k, g);
    const double s0 = MCMCAlgo::score_of(fit.bic);
    const double s1 = MCMCAlgo::score_of(current.fit.bic);
    const double u = g.unif();
    if (MCMCAlgo::accept(s0, s1, u)) move_to(zk::Candidate{std::move(structure), std::move(fit)});
  }

  void iteration() {
    ++t;
    const MatrixXi& omega = current.structure.omega;
    const int K = static_cast<int>(omega.rows()), d = static_cast<int>(omega.cols());
    const int k = g.rand() % K;
    const int j1 = g.rand() % d;
    const int b_from = omega(k, j1);
    const int j2 = g.rand() % d;
    const int b_to = omega(k, j2);
    const int b_new = zk::free_label(omega, k);
    if (b_new == d)
      single_candidate_step(k, b_from, b_to);
    else
      neighbourhood_step(k, b_from, b_to, b_new);
  }
};

}  // namespace

namespace {
zk::Options search_options(int nb_round, int nb_iter, int nb_iter_stop) {
  zk::Options opt = zk::Options::chain_alone();
  opt.nb_round = nb_round;
  opt.nb_iter = nb_iter;
  opt.nb_iter_stop = nb_iter_stop;
  return opt;
}
}  // namespace

MCMCAlgo::MCMCAlgo(const datafile& data, const MatrixXi& omega0, int nbcl, int, int nb_round, int, int nb_iter,
                   int nb_iter_stop, zk::Rng& g, const Callback& on_iteration, const Callback& on_fit)
    : MCMCAlgo(data, omega0, nbcl, search_options(nb_round, nb_iter, nb_iter_stop), g, on_iteration, on_fit) {}

parameters MCMCAlgo::initial_fit(const datafile& data, const model& start, const zk::Options& opt, zk::Rng& g,
                                 const Callback& on_fit) {
  const auto fresh = [&] {
    if (on_fit) on_fit();
    parameters p(data, start, g);
    p.Estimation(opt.nb_round, opt.nb_iter, data, start);
    return p;
  };
  parameters fit = fresh();
  // Further starts, one after the other from the same generator: a start
  // replaces the kept one only with a strictly larger BIC (a BIC that is not
  // a number never does).
  for (int s = 1; s < opt.starts; ++s) {
    parameters other = fresh();
    if (score_of(other.bic) > score_of(fit.bic)) fit = std::move(other);
  }
  return fit;
}

MCMCAlgo::MCMCAlgo(const datafile& data, const MatrixXi& omega0, int nbcl, const zk::Options& opt, zk::Rng& g,
                   const Callback& on_iteration, const Callback& on_fit) {
  const int nb_iter_stop = opt.nb_iter_stop;
  model start(omega0, nbcl);
  parameters fit = initial_fit(data, start, opt, g, on_fit);
  Chain chain{data, nbcl, nb_iter_stop, {start, fit}, start, fit.without_probabilities(), on_fit, g};
  if (nb_iter_stop > 0) {
    do {
      if (on_iteration) on_iteration();
      chain.iteration();
    } while (chain.t < nb_iter_stop);
  }
  best_model = std::move(chain.best);
  best_param = std::move(chain.best_param);
  best_param.Probapost(best_model, data.mat_datafile);
}

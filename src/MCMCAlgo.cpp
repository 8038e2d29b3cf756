#include "MCMCAlgo.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

#include <tbb/task_arena.h>

#include "parallel.h"
#include "rng.h"

using Eigen::MatrixXi;

double MCMCAlgo::score_of(double bic) { return bic != bic ? -std::numeric_limits<double>::infinity() : bic; }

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

// How many fits of structure m may hold their probability matrices at once
// within the candidate budget: all `count` of them on small problems, at
// least one.
std::size_t wave_size(const model& m, Eigen::Index profiles, std::size_t count) {
  const double budget = zk::Options::candidate_budget;
  const double bytes = parameters::probability_bytes(m, profiles);
  return bytes > 0.0 && budget / bytes < static_cast<double>(count)
             ? std::max<std::size_t>(1, static_cast<std::size_t>(budget / bytes))
             : std::max<std::size_t>(1, count);
}

// The index i < count whose BIC bic(i) scores highest above `floor` (the
// earliest on ties), or count when none does.
template <typename Bic>
std::size_t best_above(double floor, std::size_t count, Bic bic) {
  double best = floor;
  std::size_t chosen = count;
  for (std::size_t i = 0; i < count; ++i)
    if (MCMCAlgo::score_of(bic(i)) > best) {
      best = MCMCAlgo::score_of(bic(i));
      chosen = i;
    }
  return chosen;
}

// task(0), ..., task(count - 1) in parallel, `wave` at a time.
template <typename F>
void in_waves(std::size_t count, std::size_t wave, F task) {
  for (std::size_t first = 0; first < count; first += wave) {
    const std::size_t n = std::min(wave, count - first);
    zk::for_each_index(n, [&](std::size_t j) { task(first + j); });
  }
}

// Smallest label that no variable in row k of omega carries (labels above
// d do not matter: d labels 0 ... d - 1 are enough for d variables).
int free_label(const MatrixXi& omega, Eigen::Index k) {
  const int d = static_cast<int>(omega.cols());
  std::vector<char> used(static_cast<std::size_t>(d) + 1, 0);
  for (int j = 0; j < d; ++j)
    if (omega(k, j) >= 0 && omega(k, j) <= d) used[omega(k, j)] = 1;
  int b = 0;
  while (b <= d && used[b]) ++b;
  return b;
}

struct Chain {
  const datafile& data;
  int nbcl;
  int nb_iter_stop;
  model current;
  parameters current_param;
  model best;
  parameters best_param;
  const MCMCAlgo::Callback& on_fit;
  zk::Rng& g;
  long long t = 0;

  // The chain moves to a fitted candidate; the best is updated only here.
  // The best is kept without its probability matrices (they are rebuilt at
  // the end).
  void move_to(model& m, parameters& p) {
    current = std::move(m);
    current_param = std::move(p);
    const double cur = MCMCAlgo::score_of(current_param.bic);
    const double top = MCMCAlgo::score_of(best_param.bic);
    if (cur > top) {
      if (cur > top + zk::Options::min_gain) t = 0;
      best = current;
      best_param = current_param.without_probabilities();
    }
  }

  // Candidate i of the iteration draws from a generator of its own, started
  // where the draws of candidates 0 ... i - 1 end: each candidate's number of
  // draws is known before it is fitted, so every candidate gets the draws a
  // one-by-one search gives it, whatever the order in which they are fitted.
  // The candidates and the extra iterations of the current fit (which draw
  // nothing) then run at the same time, on as many threads as the task
  // arena of the caller allows.
  void neighbourhood_step(int k, int b_from, int b_to, int b_new) {
    const MatrixXi& omega = current.omega;
    const Eigen::Index d = omega.cols();
    std::vector<MatrixXi> cand;
    for (Eigen::Index j = 0; j < d; ++j) {
      if (omega(k, j) != b_from) continue;
      cand.push_back(omega);
      cand.back()(k, j) = b_to;
      cand.push_back(omega);
      cand.back()(k, j) = b_new;
    }
    cand.push_back(omega);
    for (Eigen::Index j = 0; j < d; ++j)
      if (omega(k, j) == b_from) cand.back()(k, j) = b_new;

    const std::size_t C = cand.size();  // 2X + 1
    std::vector<model> structures;
    structures.reserve(C);
    std::vector<zk::Rng> streams;
    std::vector<std::uint64_t> consumes(C);
    streams.reserve(C);
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < C; ++i) {
      structures.emplace_back(cand[i], nbcl);
      consumes[i] = current_param.draws_of_neighbour_start(data, structures[i], current, k);
      streams.push_back(g.ahead(offset));
      offset += consumes[i];
    }
    std::vector<parameters> fits(C);
    std::vector<double> s(C + 1);
    parameters extended;
    const int extra = static_cast<int>((static_cast<long long>(zk::Options::extra_scale) * t) / nb_iter_stop + 1);
    // Task C gives the current fit its extra iterations, on a copy, since
    // the candidates read the current fit meanwhile (the copy's E-step is
    // computed afresh, so it needs no matrices). A candidate releases its
    // probability matrices once scored; the one the chain moves to gets
    // them back from its parameters.
    auto task = [&](std::size_t i) {
      if (i == C) {
        extended = current_param.without_probabilities();
        extended.Estimation_continue(extra, data, current);
        return;
      }
      if (on_fit) on_fit();
      const std::uint64_t before = streams[i].draws();
      fits[i] = parameters(data, structures[i], current, current_param, k, streams[i]);
      if (streams[i].draws() - before != consumes[i])
        throw std::logic_error("a candidate fit made another number of draws than predicted");
      fits[i].release_probabilities();
    };
    // The candidates are fitted in waves of as many as hold their
    // probability matrices within the candidate budget (all at once on
    // small problems), each releasing its matrices once scored.
    in_waves(C + 1, wave_size(current, data.mat_datafile.rows(), C + 1), task);
    g.skip(offset);
    for (std::size_t i = 0; i < C; ++i) s[i] = MCMCAlgo::score_of(fits[i].bic);
    current_param = std::move(extended);
    s[C] = MCMCAlgo::score_of(current_param.bic);

    const double u = g.unif();
    const std::size_t r = MCMCAlgo::pick(s, u);
    if (r < C) {
      fits[r].Probapost(structures[r], data.mat_datafile);
      move_to(structures[r], fits[r]);
    }
  }

  void single_candidate_step(int k, int b_from, int b_to) {
    const MatrixXi& omega = current.omega;
    Eigen::Index j0 = 0;
    while (omega(k, j0) != b_from) ++j0;
    MatrixXi cand = omega;
    cand(k, j0) = b_to;
    model structure(cand, nbcl);
    if (on_fit) on_fit();
    parameters fit(data, structure, current, current_param, k, g);
    const double s0 = MCMCAlgo::score_of(fit.bic);
    const double s1 = MCMCAlgo::score_of(current_param.bic);
    const double u = g.unif();
    if (MCMCAlgo::accept(s0, s1, u)) move_to(structure, fit);
  }

  void iteration() {
    ++t;
    const MatrixXi& omega = current.omega;
    const int K = static_cast<int>(omega.rows()), d = static_cast<int>(omega.cols());
    const int k = g.rand() % K;
    const int j1 = g.rand() % d;
    const int b_from = omega(k, j1);
    const int j2 = g.rand() % d;
    const int b_to = omega(k, j2);
    const int b_new = free_label(omega, k);
    if (b_new == d)
      single_candidate_step(k, b_from, b_to);
    else
      neighbourhood_step(k, b_from, b_to, b_new);
  }
};

}  // namespace

namespace {
zk::Options search_options(int nb_round, int nb_iter, int nb_iter_stop) {
  zk::Options opt;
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
  Chain chain{data, nbcl, nb_iter_stop, start, fit, start, fit.without_probabilities(), on_fit, g};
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

namespace {

// Cramer's V of every pair of variables in the profiles weighted by their
// counts times the posterior probability of class k: a d x d matrix with
// zeros on the diagonal.
Eigen::MatrixXd class_association(const datafile& data, const parameters& p, int k) {
  const MatrixXi& x = data.mat_datafile;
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

}  // namespace

namespace {

// The destinations of variable j in class k of omega: the blocks of its
// `partners` most associated variables (assoc, ties in the order of the
// variables), then a new block when j is not alone.
std::vector<int> destinations(const MatrixXi& omega, const Eigen::MatrixXd& assoc, int k, int j, int partners) {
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

Eigen::MatrixXd MCMCAlgo::association(const datafile& data, const parameters& p, int k) {
  return class_association(data, p, k);
}

namespace {

// The posterior probabilities of the fit: the joint probabilities of every
// profile divided by their sum (a profile that no class produces shared
// equally, as the M-step shares it).
Eigen::MatrixXd posteriors(const parameters& p) {
  const Eigen::Index n = p.proba_post.rows(), K = p.proba_post.cols();
  Eigen::MatrixXd t(n, K);
  for (Eigen::Index i = 0; i < n; ++i) {
    double s = 0.0;
    for (Eigen::Index l = 0; l < K; ++l) s += p.proba_post(i, l);
    for (Eigen::Index l = 0; l < K; ++l) t(i, l) = s == 0.0 ? 1.0 / static_cast<double>(K) : p.proba_post(i, l) / s;
  }
  return t;
}

// The paths of the blocks of class k set from the fit's own posteriors,
// then `iterations` EM iterations when a path changed (none: nothing).
void refit_class_paths(const datafile& data, const model& m, parameters& p, int k, int iterations) {
  if (iterations <= 0) return;
  const Eigen::Index n = data.mat_datafile.rows();
  const Eigen::MatrixXd t = posteriors(p);
  std::vector<double> te(static_cast<std::size_t>(n));
  for (Eigen::Index i = 0; i < n; ++i) te[i] = t(i, k) * data.eff_datafile[i];
  bool changed = false;
  for (zk::block_slot& b : p.param_blocks[static_cast<std::size_t>(k)])
    if (b && b->refit_discrete(data.mat_datafile, te.data())) changed = true;
  if (changed) p.Estimation_continue(iterations, data, m);
}

}  // namespace

int MCMCAlgo::Refine(const datafile& data, model& m, parameters& p, int partners, long long max_fits, zk::Rng& g,
                     const Callback& on_fit, long long* fits_made, int path_iterations) {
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
      const Eigen::MatrixXd assoc = class_association(data, p, k);
      int j = 0;
      while (j < d && fits < max_fits) {
        // The candidates of variables j, j + 1, ... from the current
        // structure and fit, each variable's destinations cut to the fits
        // left after those of the variables before it in the window.
        // Candidate i draws from the generator where the draws of
        // candidates 0 ... i - 1 end: what a one-by-one climb gives it as
        // long as no earlier variable of the window moves.
        std::vector<WindowVariable> vars;
        std::vector<model> structures;
        std::vector<zk::Rng> streams;
        std::vector<std::uint64_t> consumes;
        long long room = max_fits - fits;
        std::uint64_t offset = 0;
        for (int jj = j; jj < d && static_cast<int>(vars.size()) < width && room > 0; ++jj) {
          std::vector<int> dest = destinations(m.omega, assoc, k, jj, partners);
          if (static_cast<long long>(dest.size()) > room) dest.resize(static_cast<std::size_t>(room));
          const std::size_t first = structures.size();
          for (int label : dest) {
            MatrixXi cand = m.omega;
            cand(k, jj) = label;
            structures.emplace_back(cand, m.nbcl);
            consumes.push_back(p.draws_of_neighbour_start(data, structures.back(), m, k));
            streams.push_back(g.ahead(offset));
            offset += consumes.back();
          }
          room -= static_cast<long long>(dest.size());
          vars.push_back({jj, first, dest.size(), offset});
        }
        const std::size_t N = structures.size();
        std::vector<parameters> cands(N);
        auto task = [&](std::size_t i) {
          if (on_fit) on_fit();
          const std::uint64_t before = streams[i].draws();
          cands[i] = parameters(data, structures[i], m, p, k, streams[i]);
          if (streams[i].draws() - before != consumes[i])
            throw std::logic_error("a candidate fit made another number of draws than predicted");
          refit_class_paths(data, structures[i], cands[i], k, path_iterations);
          cands[i].release_probabilities();
        };
        // The variables in order: the first whose best candidate beats the
        // current BIC by more than min_gain moves, and the candidates of the
        // later ones are dropped (they started from a structure that no
        // longer holds). The candidates are fitted in waves that hold their
        // probability matrices within the candidate budget, each releasing
        // them once scored; no wave starts once a variable has moved.
        const std::size_t wave = wave_size(m, data.mat_datafile.rows(), N);
        const double top = score_of(p.bic) + zk::Options::min_gain;
        std::size_t scanned = 0, mover = vars.size(), chosen = N;
        for (std::size_t done = 0;;) {
          const std::size_t n = std::min(wave, N - done);
          zk::for_each_index(n, [&](std::size_t i) { task(done + i); });
          done += n;
          for (; scanned < vars.size() && vars[scanned].first + vars[scanned].count <= done; ++scanned) {
            double best = top;
            for (std::size_t i = vars[scanned].first; i < vars[scanned].first + vars[scanned].count; ++i) {
              const double s = score_of(cands[i].bic);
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
          m = structures[chosen];
          p = std::move(cands[chosen]);
          p.Probapost(m, data.mat_datafile);
          ++moved;
          j = v.j + 1;
          width = std::max(narrowest, width / 2);
        } else {
          fits += static_cast<long long>(N);
          g.skip(offset);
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

namespace {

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

bool MCMCAlgo::GroupMoves(const datafile& data, model& m, parameters& p, int partners, long long max_fits, zk::Rng& g,
                          const Callback& on_fit, long long* fits_made, int redraws, int path_iterations) {
  const int K = static_cast<int>(m.omega.rows());
  long long fits = 0;
  bool moved = false;
  for (int k = 0; k < K && fits < max_fits && !moved; ++k) {
    const Eigen::MatrixXd assoc = class_association(data, p, k);
    std::vector<MatrixXi> omegas = group_candidates(m.omega, assoc, k, partners, redraws);
    if (static_cast<long long>(omegas.size()) > max_fits - fits)
      omegas.resize(static_cast<std::size_t>(max_fits - fits));
    const std::size_t N = omegas.size();
    if (N == 0) continue;
    std::vector<model> structures;
    std::vector<std::uint64_t> starts;
    std::vector<std::uint64_t> consumes;
    std::uint64_t offset = 0;
    for (const MatrixXi& o : omegas) {
      structures.emplace_back(o, m.nbcl);
      consumes.push_back(p.draws_of_neighbour_start(data, structures.back(), m, k));
      starts.push_back(offset);
      offset += consumes.back();
    }
    std::vector<parameters> cands(N);
    auto task = [&](std::size_t i) {
      if (on_fit) on_fit();
      zk::Rng stream = g.ahead(starts[i]);
      const std::uint64_t before = stream.draws();
      cands[i] = parameters(data, structures[i], m, p, k, stream);
      if (stream.draws() - before != consumes[i])
        throw std::logic_error("a candidate fit made another number of draws than predicted");
      refit_class_paths(data, structures[i], cands[i], k, path_iterations);
      cands[i].release_probabilities();
    };
    in_waves(N, wave_size(m, data.mat_datafile.rows(), N), task);
    fits += static_cast<long long>(N);
    g.skip(offset);
    const std::size_t chosen =
        best_above(score_of(p.bic) + zk::Options::min_gain, N, [&](std::size_t i) { return cands[i].bic; });
    if (chosen < N) {
      m = std::move(structures[chosen]);
      p = std::move(cands[chosen]);
      p.Probapost(m, data.mat_datafile);
      moved = true;
    }
  }
  if (fits_made) *fits_made = fits;
  return moved;
}

parameters MCMCAlgo::merge_split_start(const datafile& data, const model& m, const parameters& p, int i, int j, int k,
                                       int iterations, zk::Rng& g, model& m_out) {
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
  source[i] = wj > wi ? j : i;
  source[j] = k;
  source[k] = k;
  MatrixXi omega(K, m.omega.cols());
  for (Eigen::Index c = 0; c < K; ++c) omega.row(c) = m.omega.row(source[c]);
  m_out = model(omega, m.nbcl);

  parameters q;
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
    const double u = g.unif();
    q.proba_post(r, j) = t(r, k) * u;
    q.proba_post(r, k) = t(r, k) * (1.0 - u);
  }
  q.Mstep(data, m_out);
  q.Compte_nbparam(data, m_out);
  q.Estimation_continue(iterations, data, m_out);
  return q;
}

std::vector<std::array<int, 3>> MCMCAlgo::merge_split_triples(const datafile& data, const parameters& p, int count) {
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
        if (seen++ == rank) {
          out.push_back({q.a, q.b, c});
          break;
        }
      }
    }
  return out;
}

bool MCMCAlgo::MergeSplit(const datafile& data, model& m, parameters& p, int count, zk::Rng& g, const Callback& on_fit,
                          long long* fits_made) {
  // The starts are read off the fit's probability matrices.
  if (p.proba_post.rows() != data.mat_datafile.rows() || p.proba_block.size() != p.param_blocks.size() ||
      p.proba_column.size() != p.param_blocks.size())
    p.Probapost(m, data.mat_datafile);
  const std::vector<std::array<int, 3>> triples = merge_split_triples(data, p, count);
  const std::size_t C = triples.size();
  if (fits_made) *fits_made = static_cast<long long>(C);
  if (C == 0) return false;
  // Every start draws one number per profile, so triple c draws from where
  // the draws of triples 0 ... c - 1 end, on any thread.
  const std::uint64_t per = static_cast<std::uint64_t>(data.mat_datafile.rows());
  const int iterations = zk::Options::merge_split_iterations;
  std::vector<parameters> fits(C);
  std::vector<model> structures(C);
  parameters extended;
  // Task C gives the current fit the same EM iterations on a copy: the
  // reference a move must beat. The starts release their probability
  // matrices once scored, and are fitted in waves that hold them within the
  // candidate budget.
  auto task = [&](std::size_t c) {
    if (on_fit) on_fit();
    if (c == C) {
      extended = p.without_probabilities();
      extended.Estimation_continue(iterations, data, m);
      return;
    }
    zk::Rng stream = g.ahead(per * c);
    fits[c] =
        merge_split_start(data, m, p, triples[c][0], triples[c][1], triples[c][2], iterations, stream, structures[c]);
    fits[c].release_probabilities();
  };
  in_waves(C + 1, wave_size(m, data.mat_datafile.rows(), C + 1), task);
  g.skip(per * C);
  // The best start, the earliest on ties, if it beats the reference.
  const std::size_t chosen =
      best_above(score_of(extended.bic) + zk::Options::min_gain, C, [&](std::size_t c) { return fits[c].bic; });
  if (chosen == C) return false;
  m = std::move(structures[chosen]);
  p = std::move(fits[chosen]);
  p.Probapost(m, data.mat_datafile);
  return true;
}

bool MCMCAlgo::RefitPaths(const datafile& data, const model& m, parameters& p, int sweeps, int iterations,
                          const Callback& on_fit, long long* fits_made) {
  if (fits_made) *fits_made = 0;
  const MatrixXi& mat = data.mat_datafile;
  const Eigen::Index n = mat.rows();
  if (p.proba_post.rows() != n || p.proba_block.size() != p.param_blocks.size() ||
      p.proba_column.size() != p.param_blocks.size())
    p.Probapost(m, mat);
  // Each sweep sets the paths of every block from the posteriors of the
  // last E-step, then continues the EM; the sweeps stop at one that
  // changes no path.
  parameters q = p;
  std::vector<double> te(static_cast<std::size_t>(n));
  int done = 0;
  for (int s = 0; s < sweeps; ++s) {
    const Eigen::MatrixXd t = posteriors(q);
    bool changed = false;
    for (std::size_t k = 0; k < q.param_blocks.size(); ++k) {
      for (Eigen::Index i = 0; i < n; ++i) te[i] = t(i, static_cast<Eigen::Index>(k)) * data.eff_datafile[i];
      for (zk::block_slot& b : q.param_blocks[k])
        if (b && b->refit_discrete(mat, te.data())) changed = true;
    }
    if (!changed) break;
    if (on_fit) on_fit();
    q.Estimation_continue(iterations, data, m);
    ++done;
  }
  if (fits_made) *fits_made = done;
  if (done == 0) return false;
  // The reference: the fit given the same EM iterations.
  if (on_fit) on_fit();
  parameters extended = p.without_probabilities();
  extended.Estimation_continue(done * iterations, data, m);
  if (!(score_of(q.bic) > score_of(extended.bic) + zk::Options::min_gain)) return false;
  p = std::move(q);
  return true;
}

#include "runs.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>

#include <tbb/task_arena.h>

#include "MCMCAlgo.h"
#include "climb.h"
#include "group_moves.h"
#include "merge_split.h"
#include "path_steps.h"
#include "polished_moves.h"
#include "local_climb.h"
#include "parallel.h"
#include "rng.h"

namespace zk {

const char* stage_name(Stage s) {
  switch (s) {
    case Stage::chain:
      return "chain";
    case Stage::climb:
      return "climb";
    case Stage::group:
      return "group";
    case Stage::paths:
      return "paths";
    case Stage::merge_split:
      return "merge_split";
    case Stage::polish:
      return "polish";
    case Stage::polished:
      return "polished";
  }
  return "";
}

namespace {

// The climb on local scores from the run's current fit, counted in `out`
// (its moves and merges, its candidates scored, and the BIC when it moved).
void local_step(const datafile& df, const Options& opt, Rng& g, const std::function<void()>& check, Candidate& cur,
                RunResult& out) {
  const LocalClimbStats s = local_climb(df, cur.structure, cur.fit, opt, g, check);
  out.moves += s.moves + s.merges;
  out.climb_fits += s.candidates;
  if (s.moves + s.merges > 0) out.history.push_back({Stage::climb, cur.fit.Get_bic()});
}

// The end of a searched run: its structure and fit as the search left them,
// the polishing, then (on small data) the moves judged by the fit they lead
// to.
void finish_run(const datafile& df, const Options& opt, Rng& g, const std::function<void()>& check, Candidate& cur,
                RunResult& out) {
  out.omega = cur.structure.omega;
  out.fit = std::move(cur.fit);
  out.search_bic = out.fit.Get_bic();
  out.search_like = out.fit.Get_like();
  out.iterations = out.fit.Polish(opt.polish_tol, opt.polish_maxit, df, cur.structure, out.trace, out.converged, check);
  out.history.push_back({Stage::polish, out.fit.Get_bic()});
  // Then the moves judged by the fit they lead to.
  if (!polished_moves_apply(df, cur.structure.nbcl, opt)) return;
  cur.fit = std::move(out.fit);
  const PolishedMovesStats s = polished_moves(df, cur, opt, g, check, out.trace, out.converged, out.iterations);
  out.omega = cur.structure.omega;
  out.fit = std::move(cur.fit);
  out.polished_moves = s.moves;
  out.polished_fits = s.polishes;
  if (s.moves > 0) out.history.push_back({Stage::polished, out.fit.Get_bic()});
}

// What follows the chain with opt.local_moves = Options::local_instead, and
// with Options::local_after in a run of one class:
// the climb on local scores, the rounds of steps on the correspondences and
// then those of merges and splits of classes, each followed by that climb,
// and the polishing.
void local_moves_run(const datafile& df, const Options& opt, Rng& g, const std::function<void()>& check, Candidate& cur,
                     RunResult& out) {
  const auto local = [&] { local_step(df, opt, g, check, cur, out); };
  local();
  for (int round = 0; round < opt.path_rounds; ++round) {
    long long sweeps = 0;
    const bool moved = path_steps(df, cur, check, &sweeps);
    out.path_sweeps += sweeps;
    if (!moved) break;
    ++out.path_moves;
    out.history.push_back({Stage::paths, cur.fit.Get_bic()});
    local();
  }
  const int rounds = opt.merge_splits > 0 ? Options::merge_split_rounds : 0;
  for (int round = 0; round < rounds; ++round) {
    long long tried = 0;
    const bool moved = merge_split(df, cur, opt, g, check, &tried);
    out.merge_split_fits += tried;
    if (!moved) break;
    ++out.merge_split_moves;
    out.history.push_back({Stage::merge_split, cur.fit.Get_bic()});
    local();
  }
  finish_run(df, opt, g, check, cur, out);
}

}  // namespace

void one_run(const datafile& df, const RunSpec& spec, const std::function<void()>& check, RunResult& out) {
  const Options& opt = spec.opt;
  Rng g(static_cast<unsigned>(spec.seed));
  const Eigen::MatrixXi omega0 = spec.start.size() > 0 ? spec.start : model(spec.labels, spec.K).omega;
  if (!spec.climbs) {
    const MCMCAlgo run(df, omega0, spec.K, opt, g, check, check);
    out.fit = run.best_param;
    out.omega = run.best_model.omega;
    out.search_bic = run.Get_best_bic();
    out.search_like = run.Get_best_like();
    out.history.push_back({Stage::chain, out.search_bic});
    out.iterations =
        out.fit.Polish(opt.polish_tol, opt.polish_maxit, df, run.best_model, out.trace, out.converged, check);
    out.history.push_back({Stage::polish, out.fit.Get_bic()});
    return;
  }
  // The candidate fits of the search are counted (on any thread) to set the
  // climb's budget; the climb counts its own.
  std::atomic<long long> fits{0};
  const MCMCAlgo::Callback count = [&fits, &check] {
    fits.fetch_add(1, std::memory_order_relaxed);
    check();
  };
  const MCMCAlgo run(df, omega0, spec.K, opt, g, check, count);
  out.climbed = true;
  out.chain_bic = run.Get_best_bic();
  out.chain_like = run.Get_best_like();
  out.chain_fits = fits.load();
  Candidate cur{run.best_model, run.best_param};
  const long long cap = static_cast<long long>(std::floor(opt.refine * static_cast<double>(out.chain_fits)));
  out.history.push_back({Stage::chain, out.chain_bic});
  // With one class a local score is the change of the log-likelihood
  // itself: the climb on local scores judges every move exactly, at a
  // fraction of the cost of a fit of the mixture, and takes the place of the
  // mixture climb and of the moves of several variables.
  if (opt.local_moves == Options::local_instead || (opt.local_moves == Options::local_after && spec.K == 1)) {
    local_moves_run(df, opt, g, check, cur, out);
    return;
  }
  // The history records a climb that made a move.
  const auto climbed = [&out, &cur](int moves) {
    if (moves > 0) out.history.push_back({Stage::climb, cur.fit.Get_bic()});
  };
  out.moves = climb(df, cur, opt, cap, g, check, &out.climb_fits);
  climbed(out.moves);
  // Rounds of a move after the climb: each move that gains is followed by a
  // climb within what is left of `budget` after the fits in `spent`, and
  // the climb's fits add to `spent`. The rounds end at the first move that
  // does not gain.
  const auto rounds_then_climb = [&](Stage stage, int rounds, long long budget, long long& spent, int& made,
                                     const std::function<bool()>& move) {
    for (int round = 0; round < rounds && move(); ++round) {
      ++made;
      out.history.push_back({stage, cur.fit.Get_bic()});
      long long more = 0;
      const int moves = climb(df, cur, opt, std::max(0LL, budget - spent), g, check, &more);
      out.moves += moves;
      spent += more;
      climbed(moves);
    }
  };
  // Moves of several variables at once, within a budget of fits of their
  // own (their climbs included).
  const long long gcap = static_cast<long long>(std::floor(Options::group_share * static_cast<double>(cap)));
  rounds_then_climb(Stage::group, opt.group_rounds, gcap, out.group_fits, out.group_moves, [&] {
    if (out.group_fits >= gcap) return false;
    long long tried = 0;
    const bool moved = group_moves(df, cur, opt, gcap - out.group_fits, g, check, &tried);
    out.group_fits += tried;
    return moved;
  });
  // Steps on the correspondences, each followed by a climb.
  rounds_then_climb(Stage::paths, opt.path_rounds, cap, out.climb_fits, out.path_moves, [&] {
    long long sweeps = 0;
    const bool moved = path_steps(df, cur, check, &sweeps);
    out.path_sweeps += sweeps;
    return moved;
  });
  // Moves between classifications: merge two classes and split a third,
  // then climb again within what is left of the climb's budget.
  rounds_then_climb(Stage::merge_split, opt.merge_splits > 0 ? Options::merge_split_rounds : 0, cap, out.climb_fits,
                    out.merge_split_moves, [&] {
                      long long tried = 0;
                      const bool moved = merge_split(df, cur, opt, g, check, &tried);
                      out.merge_split_fits += tried;
                      return moved;
                    });
  // Last, the climb on local scores from where these moves ended.
  if (opt.local_moves == Options::local_after) local_step(df, opt, g, check, cur, out);
  finish_run(df, opt, g, check, cur, out);
}

bool runs_agree(const std::vector<double>& bics, double agree) {
  if (bics.size() < 2) return false;
  std::vector<double> b(bics.size());
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = MCMCAlgo::score_of(bics[i]);
  std::partial_sort(b.begin(), b.begin() + 2, b.end(), [](double x, double y) { return x > y; });
  return std::isfinite(b[1]) && b[0] - b[1] <= agree;
}

Eigen::MatrixXi compact_labels(const Eigen::MatrixXi& omega) {
  Eigen::MatrixXi out(omega.rows(), omega.cols());
  for (Eigen::Index k = 0; k < omega.rows(); ++k) {
    std::vector<int> seen;
    for (Eigen::Index j = 0; j < omega.cols(); ++j) {
      const int v = omega(k, j);
      std::size_t at = 0;
      while (at < seen.size() && seen[at] != v) ++at;
      if (at == seen.size()) seen.push_back(v);
      out(k, j) = static_cast<int>(at);
    }
  }
  return out;
}

namespace {

// The runs of one call: every sequence's first runs are tasks of their own;
// the last of them to end goes on with the later runs of its sequence, so
// no thread waits for another run of its sequence. `finished` marks every
// run made, raised (release) once its result is written.
class SequenceRunner {
 public:
  SequenceRunner(const datafile& df, const std::vector<Sequence>& seqs, std::vector<RunSpec>& specs,
                 std::vector<RunResult>& res, std::atomic<int>* finished)
      : df_(df),
        seqs_(seqs),
        specs_(specs),
        res_(res),
        finished_(finished),
        left_(new std::atomic<std::size_t>[seqs.size()]) {
    for (std::size_t q = 0; q < seqs.size(); ++q) left_[q].store(seqs[q].at_once);
  }

  // Makes run i of sequence q, one of its first runs, and, if it is the
  // last of them to end, the rest of the sequence.
  void first_run(std::size_t q, std::size_t i, const std::function<void()>& check) {
    make(seqs_[q].runs[i], check);
    if (left_[q].fetch_sub(1, std::memory_order_acq_rel) == 1) rest(q, check);
  }

 private:
  // Run r into its result, not yet reported as made.
  void run(std::size_t r, const std::function<void()>& check) {
    struct InFlight {
      std::atomic<int>& n;
      explicit InFlight(std::atomic<int>& c) : n(c) { n.fetch_add(1, std::memory_order_relaxed); }
      ~InFlight() { n.fetch_sub(1, std::memory_order_relaxed); }
    } in_flight(running_);
    res_[r] = RunResult();
    const auto began = std::chrono::steady_clock::now();
    one_run(df_, specs_[r], check, res_[r]);
    res_[r].seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  }
  void made(std::size_t r) { finished_[r].store(1, std::memory_order_release); }
  void make(std::size_t r, const std::function<void()>& check) {
    run(r, check);
    made(r);
  }

  // Whether the threads of the arena leave room for a run made ahead: about
  // four threads for every run in progress, the two of this sequence
  // included.
  bool room_ahead() const {
    const int threads = tbb::this_task_arena::max_concurrency();
    return (running_.load(std::memory_order_relaxed) + 2) * 4 <= threads;
  }

  // The later runs one after the other, each from the best run before it.
  // When the threads leave room, run i + 1 is made together with run i,
  // from the same start: it is the sequence's own if run i neither makes
  // the runs agree nor beats the best (then the best, and so the start of
  // run i + 1, stay as they were); otherwise it is dropped and made again
  // after run i. Either way the sequence makes the runs it makes one after
  // the other, from the same starts and seeds.
  void rest(std::size_t q, const std::function<void()>& check) {
    const Sequence& seq = seqs_[q];
    std::vector<double> bics;
    for (std::size_t i = 0; i < seq.at_once; ++i) bics.push_back(res_[seq.runs[i]].fit.Get_bic());
    std::size_t i = seq.at_once;
    while (i < seq.runs.size()) {
      if (runs_agree(bics, seq.agree)) return;
      // The best run so far, the earliest on ties.
      std::size_t best = 0;
      for (std::size_t b = 1; b < i; ++b)
        if (MCMCAlgo::score_of(bics[b]) > MCMCAlgo::score_of(bics[best])) best = b;
      const std::size_t r = seq.runs[i];
      specs_[r].start = compact_labels(res_[seq.runs[best]].omega);
      if (i + 1 >= seq.runs.size() || !room_ahead()) {
        make(r, check);
        bics.push_back(res_[r].fit.Get_bic());
        ++i;
        continue;
      }
      const std::size_t next = seq.runs[i + 1];
      specs_[next].start = specs_[r].start;
      for_each_index(2, [&](std::size_t t) { run(t == 0 ? r : next, check); });
      made(r);
      bics.push_back(res_[r].fit.Get_bic());
      ++i;
      const bool holds =
          !runs_agree(bics, seq.agree) && !(MCMCAlgo::score_of(bics.back()) > MCMCAlgo::score_of(bics[best]));
      if (!holds) {
        res_[next] = RunResult();
        continue;
      }
      made(next);
      bics.push_back(res_[next].fit.Get_bic());
      ++i;
    }
  }

  const datafile& df_;
  const std::vector<Sequence>& seqs_;
  std::vector<RunSpec>& specs_;
  std::vector<RunResult>& res_;
  std::atomic<int>* finished_;
  std::unique_ptr<std::atomic<std::size_t>[]> left_;
  // The runs in progress, which share the threads of the arena.
  std::atomic<int> running_{0};
};

}  // namespace

void run_sequences(const datafile& df, const std::vector<Sequence>& seqs, std::vector<RunSpec>& specs,
                   std::vector<RunResult>& res, std::atomic<int>* finished, const std::function<void()>& check) {
  // Longest sequences first: searched before fixed structures, more
  // classes first.
  std::vector<std::size_t> order(seqs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    const RunSpec& a = specs[seqs[x].runs[0]];
    const RunSpec& b = specs[seqs[y].runs[0]];
    const bool sx = a.opt.nb_iter_stop > 0, sy = b.opt.nb_iter_stop > 0;
    if (sx != sy) return sx;
    return a.K > b.K;
  });
  // The first runs of every sequence, longest sequences first.
  std::vector<std::pair<std::size_t, std::size_t>> firsts;
  for (std::size_t q : order)
    for (std::size_t i = 0; i < seqs[q].at_once; ++i) firsts.emplace_back(q, i);
  SequenceRunner runner(df, seqs, specs, res, finished);
  for_each_index(firsts.size(), [&](std::size_t i) { runner.first_run(firsts[i].first, firsts[i].second, check); });
}

}  // namespace zk

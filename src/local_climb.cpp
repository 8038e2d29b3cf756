#include "local_climb.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "MCMCAlgo.h"
#include "association.h"
#include "candidates.h"
#include "local_scores.h"
#include "parallel.h"

using Eigen::MatrixXi;
using Eigen::VectorXi;

namespace zk {

namespace {

// The labels that variables of row k carry, increasing.
std::vector<int> labels_of(const MatrixXi& omega, Eigen::Index k) {
  std::vector<int> out;
  for (Eigen::Index j = 0; j < omega.cols(); ++j) out.push_back(omega(k, j));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The variables of label b in class k of m (none for a label past the
// largest).
const VectorXi& block_of(const model& m, int k, int b) {
  static const VectorXi none;
  const auto& vb = m.var_block[static_cast<std::size_t>(k)];
  return static_cast<std::size_t>(b) < vb.size() ? vb[static_cast<std::size_t>(b)] : none;
}

// Whether row k of a and of b group the variables alike.
bool same_blocks(const MatrixXi& a, const MatrixXi& b, int k) {
  for (Eigen::Index j = 0; j < a.cols(); ++j)
    for (Eigen::Index l = j + 1; l < a.cols(); ++l)
      if ((a(k, j) == a(k, l)) != (b(k, j) == b(k, l))) return false;
  return true;
}

}  // namespace

void apply_move(const datafile& data, model& m, parameters& p, LocalMove& c) {
  const int k = c.k;
  m = model(c.omega, m.nbcl);
  std::vector<block_slot>& slots = p.param_blocks[static_cast<std::size_t>(k)];
  const std::size_t L = static_cast<std::size_t>(model::largest_label(m.omega, k) + 1);
  for (auto& nb : c.blocks) {
    const std::size_t b = static_cast<std::size_t>(nb.first);
    if (slots.size() <= b) slots.resize(b + 1);
    slots[b] = block_slot(std::move(nb.second));
  }
  slots.resize(L);
  p.Compte_nbparam(data, m);
  p.Probapost(m, data.mat_datafile);
  p.Likelihood(data.eff_datafile);
}

namespace {

// The score of the candidates given in order, each with the blocks of the
// labels `changed[i]` made from the blocks holding their variables and
// fitted locally (candidate i's draws
// starting where those of 0 ... i - 1 end), against `baseline[i]` (the sum of
// the refitted scores and penalties of the blocks it replaces).
void score_candidates(const datafile& data, const model& m, const parameters& p, int k, const ClassWeights& w,
                      const Options& opt, std::vector<LocalMove>& cands, const std::vector<std::vector<int>>& changed,
                      const std::vector<double>& baseline, Rng& g) {
  const std::size_t C = cands.size();
  std::vector<model> structures;
  structures.reserve(C);
  std::vector<std::uint64_t> start(C), consumes(C);
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < C; ++i) {
    structures.emplace_back(cands[i].omega, m.nbcl);
    std::uint64_t n = 0;
    for (int b : changed[i]) {
      const VectorXi& vars = block_of(structures[i], k, b);
      if (vars.size() > 0) n += draws_of_local_fit(data, *p.kinds, vars);
    }
    start[i] = offset;
    consumes[i] = n;
    offset += n;
  }
  for_each_index(C, [&](std::size_t i) {
    Rng stream = g.ahead(start[i]);
    const std::uint64_t before = stream.draws();
    double s = 0.0;
    for (int b : changed[i]) {
      const model& mi = structures[i];
      const VectorXi& vars = block_of(mi, k, b);
      if (vars.size() == 0) {
        cands[i].blocks.emplace_back(b, nullptr);
        continue;
      }
      double score = 0.0;
      std::unique_ptr<block_law> B =
          local_block(data, *p.kinds, mi, k, b, current_blocks(m, p, k, vars), w, opt.local_iterations, stream, &score);
      s += score - block_penalty(data, *p.kinds, vars, w.log_n);
      cands[i].blocks.emplace_back(b, std::move(B));
    }
    if (stream.draws() - before != consumes[i])
      throw std::logic_error("a local candidate made another number of draws than predicted");
    cands[i].score = s - baseline[i];
  });
  g.skip(offset);
}

// The candidate scoring highest above min_gain (the earliest on ties), or
// cands.size() for none. A score that is not a number never wins.
std::size_t best_candidate(const std::vector<LocalMove>& cands) {
  double best = Options::min_gain;
  std::size_t chosen = cands.size();
  for (std::size_t i = 0; i < cands.size(); ++i)
    if (cands[i].score > best) {
      best = cands[i].score;
      chosen = i;
    }
  return chosen;
}

// The refitted score minus the penalty of the block of label b of class k
// (0 for an unused label).
double block_reference(const datafile& data, const model& m, const parameters& p, int k, std::size_t b,
                       const ClassWeights& w, const Options& opt) {
  const VectorXi& vars = m.var_block[static_cast<std::size_t>(k)][b];
  if (vars.size() == 0) return 0.0;
  return refitted_score(data, *p.param_blocks[static_cast<std::size_t>(k)][b], w, opt.local_iterations) -
         block_penalty(data, *p.kinds, vars, w.log_n);
}

// block_reference() of every label of class k, computed in parallel.
std::vector<double> refitted_scores(const datafile& data, const model& m, const parameters& p, int k,
                                    const ClassWeights& w, const Options& opt) {
  const std::size_t L = m.var_block[static_cast<std::size_t>(k)].size();
  std::vector<double> out(L, 0.0);
  for_each_index(L, [&](std::size_t b) { out[b] = block_reference(data, m, p, k, b, w, opt); });
  return out;
}

// Candidates of one class with the labels each changes and what each
// must beat.
struct Moves {
  std::vector<LocalMove> cands;
  std::vector<std::vector<int>> changed;
  std::vector<double> baseline;
};

// The moves of variable j of class k: to every other block (or those of its
// partners) and to a block of its own, not yet scored.
Moves variable_moves(const datafile& data, const model& m, const parameters& p, int k, int j, const ClassWeights& w,
                     const std::vector<double>& ref, const Eigen::MatrixXd& assoc, const Options& opt) {
  const MatrixXi& omega = m.omega;
  const int a = omega(k, j);
  const bool alone = m.var_block[static_cast<std::size_t>(k)][static_cast<std::size_t>(a)].size() == 1;
  std::vector<int> dest;
  if (opt.local_partners > 0) {
    // The blocks of the local_partners most associated variables.
    std::vector<int> order;
    for (int l = 0; l < static_cast<int>(omega.cols()); ++l)
      if (l != j) order.push_back(l);
    std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return assoc(j, x) > assoc(j, y); });
    for (int l : order) {
      if (static_cast<int>(dest.size()) >= opt.local_partners) break;
      const int b = omega(k, l);
      if (b != a && std::find(dest.begin(), dest.end(), b) == dest.end()) dest.push_back(b);
    }
    std::sort(dest.begin(), dest.end());
  } else {
    for (int b : labels_of(omega, k))
      if (b != a) dest.push_back(b);
  }
  if (alone && !data.has_missing()) {
    // A block of j and one other variable l can gain at most what the
    // saturated table of the pair gains over its margins, W times the
    // weighted mutual information of j and l (the blocks of one variable,
    // given their M-steps, are the margins): a pair that cannot gain
    // more than its penalty is not scored.
    const auto& vb = m.var_block[static_cast<std::size_t>(k)];
    std::vector<int> kept;
    for (int b : dest) {
      const VectorXi& vars = vb[static_cast<std::size_t>(b)];
      if (vars.size() != 1) {
        kept.push_back(b);
        continue;
      }
      const int l = vars[0];
      VectorXi pair(2);
      pair << std::min(j, l), std::max(j, l);
      const double grows = block_penalty(data, *p.kinds, pair, w.log_n) -
                           block_penalty(data, *p.kinds, vb[static_cast<std::size_t>(a)], w.log_n) -
                           block_penalty(data, *p.kinds, vars, w.log_n);
      if (pair_gain_bound(data, w, j, l) - grows > Options::min_gain) kept.push_back(b);
    }
    dest.swap(kept);
  }
  if (!alone) dest.push_back(free_label(omega, k));
  Moves out;
  out.cands.resize(dest.size());
  out.changed.resize(dest.size());
  out.baseline.resize(dest.size());
  const std::size_t L = ref.size();
  for (std::size_t c = 0; c < dest.size(); ++c) {
    out.cands[c].k = k;
    out.cands[c].omega = omega;
    out.cands[c].omega(k, j) = dest[c];
    out.changed[c] = {a, dest[c]};
    const std::size_t b = static_cast<std::size_t>(dest[c]);
    out.baseline[c] = ref[static_cast<std::size_t>(a)] + (b < L ? ref[b] : 0.0);
  }
  return out;
}

// Variable j of class k tries its moves. Returns whether it moved.
bool move_variable(const datafile& data, model& m, parameters& p, int k, int j, const ClassWeights& w,
                   const std::vector<double>& ref, const Eigen::MatrixXd& assoc, const Options& opt, Rng& g,
                   LocalClimbStats& stats, std::vector<int>& changed_labels) {
  Moves mv = variable_moves(data, m, p, k, j, w, ref, assoc, opt);
  if (mv.cands.empty()) return false;
  score_candidates(data, m, p, k, w, opt, mv.cands, mv.changed, mv.baseline, g);
  stats.candidates += static_cast<long long>(mv.cands.size());
  const std::size_t chosen = best_candidate(mv.cands);
  if (chosen == mv.cands.size()) return false;
  changed_labels = mv.changed[chosen];
  apply_move(data, m, p, mv.cands[chosen]);
  ++stats.moves;
  return true;
}

// The `count` most associated variables of every variable (assoc: their
// association in the class), ties in the order of the variables.
std::vector<std::vector<int>> partners_of(const Eigen::MatrixXd& assoc, int count) {
  const int d = static_cast<int>(assoc.rows());
  std::vector<std::vector<int>> out;
  for (int l = 0; l < d; ++l) {
    std::vector<int> order;
    for (int u = 0; u < d; ++u)
      if (u != l) order.push_back(u);
    std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return assoc(l, x) > assoc(l, y); });
    order.resize(std::min<std::size_t>(order.size(), static_cast<std::size_t>(count)));
    out.push_back(order);
  }
  return out;
}

// The merges of pairs of blocks of class k, one of two variables or more
// (into the smaller label), not yet scored.
Moves merge_moves(const model& m, int k, const std::vector<double>& ref, const std::vector<std::vector<int>>& partners,
                  const std::vector<char>& dirty) {
  const std::vector<int> labels = labels_of(m.omega, k);
  const auto& vb = m.var_block[static_cast<std::size_t>(k)];
  // With partners, a pair of blocks tries the merge only when a variable of
  // one has a partner in the other, and (when the sweeps track what
  // changed) one of them holds a variable marked to try again.
  const auto linked = [&](int a, int b) {
    if (partners.empty()) return true;
    bool fresh = dirty.empty();
    for (int side = 0; side < 2 && !fresh; ++side)
      for (Eigen::Index i = 0; i < vb[static_cast<std::size_t>(side ? b : a)].size(); ++i)
        if (dirty[static_cast<std::size_t>(vb[static_cast<std::size_t>(side ? b : a)][i])]) fresh = true;
    if (!fresh) return false;
    for (int side = 0; side < 2; ++side) {
      const VectorXi& from = vb[static_cast<std::size_t>(side ? b : a)];
      const int other = side ? a : b;
      for (Eigen::Index i = 0; i < from.size(); ++i)
        for (int u : partners[static_cast<std::size_t>(from[i])])
          if (m.omega(k, u) == other) return true;
    }
    return false;
  };
  Moves out;
  for (std::size_t x = 0; x < labels.size(); ++x)
    for (std::size_t y = x + 1; y < labels.size(); ++y) {
      const int a = labels[x], b = labels[y];
      if (vb[static_cast<std::size_t>(a)].size() < 2 && vb[static_cast<std::size_t>(b)].size() < 2) continue;
      if (!linked(a, b)) continue;
      LocalMove c;
      c.k = k;
      c.omega = m.omega;
      for (Eigen::Index j = 0; j < c.omega.cols(); ++j)
        if (c.omega(k, j) == b) c.omega(k, j) = a;
      out.cands.push_back(std::move(c));
      out.changed.push_back({a, b});
      out.baseline.push_back(ref[static_cast<std::size_t>(a)] + ref[static_cast<std::size_t>(b)]);
    }
  return out;
}

// The moves of class k that make one block of three variables alone: a
// variable alone with its two most associated variables (`top`, from
// partners_of), both alone (a block of three that pays only as a whole,
// which no move of one variable reaches), not yet scored.
Moves gather_moves(const model& m, int k, const std::vector<double>& ref, const std::vector<std::vector<int>>& top) {
  const int d = static_cast<int>(m.omega.cols());
  const auto& vb = m.var_block[static_cast<std::size_t>(k)];
  const auto alone = [&](int j) { return vb[static_cast<std::size_t>(m.omega(k, j))].size() == 1; };
  Moves out;
  for (int j = 0; j < d && d >= 3; ++j) {
    if (!alone(j)) continue;
    const int a = top[static_cast<std::size_t>(j)][0], b = top[static_cast<std::size_t>(j)][1];
    if (!alone(a) || !alone(b)) continue;
    const int la = m.omega(k, j), lb = m.omega(k, a), lc = m.omega(k, b);
    const int to = std::min(la, std::min(lb, lc));
    LocalMove c;
    c.k = k;
    c.omega = m.omega;
    c.omega(k, j) = c.omega(k, a) = c.omega(k, b) = to;
    out.cands.push_back(std::move(c));
    out.changed.push_back({la, lb, lc});
    out.baseline.push_back(ref[static_cast<std::size_t>(la)] + ref[static_cast<std::size_t>(lb)] +
                           ref[static_cast<std::size_t>(lc)]);
  }
  return out;
}

// Every pair of blocks of class k, one of two variables or more, tries the
// merge. Returns whether the best merged.
bool merge_blocks(const datafile& data, model& m, parameters& p, int k, const ClassWeights& w,
                  const std::vector<double>& ref, const Options& opt, Rng& g, LocalClimbStats& stats,
                  const std::vector<std::vector<int>>& partners, const std::vector<char>& dirty) {
  Moves mv = merge_moves(m, k, ref, partners, dirty);
  if (mv.cands.empty()) return false;
  score_candidates(data, m, p, k, w, opt, mv.cands, mv.changed, mv.baseline, g);
  stats.candidates += static_cast<long long>(mv.cands.size());
  const std::size_t chosen = best_candidate(mv.cands);
  if (chosen == mv.cands.size()) return false;
  apply_move(data, m, p, mv.cands[chosen]);
  ++stats.merges;
  return true;
}

}  // namespace

std::vector<LocalMove> best_local_moves(const datafile& data, const model& m, const parameters& p, const Options& opt,
                                        std::size_t count, Rng& g) {
  const int K = static_cast<int>(m.omega.rows()), d = static_cast<int>(m.omega.cols());
  std::vector<LocalMove> all;
  for (int k = 0; k < K; ++k) {
    const ClassWeights w = class_weights(data, p, k);
    if (!(w.sum_te > 0.0)) continue;
    const std::vector<double> ref = refitted_scores(data, m, p, k, w, opt);
    const Eigen::MatrixXd assoc = class_association(data, p, k);
    const std::vector<std::vector<int>> partners =
        opt.local_partners > 0 ? partners_of(assoc, 2 * opt.local_partners) : std::vector<std::vector<int>>();
    std::vector<Moves> moves;
    for (int j = 0; j < d; ++j) moves.push_back(variable_moves(data, m, p, k, j, w, ref, assoc, opt));
    moves.push_back(merge_moves(m, k, ref, partners, std::vector<char>()));
    moves.push_back(gather_moves(m, k, ref, partners_of(assoc, 2)));
    for (Moves& mv : moves) {
      if (mv.cands.empty()) continue;
      score_candidates(data, m, p, k, w, opt, mv.cands, mv.changed, mv.baseline, g);
      for (LocalMove& c : mv.cands)
        if (c.score == c.score) all.push_back(std::move(c));
    }
  }
  // The best first, the earliest on ties, each structure once (a variable
  // moved to the block of a variable alone is also the merge of the two).
  std::stable_sort(all.begin(), all.end(), [](const LocalMove& x, const LocalMove& y) { return x.score > y.score; });
  std::vector<LocalMove> out;
  for (LocalMove& c : all) {
    if (out.size() >= count) break;
    bool seen = false;
    for (const LocalMove& o : out) seen = seen || (o.k == c.k && same_blocks(o.omega, c.omega, c.k));
    if (!seen) out.push_back(std::move(c));
  }
  return out;
}

LocalClimbStats local_climb(const datafile& data, model& m, parameters& p, const Options& opt, Rng& g,
                            const std::function<void()>& check) {
  LocalClimbStats stats;
  const int K = static_cast<int>(m.omega.rows()), d = static_cast<int>(m.omega.cols());
  p.Compte_nbparam(data, m);
  p.Probapost(m, data.mat_datafile);
  p.Likelihood(data.eff_datafile);
  // Which variables try their moves in the next sweep (all in the first).
  std::vector<std::vector<char>> dirty(static_cast<std::size_t>(K), std::vector<char>(static_cast<std::size_t>(d), 1));
  std::vector<std::vector<char>> next_dirty = dirty;
  const bool track = opt.local_partners > 0;
  // The association of the variables in every class, read at the start of
  // its sweep over the variables (the merges after it use the same), and the
  // partners it gives every variable when the sweeps track what changed.
  std::vector<Eigen::MatrixXd> assocs(static_cast<std::size_t>(K));
  std::vector<std::vector<std::vector<int>>> partner_lists(static_cast<std::size_t>(K));
  for (int sweep = 0; sweep < opt.local_sweeps; ++sweep) {
    ++stats.sweeps;
    int moved = 0;
    for (int k = 0; k < K; ++k) {
      std::fill(next_dirty[static_cast<std::size_t>(k)].begin(), next_dirty[static_cast<std::size_t>(k)].end(), 0);
      ClassWeights w = class_weights(data, p, k);
      // A class with no weight left has nothing to fit its blocks to (the
      // mixture's M-step keeps them as they are); it keeps its structure.
      if (!(w.sum_te > 0.0)) continue;
      std::vector<double> ref = refitted_scores(data, m, p, k, w, opt);
      // Read again on sweeps 1, 2, 4, 8, ... (the partners change little
      // once the classes settle).
      if (opt.local_partners > 0 && (sweep & (sweep - 1)) == 0) {
        assocs[static_cast<std::size_t>(k)] = class_association(data, p, k);
        partner_lists[static_cast<std::size_t>(k)] =
            partners_of(assocs[static_cast<std::size_t>(k)], 2 * opt.local_partners);
      }
      const Eigen::MatrixXd& assoc = assocs[static_cast<std::size_t>(k)];
      const std::vector<std::vector<int>>& partners = partner_lists[static_cast<std::size_t>(k)];
      const auto touch = [&](const std::vector<int>& labels) {
        if (!track) return;
        std::vector<char> in(static_cast<std::size_t>(d), 0);
        for (int u = 0; u < d; ++u)
          if (std::find(labels.begin(), labels.end(), m.omega(k, u)) != labels.end()) in[u] = 1;
        for (int l = 0; l < d; ++l) {
          bool t = in[l] != 0;
          for (int u : partners[static_cast<std::size_t>(l)]) t = t || in[u] != 0;
          if (t) next_dirty[static_cast<std::size_t>(k)][static_cast<std::size_t>(l)] = 1;
        }
      };
      // The class's weights stay those of the start of its sweep; after a
      // move only the two blocks it changed need their scores again.
      std::vector<int> changed;
      for (int j = 0; j < d; ++j) {
        if (check) check();
        if (track && sweep > 0 && !dirty[static_cast<std::size_t>(k)][static_cast<std::size_t>(j)]) continue;
        if (!move_variable(data, m, p, k, j, w, ref, assoc, opt, g, stats, changed)) continue;
        ++moved;
        touch(changed);
        ref.resize(m.var_block[static_cast<std::size_t>(k)].size(), 0.0);
        for (int b : changed)
          if (static_cast<std::size_t>(b) < ref.size())
            ref[static_cast<std::size_t>(b)] = block_reference(data, m, p, k, static_cast<std::size_t>(b), w, opt);
      }
    }
    dirty = next_dirty;
    if (moved > 0) p.Estimation_continue(opt.local_sweep_iterations, data, m);
    int merged = 0;
    for (int k = 0; k < K; ++k) {
      if (check) check();
      const ClassWeights w = class_weights(data, p, k);
      if (!(w.sum_te > 0.0)) continue;
      const std::vector<double> ref = refitted_scores(data, m, p, k, w, opt);
      const std::vector<char> none;
      if (merge_blocks(data, m, p, k, w, ref, opt, g, stats, partner_lists[static_cast<std::size_t>(k)],
                       track && sweep > 0 ? dirty[static_cast<std::size_t>(k)] : none))
        ++merged;
    }
    if (merged > 0) p.Estimation_continue(opt.local_sweep_iterations, data, m);
    if (moved == 0 && merged == 0) break;
  }
  return stats;
}

}  // namespace zk

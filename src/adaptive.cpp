/*
 * Carries out a planned set of fits in two steps, the second starting partly from the results of
 * the first. adaptive_runs sets the patience of the searched runs, makes the independence runs,
 * turns the best of their fits into a start through informed_start, and then makes the searched
 * sequences. plan, runs and res share one index, which the sequences also hold, so runs has to
 * follow the order of plan.
 */
#include "adaptive.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "association.h"
#include "candidates.h"

namespace zk {

Eigen::MatrixXi informed_start(const datafile& df, const parameters& fit, int K, const Options& opt) {
  const Eigen::Index n = static_cast<Eigen::Index>(df.localise.size());
  const int d = static_cast<int>(df.mat_datafile.cols());
  // The posterior probabilities of the profiles: the joint probabilities
  // over their sum (added in long double, in the order of the classes), 0
  // where that is not a finite number.
  const Eigen::MatrixXd joint = fit.joint_probabilities();
  Eigen::MatrixXd post(joint.rows(), joint.cols());
  for (Eigen::Index p = 0; p < joint.rows(); ++p) {
    long double s = 0.0L;
    for (Eigen::Index k = 0; k < joint.cols(); ++k) s += joint(p, k);
    const double total = static_cast<double>(s);
    for (Eigen::Index k = 0; k < joint.cols(); ++k) {
      const double t = joint(p, k) / total;
      // A profile whose joint probabilities are all zero gives 0/0. Left as NaN, it would make the
      // table weight NaN in weighted_association, and V would stay 0 for the pairs the profile
      // answers.
      post(p, k) = std::isfinite(t) ? t : 0.0;
    }
  }
  // The codes of the rows, column after column.
  std::vector<int> codes(static_cast<std::size_t>(n) * static_cast<std::size_t>(d));
  for (int j = 0; j < d; ++j)
    for (Eigen::Index i = 0; i < n; ++i)
      codes[static_cast<std::size_t>(j) * n + i] = df.mat_datafile(df.localise[i], j);
  // The levels each column shows (the number of its codes that some row
  // takes, whatever its weight), which the association counts.
  Eigen::VectorXi shown = Eigen::VectorXi::Zero(d);
  for (int j = 0; j < d; ++j) {
    // The extra entry takes code 0, a missing answer, which the count below skips: with 3
    // modalities and the codes 0, 1 and 3 present, shown is 2.
    std::vector<char> seen(static_cast<std::size_t>(df.modalite[j]) + 1, 0);
    for (Eigen::Index p = 0; p < df.mat_datafile.rows(); ++p) seen[df.mat_datafile(p, j)] = 1;
    for (int h = 1; h <= df.modalite[j]; ++h) shown[j] += seen[h];
  }
  Eigen::MatrixXi start(K, d);
  std::vector<double> w(static_cast<std::size_t>(n));
  for (int k = 0; k < K; ++k) {
    for (Eigen::Index i = 0; i < n; ++i) w[i] = post(df.localise[i], k) * df.eff_datafile[df.localise[i]];
    const Eigen::MatrixXd v = weighted_association(codes.data(), static_cast<int>(n), d, w.data(), df.modalite, shown);
    struct Pair {
      int a, b;
      double v;
    };
    std::vector<Pair> pairs;
    for (int b = 0; b < d; ++b)
      for (int a = 0; a < b; ++a)
        if (v(a, b) >= opt.informed_link) pairs.push_back({a, b, v(a, b)});
    // Equal values fall back to the indices, because the merges below depend on the order of the
    // pairs.
    std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& x, const Pair& y) {
      if (x.v != y.v) return x.v > y.v;
      if (x.a != y.a) return x.a < y.a;
      return x.b < y.b;
    });
    std::vector<int> block(static_cast<std::size_t>(d));
    for (int j = 0; j < d; ++j) block[j] = j;
    // The merging is greedy, and a pair refused for size is not tried again. With informed_most 3
    // and the pairs (0,1), (2,3), (1,2), (1,4) in that order, the third would make 4 variables and
    // is passed over, the fourth joins, and block ends as 0 0 2 2 0.
    for (const Pair& q : pairs) {
      const int a = block[q.a], b = block[q.b];
      if (a == b) continue;
      const auto size_a = std::count(block.begin(), block.end(), a);
      const auto size_b = std::count(block.begin(), block.end(), b);
      if (size_a + size_b > opt.informed_most) continue;
      for (int& x : block)
        if (x == b) x = a;
    }
    for (int j = 0; j < d; ++j) start(k, j) = block[j];
  }
  return compact_labels(start);
}

int searched_patience(const datafile& df, int K, const Options& opt) {
  // A limit of 0 has to be returned here, since the clamp below would raise it to 1.
  if (!(opt.patience_work > 0.0) || opt.nb_iter_stop <= 0) return opt.nb_iter_stop;
  const double d = static_cast<double>(df.mat_datafile.cols()), n = static_cast<double>(df.mat_datafile.rows());
  const double k = static_cast<double>(K);
  // The product is formed in doubles, so it cannot overflow an int. With patience_work 1e6, d = 10
  // and n = 500, K = 2 gives 5, while K = 5 gives 0.8, floored to 0 and then raised to 1.
  const double scaled = std::floor(opt.patience_work / (k * k * d * d * n));
  return static_cast<int>(std::max(1.0, std::min(static_cast<double>(opt.nb_iter_stop), scaled)));
}

std::vector<RunSpec> runs_of_plan(const std::vector<PlannedRun>& plan, const Options& opt) {
  std::vector<RunSpec> runs(plan.size());
  for (std::size_t r = 0; r < plan.size(); ++r) {
    RunSpec& s = runs[r];
    s.K = plan[r].K;
    s.seed = plan[r].seed;
    s.labels = plan[r].labels;
    if (plan[r].searched) {
      s.opt = opt;
      s.climbs = true;
    } else {
      // Zero iterations leave the labels as the structure to fit. The polish settings are copied
      // because these options do not start from opt.
      s.opt = Options::chain_alone();
      s.opt.nb_iter_stop = 0;
      s.opt.polish_tol = opt.polish_tol;
      s.opt.polish_maxit = opt.polish_maxit;
    }
  }
  return runs;
}

std::vector<Sequence> independence_sequences(const std::vector<PlannedRun>& plan) {
  std::vector<Sequence> seqs;
  for (std::size_t r = 0; r < plan.size(); ++r)
    if (!plan[r].searched) {
      seqs.emplace_back();
      seqs.back().runs.push_back(r);
    }
  return seqs;
}

std::vector<Sequence> searched_sequences(const std::vector<PlannedRun>& plan, const Options& opt) {
  std::vector<Sequence> seqs;
  std::vector<int> Ks;
  for (std::size_t r = 0; r < plan.size(); ++r)
    if (plan[r].searched && std::find(Ks.begin(), Ks.end(), plan[r].K) == Ks.end()) Ks.push_back(plan[r].K);
  for (int K : Ks) {
    Sequence s;
    for (std::size_t r = 0; r < plan.size(); ++r)
      if (plan[r].searched && plan[r].K == K) s.runs.push_back(r);
    // adaptive_runs hands out the starts by position, so the lowest run number has to come first.
    std::stable_sort(s.runs.begin(), s.runs.end(),
                     [&](std::size_t x, std::size_t y) { return plan[x].run < plan[y].run; });
    // A K with a single searched run gets 1 here, and adaptive_runs then builds no informed start
    // for it.
    s.at_once = std::min<std::size_t>(2, s.runs.size());
    s.agree = opt.agree;
    seqs.push_back(s);
  }
  return seqs;
}

void adaptive_runs(const datafile& df, const std::vector<PlannedRun>& plan, const Options& opt,
                   std::vector<RunSpec>& runs, std::vector<RunResult>& res, std::atomic<int>* finished,
                   const std::function<void()>& check) {
  // The patience of every searched run, by the work of its chain.
  for (std::size_t r = 0; r < plan.size(); ++r)
    if (plan[r].searched) runs[r].opt.nb_iter_stop = searched_patience(df, plan[r].K, opt);
  // This has to come before the loop, which reads the BIC and the fit of these runs from res.
  run_sequences(df, independence_sequences(plan), runs, res, finished, check);
  const std::vector<Sequence> searched = searched_sequences(plan, opt);
  for (const Sequence& s : searched) {
    const int K = plan[s.runs[0]].K;
    // The best independence run of K, the earliest on ties.
    std::size_t best = plan.size();
    for (std::size_t r = 0; r < plan.size(); ++r)
      if (!plan[r].searched && plan[r].K == K &&
          (best == plan.size() || score_of(res[r].fit.Get_bic()) > score_of(res[best].fit.Get_bic())))
        best = r;
    runs[s.runs[0]].start = plan[s.runs[0]].labels.transpose().replicate(K, 1);
    if (s.at_once > 1) {
      // best still at plan.size() means that no independence run has this K, and res[best] would
      // be out of range.
      if (best == plan.size())
        throw std::invalid_argument("the searched runs of " + std::to_string(K) + " classes have no independence run");
      runs[s.runs[1]].start = informed_start(df, res[best].fit, K, opt);
    }
  }
  run_sequences(df, searched, runs, res, finished, check);
}

}  // namespace zk

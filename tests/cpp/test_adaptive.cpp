// The adaptive analysis of zelkora(): the informed start read off a fit,
// and the whole default analysis of a shipped data set, which repeats
// itself to the bit on any number of threads and follows its own plan
// (independence runs first, run 2 of every K from the informed start of
// its best independence run, later runs only while two runs disagree).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "adaptive.h"
#include "candidates.h"
#include "datafile.h"
#include "options.h"
#include "parameters.h"
#include "runs.h"

using Eigen::MatrixXd;
using Eigen::MatrixXi;
using Eigen::VectorXi;

namespace {

// The data as the analysis receives them: each distinct row once, with its
// count.
datafile distinct_rows(const MatrixXi& x, const VectorXi& modalities) {
  const datafile all(x, modalities);
  return datafile(all.mat_datafile, modalities, all.eff_datafile);
}

// A fit that gives every profile the joint probabilities `joint(profile)`.
parameters fit_with(const datafile& df, int K, const std::function<double(Eigen::Index, int)>& joint) {
  parameters p;
  p.proba_post.resize(df.nbprofil, K);
  for (Eigen::Index i = 0; i < df.nbprofil; ++i)
    for (int k = 0; k < K; ++k) p.proba_post(i, k) = joint(i, k);
  return p;
}

}  // namespace

TEST(InformedStart, JoinsTheMostAssociatedVariablesOfEachClassInBlocksOfAtMostThree) {
  std::mt19937 gen(4);
  std::uniform_int_distribution<int> three(1, 3), two(1, 2);
  const int n = 400;
  // Columns 0, 2, 3 and 4 are copies of one variable; 1 and 5 are
  // independent of them. In the rows of class 0 (the first half) column 5
  // is a copy of column 1, in those of class 1 it is not.
  MatrixXi x(n, 6);
  for (int i = 0; i < n; ++i) {
    const int a = three(gen), b = two(gen);
    x.row(i) << a, b, a, a, a, i < n / 2 ? b : two(gen);
  }
  const VectorXi levels = (VectorXi(6) << 3, 2, 3, 3, 3, 2).finished();
  const datafile all(x, levels);
  const datafile df(all.mat_datafile, levels, all.eff_datafile);
  const zk::Options opt;
  // One class: the copies make one block of three, the fourth copy stays
  // alone (the block is full), and column 5, a copy of column 1 in half the
  // rows (V = 0.5), joins it.
  const MatrixXi one = zk::informed_start(df, fit_with(df, 1, [](Eigen::Index, int) { return 0.25; }), 1, opt);
  EXPECT_EQ(one, (MatrixXi(1, 6) << 0, 1, 0, 0, 2, 1).finished());
  // Two classes, each profile in the class of its rows (a profile of both
  // halves shared by its counts): column 5 joins column 1 in class 0, where
  // it is a copy, and not in class 1, where it is independent.
  std::vector<double> first_half(df.nbprofil, 0.0);
  for (int i = 0; i < n / 2; ++i) first_half[df.localise[all.localise[i]]] += 1.0;
  const parameters by_half = fit_with(df, 2, [&](Eigen::Index p, int k) {
    const double share = first_half[p] / df.eff_datafile[p];
    return 1e-3 * (k == 0 ? share : 1.0 - share);
  });
  const MatrixXi two_classes = zk::informed_start(df, by_half, 2, opt);
  EXPECT_EQ(two_classes(0, 1), two_classes(0, 5));
  EXPECT_NE(two_classes(1, 1), two_classes(1, 5));
  EXPECT_EQ(two_classes.row(0).head(5), one.row(0).head(5));
  // Blocks of at most two variables: the copies pair off; a link above
  // every V joins nothing.
  zk::Options pairs = opt;
  pairs.informed_most = 2;
  const MatrixXi paired = zk::informed_start(df, fit_with(df, 1, [](Eigen::Index, int) { return 1.0; }), 1, pairs);
  EXPECT_EQ(paired, (MatrixXi(1, 6) << 0, 1, 0, 2, 2, 1).finished());
  zk::Options none = opt;
  none.informed_link = 1.5;
  EXPECT_EQ(zk::informed_start(df, fit_with(df, 1, [](Eigen::Index, int) { return 1.0; }), 1, none),
            (MatrixXi(1, 6) << 0, 1, 2, 3, 4, 5).finished());
}

namespace {

// inst/extdata/gss82.csv (a header, then one row of codes per individual),
// its columns in the order the analysis takes them (decreasing numbers of
// levels, stable), each distinct row once.
datafile gss82() {
  std::ifstream in(std::string(ZELKORA_EXTDATA) + "/gss82.csv");
  std::string line;
  std::getline(in, line);
  std::vector<std::vector<int>> rows;
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::string cell;
    rows.emplace_back();
    while (std::getline(ss, cell, ',')) rows.back().push_back(std::stoi(cell));
  }
  const int d = static_cast<int>(rows.at(0).size());
  std::vector<int> levels(d, 0);
  for (const auto& r : rows)
    for (int j = 0; j < d; ++j) levels[j] = std::max(levels[j], r[j]);
  std::vector<int> order(d);
  for (int j = 0; j < d; ++j) order[j] = j;
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return levels[a] > levels[b]; });
  MatrixXi x(static_cast<Eigen::Index>(rows.size()), d);
  VectorXi m(d);
  for (int j = 0; j < d; ++j) {
    m[j] = levels[order[j]];
    for (std::size_t i = 0; i < rows.size(); ++i) x(static_cast<Eigen::Index>(i), j) = rows[i][order[j]];
  }
  return distinct_rows(x, m);
}

// zelkora()'s plan for K = 1 ... 3 with the default number of runs: for
// every K its searched runs, then its independence runs, every variable
// alone, seeds 1, 2, ...
std::vector<zk::PlannedRun> default_plan(int d, const zk::Options& opt) {
  std::vector<zk::PlannedRun> plan;
  int seed = 0;
  for (int K = 1; K <= 3; ++K)
    for (const bool searched : {true, false})
      for (int run = 1; run <= opt.nb_restart + 1; ++run) {
        zk::PlannedRun p;
        p.K = K;
        p.run = run;
        p.seed = ++seed;
        p.searched = searched;
        p.labels = VectorXi::LinSpaced(d, 0, d - 1);
        plan.push_back(p);
      }
  return plan;
}

struct Analysis {
  std::vector<zk::RunSpec> runs;
  std::vector<zk::RunResult> res;
  std::vector<int> made;
};

Analysis analyse(const datafile& df, const std::vector<zk::PlannedRun>& plan, const zk::Options& opt, int threads) {
  Analysis a;
  a.runs = zk::runs_of_plan(plan, opt);
  a.res.resize(plan.size());
  std::unique_ptr<std::atomic<int>[]> finished(new std::atomic<int>[plan.size()]);
  for (std::size_t r = 0; r < plan.size(); ++r) finished[r].store(0);
  tbb::task_arena arena(threads);
  arena.execute([&] { zk::adaptive_runs(df, plan, opt, a.runs, a.res, finished.get(), [] {}); });
  for (std::size_t r = 0; r < plan.size(); ++r) a.made.push_back(finished[r].load());
  return a;
}

}  // namespace

TEST(AdaptiveRuns, TheDefaultAnalysisOfAShippedSetIsTheSameOnAnyNumberOfThreadsAndFollowsItsPlan) {
  const datafile df = gss82();
  const zk::Options opt;  // zelkora()'s defaults
  const std::vector<zk::PlannedRun> plan = default_plan(static_cast<int>(df.nbvar), opt);
  const Analysis one = analyse(df, plan, opt, 1);
  const Analysis four = analyse(df, plan, opt, 4);
  EXPECT_EQ(one.made, four.made);
  for (std::size_t r = 0; r < plan.size(); ++r) {
    if (!one.made[r]) continue;
    EXPECT_EQ(one.res[r].fit.Get_bic(), four.res[r].fit.Get_bic()) << "run " << r;
    EXPECT_EQ(one.res[r].omega, four.res[r].omega) << "run " << r;
    EXPECT_EQ(one.res[r].fit.proba_post, four.res[r].fit.proba_post) << "run " << r;
  }
  for (int K = 1; K <= 3; ++K) {
    std::vector<std::size_t> searched, indep;
    for (std::size_t r = 0; r < plan.size(); ++r)
      if (plan[r].K == K) (plan[r].searched ? searched : indep).push_back(r);
    // Every independence run is made, with every variable alone; the first
    // two searched runs are made, run 1 from the labels of the plan and run
    // 2 from the informed start of the best independence fit.
    std::size_t best = indep[0];
    for (std::size_t r : indep) {
      ASSERT_TRUE(one.made[r]);
      EXPECT_EQ(one.res[r].omega, plan[r].labels.transpose().replicate(K, 1));
      if (zk::score_of(one.res[r].fit.Get_bic()) > zk::score_of(one.res[best].fit.Get_bic())) best = r;
    }
    ASSERT_TRUE(one.made[searched[0]] && one.made[searched[1]]);
    EXPECT_EQ(one.runs[searched[0]].start, plan[searched[0]].labels.transpose().replicate(K, 1));
    EXPECT_EQ(one.runs[searched[1]].start, zk::informed_start(df, one.res[best].fit, K, opt));
    // A searched run is climbed, with the defaults; the later runs are made
    // in order, each only while the runs before it disagree.
    std::vector<double> bics;
    for (std::size_t i = 0; i < searched.size(); ++i) {
      const std::size_t r = searched[i];
      if (i >= 2) {
        EXPECT_EQ(static_cast<bool>(one.made[r]), !zk::runs_agree(bics, opt.agree)) << "K " << K << ", run " << i;
      }
      if (!one.made[r]) break;
      EXPECT_TRUE(one.res[r].climbed);
      bics.push_back(one.res[r].fit.Get_bic());
    }
    // The searched runs reach at least what every variable alone gives.
    double top = -1e300;
    for (double b : bics) top = std::max(top, b);
    EXPECT_GE(top, one.res[best].fit.Get_bic() - opt.agree) << "K " << K;
  }
}

TEST(AdaptiveRuns, TheDefaultAnalysisOfGss82IsThatOfZelkoraToTheBit) {
  // zelkora(gss82, 1:3, seed = 7) on the shipped CSV, with the defaults of
  // zelkora_control(): the seeds its plan draws, and the BIC of every run
  // in the order of its criteria (tests/testthat/test-zelkora-search.R holds
  // zelkora() to the same numbers).
  const datafile df = gss82();
  const zk::Options opt;
  const int d = static_cast<int>(df.nbvar);
  struct Row {
    int K, run;
    bool searched;
    int seed;
    double bic;
  };
  // A run its sequence did not need (the runs of K agreed) has a BIC of NaN.
  const double none = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Row> rows = {{1, 1, true, 2099865043, -2806.7676651036836},
                                 {1, 2, true, 496898524, -2806.7676575354603},
                                 {1, 3, true, 1046923970, none},
                                 {1, 4, true, 1460599002, none},
                                 {1, 1, false, 712340872, -2893.5048021287998},
                                 {1, 2, false, 737622851, -2893.5048021287998},
                                 {1, 3, false, 1171724456, -2893.5048021287998},
                                 {1, 4, false, 1947538863, -2893.5048021287998},
                                 {2, 1, true, 260506171, -2815.3164222690502},
                                 {2, 2, true, 2086228236, -2809.5553277501335},
                                 {2, 3, true, 598887316, -2812.854609436637},
                                 {2, 4, true, 2133321714, -2809.5553272040297},
                                 {2, 1, false, 2099122383, -2829.3643555502904},
                                 {2, 2, false, 545619344, -2829.3643549471035},
                                 {2, 3, false, 2023054523, -2829.3643544853385},
                                 {2, 4, false, 773079940, -2829.3643548386981},
                                 {3, 1, true, 797585254, -2825.4628887204949},
                                 {3, 2, true, 1629083863, -2825.4628889315036},
                                 {3, 3, true, 2139212388, none},
                                 {3, 4, true, 1453683960, none},
                                 {3, 1, false, 1286234568, -2826.6563872011557},
                                 {3, 2, false, 1115385809, -2826.6566345249421},
                                 {3, 3, false, 1736069582, -2833.1482701469449},
                                 {3, 4, false, 354668793, -2833.1483155718197}};
  std::vector<zk::PlannedRun> plan;
  for (const Row& r : rows) {
    zk::PlannedRun p;
    p.K = r.K;
    p.run = r.run;
    p.seed = r.seed;
    p.searched = r.searched;
    p.labels = VectorXi::LinSpaced(d, 0, d - 1);
    plan.push_back(p);
  }
  for (int threads : {1, 3}) {
    const Analysis a = analyse(df, plan, opt, threads);
    for (std::size_t r = 0; r < rows.size(); ++r) {
      ASSERT_EQ(static_cast<bool>(a.made[r]), !std::isnan(rows[r].bic)) << "run " << r << ", threads " << threads;
      if (a.made[r]) {
        EXPECT_EQ(a.res[r].fit.Get_bic(), rows[r].bic) << "run " << r << ", threads " << threads;
      }
    }
  }
}

TEST(AdaptiveRuns, ThePatienceOfASearchedRunFollowsTheWorkOfItsChain) {
  // 4 variables on the distinct rows of gss82: K^2 d^2 n of every K against
  // patience_work.
  const datafile df = gss82();
  const double n = static_cast<double>(df.mat_datafile.rows());
  zk::Options opt;
  opt.nb_iter_stop = 10;
  opt.patience_work = 16.0 * n * 3.5;  // 3 iterations' work at K = 1
  EXPECT_EQ(zk::searched_patience(df, 1, opt), 3);
  EXPECT_EQ(zk::searched_patience(df, 2, opt), 1);  // less than one: at least 1
  opt.patience_work = 1e12;
  EXPECT_EQ(zk::searched_patience(df, 3, opt), 10);  // never above nb_iter_stop
  opt.patience_work = 0.0;
  EXPECT_EQ(zk::searched_patience(df, 3, opt), 10);
  opt.nb_iter_stop = 0;  // no iteration stays no iteration
  opt.patience_work = 1e12;
  EXPECT_EQ(zk::searched_patience(df, 1, opt), 0);
}

// The local scores of structure moves and the climb on them: with one class
// the local gain is the change of the log-likelihood itself; the climb only
// raises the BIC, groups a block of dependent variables, and repeats itself
// for a seed on any number of threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "block_kinds.h"
#include "datafile.h"
#include "local_climb.h"
#include "local_scores.h"
#include "model.h"
#include "param_block.h"
#include "parameters.h"
#include "rng.h"
#include "support_mixture.h"

using Eigen::MatrixXi;

namespace {

struct Start {
  model m;
  parameters p;
};

Start fit_of(const datafile& data, const MatrixXi& omega, zk::Rng& g) {
  model m(omega, static_cast<int>(omega.rows()));
  parameters p(data, m, g);
  p.Estimation(1, 6, data, m);
  return {m, p};
}

// The local fit as it is defined: the M-steps over every profile from the
// block probabilities, the step on the discrete parameters, and the M-steps
// again when it changed anything.
std::unique_ptr<zk::block_law> fit_on_every_profile(const datafile& data, const zk::block_law& start,
                                                    const zk::ClassWeights& w, int iterations) {
  std::unique_ptr<zk::block_law> b = start.clone();
  const auto em = [&](int times) {
    for (int it = 0; it < times; ++it) {
      std::vector<double> pr(static_cast<std::size_t>(data.nbprofil));
      b->probabilities(data.mat_datafile, pr.data());
      b->mstep(data.mat_datafile, pr.data(), w.te.data(), w.sum_te);
    }
  };
  em(iterations);
  if (b->refit_discrete(data.mat_datafile, w.te.data())) em(iterations);
  return b;
}

MatrixXi alone(int K, int d) {
  MatrixXi omega(K, d);
  for (int k = 0; k < K; ++k)
    for (int j = 0; j < d; ++j) omega(k, j) = j;
  return omega;
}

}  // namespace

// One class: the posteriors are 1, so the gain of the changed blocks under
// the weights (the counts) is the change of the log-likelihood of the
// mixture that holds them, for every kind of move. A gain computed from
// another weight, or blocks scored over the wrong variables, would differ.
// The candidate blocks are made from the current ones without a draw, and
// the dependent variable that joins the block of the other two gains (a
// block left without its dependency part would not).
TEST(LocalScores, OneClassGainIsTheChangeOfTheLogLikelihood) {
  const mixsupport::Simulated sim = mixsupport::simulate_dependent_block(300, 7, 0.8, {3, 2, 2});
  // Repeated rows, so that the counts differ from 1.
  const datafile data(sim.data, sim.modalities);
  ASSERT_LT(data.nbprofil, data.nbind);
  zk::Rng g(5);
  const MatrixXi from = (MatrixXi(1, 6) << 0, 0, 1, 2, 2, 3).finished();
  const Start s = fit_of(data, from, g);
  struct Case {
    std::string what;
    MatrixXi to;
    std::vector<int> changed;   // labels of the new structure fitted anew
    std::vector<int> replaced;  // labels of the old structure they replace
    bool gains;                 // whether the move joins dependent variables
  };
  // Variables 0, 1 and 2 follow one path; the others are independent.
  const std::vector<Case> cases = {
      {"a dependent variable joins its block", (MatrixXi(1, 6) << 0, 0, 0, 2, 2, 3).finished(), {0, 1}, {0, 1}, true},
      {"the first variable joins a block", (MatrixXi(1, 6) << 2, 0, 1, 2, 2, 3).finished(), {0, 2}, {0, 2}, false},
      {"a variable leaves for a block of its own", (MatrixXi(1, 6) << 0, 4, 1, 2, 2, 3).finished(), {0, 4}, {0}, false},
      {"a variable alone joins a block", (MatrixXi(1, 6) << 0, 0, 1, 2, 2, 2).finished(), {2, 3}, {2, 3}, false},
      {"two blocks merge", (MatrixXi(1, 6) << 0, 0, 0, 0, 0, 3).finished(), {0, 1, 2}, {0, 1, 2}, false},
  };
  const zk::ClassWeights w = zk::class_weights(data, s.p, 0);
  for (const Case& c : cases) {
    const model to(c.to, 1);
    parameters q = s.p;
    std::vector<const zk::block_law*> before, after;
    for (int b : c.replaced) before.push_back(s.p.param_blocks[0][b].get());
    // The slots of the new structure: one per label up to its largest.
    const auto used = [&](int b) {
      return b < static_cast<int>(to.var_block[0].size()) && to.var_block[0][b].size() > 0;
    };
    for (int b : c.changed)
      if (!used(b) && b < static_cast<int>(q.param_blocks[0].size())) q.param_blocks[0][b] = zk::block_slot();
    q.param_blocks[0].resize(to.var_block[0].size());
    const std::uint64_t drawn = g.draws();
    for (int b : c.changed) {
      if (!used(b)) continue;
      const std::vector<const zk::block_law*> parts = zk::current_blocks(s.m, s.p, 0, to.var_block[0][b]);
      q.param_blocks[0][b] = zk::block_slot(zk::local_block(data, *s.p.kinds, to, 0, b, parts, w, 6, g));
      after.push_back(q.param_blocks[0][b].get());
    }
    EXPECT_EQ(g.draws(), drawn) << c.what;
    q.Compte_nbparam(data, to);
    q.Probapost(to, data.mat_datafile);
    q.Likelihood(data.eff_datafile);
    const double gain = zk::local_gain(data, before, after, w.te.data());
    EXPECT_NEAR(gain, q.like - s.p.like, 1e-9 * std::fabs(s.p.like)) << c.what;
    // The penalty is the one of the BIC: the free parameters of the blocks.
    double pen = 0.0;
    for (int b : c.changed)
      if (used(b)) pen += zk::block_penalty(data, *s.p.kinds, to.var_block[0][b]);
    for (int b : c.replaced) pen -= zk::block_penalty(data, *s.p.kinds, s.m.var_block[0][b]);
    EXPECT_NEAR(gain - pen, q.bic - s.p.bic, 1e-9 * std::fabs(s.p.like)) << c.what;
    if (c.gains) {
      EXPECT_GT(gain - pen, 10.0) << c.what;
    }
  }
}

// A block of two variables gains at most the weighted mutual information of
// the pair over the two blocks of one variable: for every pair, in a class
// of a two-class fit, whatever the correspondence drawn. The dependent pair
// comes close to it in one class (a bound of 0, or one on other weights,
// would fail).
TEST(LocalScores, PairGainIsBoundedByTheMutualInformation) {
  const mixsupport::Simulated sim = mixsupport::simulate_dependent_block(300, 11, 0.9, {3, 2});
  const datafile data(sim.data, sim.modalities);
  zk::Rng g(4);
  const Start s = fit_of(data, alone(2, 5), g);
  double closest = 0.0;  // the largest share of its bound a pair of the dependent block gains
  for (int k = 0; k < 2; ++k) {
    const zk::ClassWeights w = zk::class_weights(data, s.p, k);
    for (int a = 0; a < 5; ++a)
      for (int b = a + 1; b < 5; ++b) {
        MatrixXi omega = alone(2, 5);
        omega(k, b) = a;
        const model m(omega, 2);
        std::unique_ptr<zk::block_law> pair =
            zk::local_block(data, *s.p.kinds, m, k, a, zk::current_blocks(s.m, s.p, k, m.var_block[k][a]), w, 6, g);
        std::unique_ptr<zk::block_law> ja = s.p.param_blocks[k][a]->clone(), jb = s.p.param_blocks[k][b]->clone();
        zk::fit_locally(data, ja, w, 6);
        zk::fit_locally(data, jb, w, 6);
        const double gain = zk::local_gain(data, {ja.get(), jb.get()}, {pair.get()}, w.te.data());
        const double bound = zk::pair_gain_bound(data, w, a, b);
        EXPECT_LE(gain, bound + 1e-9 * std::fabs(bound)) << "class " << k << " pair " << a << ", " << b;
        if (a < 3 && b < 3 && bound > 0.0) closest = std::max(closest, gain / bound);
      }
  }
  EXPECT_GT(closest, 0.5);
}

// A variable that joins a block keeps the block's paths, tau and rho and
// takes, on each path, the code of the profiles that follow it: the block
// of the three dependent variables made from the fitted block of the first
// two has their paths before any M-step.
TEST(LocalScores, JoinedBlockKeepsThePathsAndFollowsThemWithTheNewVariable) {
  const mixsupport::Simulated sim = mixsupport::simulate_dependent_block(400, 7, 0.9, {3, 2});
  const datafile data(sim.data, sim.modalities);
  zk::Rng g(5);
  const Start s = fit_of(data, (MatrixXi(1, 5) << 0, 0, 1, 2, 3).finished(), g);
  const auto* fitted = dynamic_cast<const param_block*>(s.p.param_blocks[0][0].get());
  const auto* third = dynamic_cast<const param_block*>(s.p.param_blocks[0][1].get());
  ASSERT_TRUE(fitted && third);
  // The pair on the paths of variable 1 (codes 3, 1, 2 from codes 1, 2, 3).
  param_block on_paths = *fitted;
  on_paths.delta.row(1) << 2, 0, 1;
  on_paths.Qui_dpt(on_paths.block_vars, data.mat_datafile, on_paths.delta);
  const param_block* pair = &on_paths;
  const zk::ClassWeights w = zk::class_weights(data, s.p, 0);
  const param_block joined = param_block::joined(data, (Eigen::VectorXi(3) << 0, 1, 2).finished(), {pair, third}, w.t);
  EXPECT_EQ(joined.delta.row(0), pair->delta.row(0));
  EXPECT_EQ(joined.delta.row(1), pair->delta.row(1));
  EXPECT_EQ(joined.delta.row(2), (Eigen::RowVector3i() << 1, 2, 0).finished());
  EXPECT_EQ(joined.tau, pair->tau);
  EXPECT_EQ(joined.rho, pair->rho);
  EXPECT_EQ(joined.alpha[2], third->alpha[0]);
}

// The fitted kind, except that it makes a candidate block by its restart:
// what a kind that cannot carry blocks over gets from block_kind.
class redrawing_kind final : public zk::block_kind {
 public:
  bool takes(const Eigen::VectorXi&, const Eigen::VectorXi&) const override { return true; }
  int free_parameters(const Eigen::VectorXi& mod) const override { return fitted().free_parameters(mod); }
  std::unique_ptr<zk::block_law> start(const datafile& data, const model& m, int k, int b, const Eigen::VectorXd& w,
                                       zk::Rng& g) const override {
    return fitted().start(data, m, k, b, w, g);
  }
  std::unique_ptr<zk::block_law> restart(const datafile& data, const model& m, int k, int b, const Eigen::VectorXd& w,
                                         zk::Rng& g) const override {
    return fitted().restart(data, m, k, b, w, g);
  }
  std::uint64_t draws_of_restart(const datafile& data, const Eigen::VectorXi& vars) const override {
    return fitted().draws_of_restart(data, vars);
  }
  std::unique_ptr<zk::block_law> from_parameters(const zk::BlockParameters& p) const override {
    return fitted().from_parameters(p);
  }

 private:
  static const zk::block_kind& fitted() { return *param_block::kind(); }
};

// The draws of a candidate block are those its kind predicts: none for the
// fitted kind, which makes it from the current blocks, and those of the
// restart for a kind that draws it anew (the climb stops on a count that
// differs).
TEST(LocalScores, LocalFitMakesThePredictedDraws) {
  const mixsupport::Simulated sim = mixsupport::simulate_dependent_block(200, 3, 0.8, {3, 2});
  const datafile data(sim.data, sim.modalities);
  zk::Rng g(9);
  const Start s = fit_of(data, alone(2, 5), g);
  const zk::ClassWeights w = zk::class_weights(data, s.p, 1);
  const zk::block_kinds fitted({param_block::kind()}), redrawn({std::make_shared<const redrawing_kind>()});
  for (const zk::block_kinds* kinds : {&fitted, &redrawn}) {
    std::uint64_t total = 0;
    for (const MatrixXi& omega : {alone(2, 5), (MatrixXi(2, 5) << 0, 1, 2, 3, 4, 0, 0, 0, 3, 3).finished()}) {
      const model m(omega, 2);
      for (std::size_t b = 0; b < m.var_block[1].size(); ++b) {
        const Eigen::VectorXi& vars = m.var_block[1][b];
        const std::uint64_t before = g.draws();
        zk::local_block(data, *kinds, m, 1, static_cast<int>(b), zk::current_blocks(s.m, s.p, 1, vars), w, 6, g);
        EXPECT_EQ(g.draws() - before, zk::draws_of_local_fit(data, *kinds, vars)) << "block " << b;
        total += g.draws() - before;
      }
    }
    if (kinds == &fitted) {
      EXPECT_EQ(total, 0u);
    } else {
      EXPECT_GT(total, 0u);
    }
  }
}

TEST(LocalClimb, RaisesTheBicAndGroupsTheDependentBlock) {
  const mixsupport::Simulated sim = mixsupport::simulate_dependent_block(400, 5, 0.8, {3, 2});
  const datafile data(sim.data, sim.modalities);
  zk::Rng g(3);
  Start s = fit_of(data, alone(2, 5), g);
  const double before = s.p.bic;
  int checks = 0;
  const zk::LocalClimbStats st = zk::local_climb(data, s.m, s.p, zk::Options(), g, [&] { ++checks; });
  EXPECT_GE(st.moves + st.merges, 2);
  EXPECT_GT(checks, 0);
  // Variables 0, 1 and 2 follow one path in one class: a class groups them
  // (the other may too, when the classes are not yet apart).
  int grouped = 0;
  for (int k = 0; k < 2; ++k) grouped += s.m.omega(k, 0) == s.m.omega(k, 1) && s.m.omega(k, 1) == s.m.omega(k, 2);
  EXPECT_GE(grouped, 1);
  EXPECT_GT(s.p.bic, before + 50.0);
  // The fit is that of its structure, with its criteria up to date.
  parameters again = s.p;
  again.Compte_nbparam(data, s.m);
  again.Probapost(s.m, data.mat_datafile);
  again.Likelihood(data.eff_datafile);
  EXPECT_EQ(again.bic, s.p.bic);
  for (int k = 0; k < 2; ++k)
    EXPECT_EQ(s.p.param_blocks[k].size(), static_cast<std::size_t>(s.m.omega.row(k).maxCoeff() + 1));
  // A climb from where it ended moves nothing.
  const MatrixXi end = s.m.omega;
  const zk::LocalClimbStats second = zk::local_climb(data, s.m, s.p, zk::Options(), g);
  EXPECT_EQ(second.moves + second.merges, 0);
  EXPECT_EQ(s.m.omega, end);
}

// A class that no profile belongs to has nothing to fit a block to: it
// keeps its structure and blocks, and the criteria stay numbers.
TEST(LocalClimb, ClassWithoutWeightKeepsItsStructure) {
  const mixsupport::Simulated sim = mixsupport::simulate_dependent_block(300, 5, 0.8, {3, 2});
  const datafile data(sim.data, sim.modalities);
  zk::Rng g(8);
  MatrixXi omega = alone(3, 5);
  omega.row(2) << 0, 0, 1, 1, 2;
  Start s = fit_of(data, omega, g);
  s.p.propor << 0.5, 0.5, 0.0;
  const zk::LocalClimbStats st = zk::local_climb(data, s.m, s.p, zk::Options(), g);
  EXPECT_GE(st.moves + st.merges, 1);
  EXPECT_EQ(s.m.omega.row(2), omega.row(2));
  EXPECT_TRUE(std::isfinite(s.p.bic));
}

TEST(LocalClimb, SameSeedGivesTheSameClimbOnAnyNumberOfThreads) {
  const mixsupport::Simulated sim = mixsupport::simulate_dependent_block(300, 17, 0.8, {3, 3, 2, 2, 2});
  const datafile data(sim.data, sim.modalities);
  struct Out {
    MatrixXi omega;
    double bic = 0.0;
    std::uint64_t draws = 0;
    Eigen::MatrixXd post;
  };
  // Every block tried, or those of the two most associated variables.
  for (int partners : {0, 2}) {
    zk::Options opt;
    opt.local_partners = partners;
    std::vector<Out> outs;
    for (int threads : {1, 4}) {
      tbb::task_arena arena(threads);
      arena.execute([&] {
        zk::Rng g(21);
        Start s = fit_of(data, alone(3, 8), g);
        zk::local_climb(data, s.m, s.p, opt, g);
        outs.push_back({s.m.omega, s.p.bic, g.draws(), s.p.proba_post});
      });
    }
    EXPECT_EQ(outs[0].omega, outs[1].omega) << "partners " << partners;
    EXPECT_EQ(outs[0].bic, outs[1].bic) << "partners " << partners;
    EXPECT_EQ(outs[0].draws, outs[1].draws) << "partners " << partners;
    EXPECT_EQ(outs[0].post, outs[1].post) << "partners " << partners;
  }
}

// A block reads only the codes of its own variables, so the local fit may
// run on one row per pattern of those codes: it must give the estimates and
// the score of the fit on every profile (up to the order of the sums), and
// hand back a block that works on the data set's profiles. Blocks of two
// and three variables in each class of a two-class fit, on complete
// profiles and on profiles with missing answers (summed weights taken from
// the wrong profiles, a pattern row reading another variable, or lists of
// the patterns left in the block would each differ).
TEST(LocalScores, FitOnThePatternsOfTheCodesIsTheFitOnEveryProfile) {
  const mixsupport::Simulated sim = mixsupport::simulate_dependent_block(400, 13, 0.8, {3, 2, 4, 2});
  Eigen::MatrixXi holed = sim.data;
  std::mt19937 gen(8);
  std::uniform_real_distribution<double> U(0.0, 1.0);
  for (Eigen::Index i = 0; i < holed.rows(); ++i)
    for (Eigen::Index j = 0; j < holed.cols(); ++j)
      if (U(gen) < 0.1) holed(i, j) = 0;
  for (const Eigen::MatrixXi* x :
       {static_cast<const Eigen::MatrixXi*>(&sim.data), static_cast<const Eigen::MatrixXi*>(&holed)}) {
    const datafile data(*x, sim.modalities);
    const bool gaps = x == &holed;
    ASSERT_EQ(data.has_missing(), gaps);
    zk::Rng g(6);
    const Start s = fit_of(data, alone(2, static_cast<int>(sim.modalities.size())), g);
    for (int k = 0; k < 2; ++k) {
      const zk::ClassWeights w = zk::class_weights(data, s.p, k);
      for (const MatrixXi& omega : {(MatrixXi(2, 7) << 0, 0, 2, 3, 4, 5, 6, 0, 0, 2, 3, 4, 5, 6).finished(),
                                    (MatrixXi(2, 7) << 0, 0, 0, 3, 4, 5, 6, 0, 0, 0, 3, 4, 5, 6).finished(),
                                    (MatrixXi(2, 7) << 0, 1, 2, 0, 4, 0, 6, 0, 1, 2, 0, 4, 0, 6).finished()}) {
        const model m(omega, 2);
        const std::vector<const zk::block_law*> parts = zk::current_blocks(s.m, s.p, k, m.var_block[k][0]);
        std::unique_ptr<zk::block_law> start =
            s.p.kinds->kind_of(data, m.var_block[k][0]).from_blocks(data, m, k, 0, parts, w.t, g);
        std::unique_ptr<zk::block_law> slow = fit_on_every_profile(data, *start, w, 6);
        std::unique_ptr<zk::block_law> fast = start->clone();
        const double score = zk::fit_locally(data, fast, w, 6);
        const std::string what = std::string(gaps ? "with" : "without") + " gaps, class " + std::to_string(k) + ", " +
                                 std::to_string(m.var_block[k][0].size()) + " variables";
        const param_block& a = dynamic_cast<const param_block&>(*fast);
        const param_block& b = dynamic_cast<const param_block&>(*slow);
        EXPECT_EQ(a.delta, b.delta) << what;
        EXPECT_NEAR(a.rho, b.rho, 1e-12) << what;
        EXPECT_LT((a.tau - b.tau).cwiseAbs().maxCoeff(), 1e-12) << what;
        for (std::size_t j = 0; j < a.alpha.size(); ++j)
          EXPECT_LT((a.alpha[j] - b.alpha[j]).cwiseAbs().maxCoeff(), 1e-12) << what << ", variable " << j;
        const double full = zk::block_score(data, *slow, w.te.data());
        EXPECT_NEAR(score, full, 1e-10 * std::fabs(full)) << what;
        // The block handed back lists the data set's profiles.
        EXPECT_NEAR(zk::block_score(data, *fast, w.te.data()), full, 1e-10 * std::fabs(full)) << what;
        EXPECT_EQ(a.qui_dpt, b.qui_dpt) << what;
      }
    }
  }
}

// Off the paths of a block, a profile weighs in its M-step and its score
// through its weighted counts of each code alone, so the fitted kind fits a
// block on complete profiles by one pass for those counts and M-steps over
// the profiles on the paths: the estimates and the score must be those of
// the M-steps over every profile (up to the order of the sums), the steps on
// the paths included. Blocks of 4 to 7 variables whose patterns are nearly
// the profiles (so the local fit cannot go through the patterns), in each
// class of a two-class fit. On profiles with a missing answer the counts
// alone do not tell where a gap's weight goes: the kind declines, and the
// local fit makes the M-steps over every profile.
TEST(LocalScores, FitOffThePathsByTheirCountsIsTheFitOnEveryProfile) {
  const mixsupport::Simulated sim = mixsupport::simulate_dependent_block(150, 21, 0.8, {3, 3, 3, 3, 2, 2, 2});
  Eigen::MatrixXi holed = sim.data;
  for (Eigen::Index i = 0; i < holed.rows(); i += 9) holed(i, 4) = 0;
  int paths_moved = 0;
  for (const Eigen::MatrixXi* x :
       {static_cast<const Eigen::MatrixXi*>(&sim.data), static_cast<const Eigen::MatrixXi*>(&holed)}) {
    const datafile data(*x, sim.modalities);
    const bool gaps = x == &holed;
    zk::Rng g(4);
    const int d = static_cast<int>(sim.modalities.size());
    const Start s = fit_of(data, alone(2, d), g);
    for (int k = 0; k < 2; ++k) {
      const zk::ClassWeights w = zk::class_weights(data, s.p, k);
      for (const MatrixXi& omega :
           {(MatrixXi(2, 10) << 0, 0, 0, 0, 0, 0, 0, 7, 8, 9, 0, 0, 0, 0, 0, 0, 0, 7, 8, 9).finished(),
            (MatrixXi(2, 10) << 0, 1, 0, 3, 0, 5, 0, 7, 0, 9, 0, 1, 0, 3, 0, 5, 0, 7, 0, 9).finished(),
            (MatrixXi(2, 10) << 0, 1, 1, 1, 1, 5, 6, 7, 8, 1, 0, 1, 1, 1, 1, 5, 6, 7, 8, 1).finished()}) {
        const model m(omega, 2);
        // The largest block of the class.
        int b = 0;
        for (std::size_t l = 1; l < m.var_block[k].size(); ++l)
          if (m.var_block[k][l].size() > m.var_block[k][b].size()) b = static_cast<int>(l);
        const std::vector<const zk::block_law*> parts = zk::current_blocks(s.m, s.p, k, m.var_block[k][b]);
        std::unique_ptr<zk::block_law> start =
            s.p.kinds->kind_of(data, m.var_block[k][b]).from_blocks(data, m, k, b, parts, w.t, g);
        std::unique_ptr<zk::block_law> slow = fit_on_every_profile(data, *start, w, 6);
        const double full = zk::block_score(data, *slow, w.te.data());
        const std::string what = std::string(gaps ? "with" : "without") + " gaps, class " + std::to_string(k) + ", " +
                                 std::to_string(m.var_block[k][b].size()) + " variables";
        std::unique_ptr<zk::block_law> fast = start->clone();
        double score = 0.0;
        ASSERT_EQ(fast->fit_to_weights(data.mat_datafile, w.te.data(), w.sum_te, 6, score), !gaps) << what;
        std::unique_ptr<zk::block_law> local = start->clone();
        const double local_score = zk::fit_locally(data, local, w, 6);
        EXPECT_NEAR(local_score, full, 1e-10 * std::fabs(full)) << what;
        const param_block& a = dynamic_cast<const param_block&>(gaps ? *local : *fast);
        const param_block& c = dynamic_cast<const param_block&>(*slow);
        EXPECT_EQ(a.delta, c.delta) << what;
        EXPECT_EQ(a.qui_dpt, c.qui_dpt) << what;
        EXPECT_NEAR(a.rho, c.rho, 1e-12) << what;
        EXPECT_LT((a.tau - c.tau).cwiseAbs().maxCoeff(), 1e-12) << what;
        for (std::size_t j = 0; j < a.alpha.size(); ++j)
          EXPECT_LT((a.alpha[j] - c.alpha[j]).cwiseAbs().maxCoeff(), 1e-12) << what << ", variable " << j;
        if (gaps) continue;
        EXPECT_NEAR(score, full, 1e-10 * std::fabs(full)) << what;
        EXPECT_NEAR(zk::block_score(data, *fast, w.te.data()), full, 1e-10 * std::fabs(full)) << what;
        if (c.delta != dynamic_cast<const param_block&>(*start).delta) ++paths_moved;
      }
    }
  }
  // The steps on the paths moved some of these blocks, so the M-steps after
  // them were compared too.
  EXPECT_GT(paths_moved, 0);
}

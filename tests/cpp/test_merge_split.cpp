// Moves between classifications: two classes merged and a third split in
// two, then EM. The start is the posterior it is defined from (merged
// columns summed, the split column shared by one uniform draw per profile),
// a trap of EM (two copies of one class beside a class that covers two) is
// left by the move, and the move draws and chooses the same on any number
// of threads.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include <tbb/task_arena.h>

#include "candidates.h"
#include "merge_split.h"
#include "options.h"
#include "datafile.h"
#include "model.h"
#include "parameters.h"
#include "rng.h"

using Eigen::MatrixXd;
using Eigen::MatrixXi;
using Eigen::VectorXi;

namespace {

// n individuals of three classes (0, 1, 2 in turn), d variables of 3
// levels; in class c a variable takes level c + 1 with probability `sharp`
// and either other level with half the rest.
struct ThreeClasses {
  MatrixXi data;
  VectorXi modalities;
  std::vector<int> cls;
};

ThreeClasses three_classes(int n, int d, double sharp, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> U(0.0, 1.0);
  ThreeClasses s;
  s.data.resize(n, d);
  s.modalities = VectorXi::Constant(d, 3);
  s.cls.resize(n);
  for (int i = 0; i < n; ++i) {
    const int c = i % 3;
    s.cls[i] = c;
    for (int j = 0; j < d; ++j) {
      const double u = U(gen);
      const int other = u < sharp + (1.0 - sharp) / 2.0 ? (c + 1) % 3 : (c + 2) % 3;
      s.data(i, j) = (u < sharp ? c : other) + 1;
    }
  }
  return s;
}

// The fit of structure m whose posterior was set to `post` (profiles x K),
// then one M-step and `iterations` EM iterations.
parameters fit_from_posterior(const datafile& data, const model& m, const MatrixXd& post, int iterations, zk::Rng& g) {
  parameters p(data, m, g);
  p.proba_post = post;
  p.Mstep(data, m);
  p.Compte_nbparam(data, m);
  p.Estimation_continue(iterations, data, m);
  return p;
}

// The posterior of a fit, each row divided by its sum.
MatrixXd posterior_of(const parameters& p) {
  MatrixXd t = p.proba_post;
  for (Eigen::Index i = 0; i < t.rows(); ++i) t.row(i) /= t.row(i).sum();
  return t;
}

// The share of individuals whose most probable class is the one the
// majority of their true class goes to, when the true classes go to
// different classes (0 otherwise).
double recovered(const datafile& data, const parameters& p, const std::vector<int>& cls) {
  const Eigen::Index K = p.proba_post.cols();
  MatrixXi tab = MatrixXi::Zero(3, K);
  std::vector<int> map(cls.size());
  for (std::size_t i = 0; i < cls.size(); ++i) {
    Eigen::Index best = 0;
    p.proba_post.row(data.localise[i]).maxCoeff(&best);
    map[i] = static_cast<int>(best);
    ++tab(cls[i], best);
  }
  std::vector<int> to(3);
  for (int c = 0; c < 3; ++c) tab.row(c).maxCoeff(&to[c]);
  if (to[0] == to[1] || to[0] == to[2] || to[1] == to[2]) return 0.0;
  int right = 0;
  for (std::size_t i = 0; i < cls.size(); ++i) right += map[i] == to[cls[i]];
  return static_cast<double>(right) / static_cast<double>(cls.size());
}

// The settings of a round that tries `count` triples.
zk::Options triples(int count) {
  zk::Options opt;
  opt.merge_splits = count;
  return opt;
}

}  // namespace

TEST(MergeSplit, StartIsTheMergedPosteriorAndTwoHalvesOfTheSplitClass) {
  const ThreeClasses sim = three_classes(600, 5, 0.7, 4);
  const datafile data(sim.data, sim.modalities);
  // Class 2 groups variables 0 and 1; classes 0 and 1 keep every variable
  // alone.
  MatrixXi omega(3, 5);
  omega << 0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 0, 0, 1, 2, 3;
  const model m(omega, 3);
  zk::Rng g0(8);
  parameters p(data, m, g0);
  p.Estimation(1, 10, data, m);
  const MatrixXd t = posterior_of(p);
  const Eigen::Index n = data.mat_datafile.rows();
  double w0 = 0.0, w1 = 0.0;
  for (Eigen::Index r = 0; r < n; ++r) {
    w0 += data.eff_datafile[r] * t(r, 0);
    w1 += data.eff_datafile[r] * t(r, 1);
  }
  const int heavier = w1 > w0 ? 1 : 0;

  zk::Rng g(17);
  zk::Rng u_source = g;
  const std::uint64_t before = g.draws();
  const zk::Candidate from{m, p};
  const zk::Candidate merged = zk::merge_split_start(data, from, 0, 1, 2, 0, g);
  const model& mo = merged.structure;
  const parameters& q = merged.fit;
  EXPECT_EQ(g.draws() - before, static_cast<std::uint64_t>(data.nbprofil));
  // The merged class takes the heavier one's structure, both halves that of
  // the split class.
  EXPECT_EQ(mo.omega.row(0), omega.row(heavier));
  EXPECT_EQ(mo.omega.row(1), omega.row(2));
  EXPECT_EQ(mo.omega.row(2), omega.row(2));
  // The criteria are those of the new structure.
  parameters counted;
  counted.Compte_nbparam(data, mo);
  EXPECT_EQ(q.nb_param, counted.nb_param);
  EXPECT_NE(q.nb_param, p.nb_param);

  // With no EM iteration the parameters are the M-step of the start: the
  // proportions and the independent variables are the weighted frequencies
  // under the merged posterior and the two halves.
  std::vector<double> u(static_cast<std::size_t>(n));
  for (Eigen::Index r = 0; r < n; ++r) u[r] = u_source.unif();
  MatrixXd start(n, 3);
  for (Eigen::Index r = 0; r < n; ++r) {
    start(r, 0) = t(r, 0) + t(r, 1);
    start(r, 1) = t(r, 2) * u[r];
    start(r, 2) = t(r, 2) * (1.0 - u[r]);
  }
  double N = 0.0;
  for (Eigen::Index r = 0; r < n; ++r) N += data.eff_datafile[r];
  for (int c = 0; c < 3; ++c) {
    double wc = 0.0;
    for (Eigen::Index r = 0; r < n; ++r) wc += data.eff_datafile[r] * start(r, c);
    EXPECT_NEAR(q.propor[c], wc / N, 1e-12) << "class " << c;
    // Variable 4 is alone in every class: its probabilities are the
    // class-weighted frequencies of its levels.
    const std::vector<Eigen::VectorXd> alpha = q.Get_alpha(c, mo.omega(c, 4));
    ASSERT_EQ(alpha.size(), 1u);
    for (int h = 1; h <= 3; ++h) {
      double s = 0.0;
      for (Eigen::Index r = 0; r < n; ++r)
        if (data.mat_datafile(r, 4) == h) s += data.eff_datafile[r] * start(r, c);
      EXPECT_NEAR(alpha[0][h - 1], s / wc, 1e-12) << "class " << c << " level " << h;
    }
  }
  // The halves differ (the draws share the split class unevenly), and the
  // block of two variables of the split class is carried into both.
  EXPECT_NE(q.Get_alpha(1, 3)[0], q.Get_alpha(2, 3)[0]);
  EXPECT_EQ(q.Get_delta(1, 0), p.Get_delta(2, 0));
  EXPECT_EQ(q.Get_delta(2, 0), p.Get_delta(2, 0));

  // Three different classes are needed.
  EXPECT_THROW(zk::merge_split_start(data, from, 0, 0, 2, 0, g), std::invalid_argument);
  EXPECT_THROW(zk::merge_split_start(data, from, 0, 1, 3, 0, g), std::invalid_argument);
}

TEST(MergeSplit, LeavesTwoCopiesOfOneClassBesideAClassOfTwo) {
  const ThreeClasses sim = three_classes(900, 6, 0.8, 5);
  const datafile data(sim.data, sim.modalities);
  MatrixXi omega(3, 6);
  for (int k = 0; k < 3; ++k)
    for (int j = 0; j < 6; ++j) omega(k, j) = j;
  const model m(omega, 3);
  // Classes 0 and 1 share the individuals of true class 0 (half of
  // each), class 2 holds true classes 1 and 2: classes 0 and 1 have the same
  // parameters, which EM keeps.
  const Eigen::Index n = data.mat_datafile.rows();
  std::vector<std::vector<double>> of(n, std::vector<double>(3, 0.0));
  for (std::size_t i = 0; i < sim.cls.size(); ++i) of[data.localise[i]][sim.cls[i]] += 1.0;
  MatrixXd trap(n, 3);
  for (Eigen::Index r = 0; r < n; ++r) {
    const double tot = of[r][0] + of[r][1] + of[r][2];
    const double a = of[r][0] / tot;
    trap(r, 0) = 0.5 * a;
    trap(r, 1) = 0.5 * a;
    trap(r, 2) = 1.0 - a;
  }
  zk::Rng g0(3);
  parameters p = fit_from_posterior(data, m, trap, 20, g0);
  EXPECT_EQ(recovered(data, p, sim.cls), 0.0);
  parameters em = p.without_probabilities();
  em.Estimation_continue(300, data, m);

  zk::Candidate c{m, p};
  zk::Rng g(12);
  long long fits = 0;
  ASSERT_TRUE(zk::merge_split(data, c, triples(3), g, zk::Callback(), &fits));
  const model& mm = c.structure;
  p = c.fit;
  EXPECT_EQ(fits, 3);
  EXPECT_EQ(g.draws(), 3u * static_cast<std::uint64_t>(data.nbprofil));
  // Far above what EM reaches from the trap, and the three classes found.
  EXPECT_GT(p.bic, em.bic + 100.0);
  EXPECT_GT(recovered(data, p, sim.cls), 0.9);
  // The fit holds the probabilities of its parameters and structure.
  parameters again = p.without_probabilities();
  again.Probapost(mm, data.mat_datafile);
  EXPECT_EQ(again.proba_post, p.proba_post);
}

TEST(MergeSplit, SameDrawsAndChoiceOnAnyNumberOfThreadsAndNothingBelowThreeClasses) {
  const ThreeClasses sim = three_classes(500, 5, 0.6, 9);
  const datafile data(sim.data, sim.modalities);
  MatrixXi omega(4, 5);
  for (int k = 0; k < 4; ++k)
    for (int j = 0; j < 5; ++j) omega(k, j) = j;
  omega(3, 1) = 0;
  const model m(omega, 4);
  zk::Rng g0(6);
  parameters p(data, m, g0);
  p.Estimation(1, 8, data, m);
  zk::Candidate ca{m, p}, cb{m, p};
  const model &ma = ca.structure, &mb = cb.structure;
  const parameters &pa = ca.fit, &pb = cb.fit;
  zk::Rng ga(31), gb(31);
  bool a = false, b = false;
  tbb::task_arena one(1), four(4);
  one.execute([&] { a = zk::merge_split(data, ca, triples(5), ga); });
  four.execute([&] { b = zk::merge_split(data, cb, triples(5), gb); });
  EXPECT_EQ(a, b);
  EXPECT_EQ(ga.draws(), 5u * static_cast<std::uint64_t>(data.nbprofil));
  EXPECT_EQ(ga.draws(), gb.draws());
  EXPECT_EQ(ma.omega, mb.omega);
  EXPECT_EQ(pa.bic, pb.bic);
  EXPECT_EQ(pa.proba_post, pb.proba_post);
  // The move made is its triple's start given the whole of the iterations
  // (the screening ones, then the rest), and that triple was among the
  // best after the screening.
  ASSERT_TRUE(a);
  const std::vector<std::array<int, 3>> five = zk::merge_split_triples(data, p, 5);
  const zk::Candidate from{m, p};
  const std::uint64_t per = static_cast<std::uint64_t>(data.nbprofil);
  std::vector<double> screened;
  int made = -1;
  for (std::size_t c = 0; c < five.size(); ++c) {
    zk::Rng s1 = zk::Rng(31).ahead(per * c), s2 = s1;
    screened.push_back(
        zk::merge_split_start(data, from, five[c][0], five[c][1], five[c][2], zk::Options::merge_split_screen, s1)
            .fit.bic);
    const zk::Candidate whole =
        zk::merge_split_start(data, from, five[c][0], five[c][1], five[c][2], zk::Options::merge_split_iterations, s2);
    if (whole.fit.bic == pa.bic && whole.structure.omega == ma.omega) made = static_cast<int>(c);
  }
  ASSERT_GE(made, 0);
  int above = 0;
  for (double b : screened) above += b > screened[static_cast<std::size_t>(made)];
  const int kept = zk::Options::merge_split_kept;
  EXPECT_LT(above, kept);
  // At most the triples there are: 6 pairs with 2 classes to split each.
  EXPECT_EQ(zk::merge_split_triples(data, p, 100).size(), 12u);
  const std::vector<std::array<int, 3>> tr = zk::merge_split_triples(data, p, 100);
  for (const auto& x : tr) {
    EXPECT_LT(x[0], x[1]);
    EXPECT_NE(x[2], x[0]);
    EXPECT_NE(x[2], x[1]);
  }

  // Two classes: no move, no draw, nothing changed.
  const model m2(MatrixXi(omega.topRows(2)), 2);
  parameters p2(data, m2, g0);
  p2.Estimation(1, 8, data, m2);
  zk::Candidate c2{m2, p2};
  const model& m2b = c2.structure;
  const parameters& p2b = c2.fit;
  zk::Rng g2(1);
  long long fits = -1;
  EXPECT_FALSE(zk::merge_split(data, c2, triples(5), g2, zk::Callback(), &fits));
  EXPECT_EQ(fits, 0);
  EXPECT_EQ(g2.draws(), 0u);
  EXPECT_EQ(m2b.omega, m2.omega);
  EXPECT_EQ(p2b.bic, p2.bic);
}

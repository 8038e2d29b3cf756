// The data set: compression of the rows into profiles numbered in order of
// first appearance, their counts, the profile of every individual, the
// numbers of modalities, and value semantics.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "datafile.h"
#include "support_rng.h"
#include "support_blocks.h"

using Eigen::MatrixXi;
using Eigen::VectorXd;
using Eigen::VectorXi;
using support::ivec;
using support::rows_of;

namespace {

// What the data set must hold, written out for a small case.
struct Expected {
  MatrixXi profiles;
  std::vector<double> counts;
  std::vector<int> localise;
};

// The obvious quadratic compression: each row is compared with every
// profile found so far, in order, and starts a new profile when none
// matches.
Expected slow_scan(const MatrixXi& X) {
  std::vector<int> first;  // data row of each profile
  Expected e;
  for (Eigen::Index i = 0; i < X.rows(); ++i) {
    int found = -1;
    for (std::size_t p = 0; p < first.size() && found < 0; ++p) {
      bool same = true;
      for (Eigen::Index j = 0; j < X.cols() && same; ++j) same = X(first[p], j) == X(i, j);
      if (same) found = static_cast<int>(p);
    }
    if (found < 0) {
      found = static_cast<int>(first.size());
      first.push_back(static_cast<int>(i));
      e.counts.push_back(0.0);
    }
    e.counts[found] += 1.0;
    e.localise.push_back(found);
  }
  e.profiles.resize(static_cast<Eigen::Index>(first.size()), X.cols());
  for (std::size_t p = 0; p < first.size(); ++p) e.profiles.row(p) = X.row(first[p]);
  return e;
}

void expect_holds(const datafile& D, const MatrixXi& X, const Expected& e, const std::string& what) {
  SCOPED_TRACE(what);
  const Eigen::Index P = e.profiles.rows();
  EXPECT_EQ(D.nbind, X.rows());
  EXPECT_EQ(D.nbvar, X.cols());
  ASSERT_EQ(D.nbprofil, P);
  ASSERT_EQ(D.mat_datafile.rows(), P);
  ASSERT_EQ(D.mat_datafile.cols(), X.cols());
  EXPECT_TRUE(support::same(D.mat_datafile, e.profiles)) << "profiles\n" << D.mat_datafile;
  ASSERT_EQ(D.eff_datafile.size(), P);
  for (Eigen::Index p = 0; p < P; ++p) EXPECT_EQ(D.eff_datafile[p], e.counts[p]) << "count of profile " << p;
  ASSERT_EQ(D.localise.size(), X.rows());
  for (Eigen::Index i = 0; i < X.rows(); ++i) EXPECT_EQ(D.localise[i], e.localise[i]) << "individual " << i;
  // The getters hand out the members themselves.
  EXPECT_EQ(&D.Get_mat_datafile(), &D.mat_datafile);
  EXPECT_EQ(&D.Get_eff_datafile(), &D.eff_datafile);
  EXPECT_EQ(&D.Get_localise(), &D.localise);
}

struct SmallCase {
  std::string name;
  MatrixXi data;
  Expected expected;
};

void PrintTo(const SmallCase& c, std::ostream* os) { *os << c.name; }

std::vector<SmallCase> small_cases() {
  std::vector<SmallCase> c;
  c.push_back({"repeat_after_swap", rows_of({{1, 2}, {2, 1}, {1, 2}}), {rows_of({{1, 2}, {2, 1}}), {2, 1}, {0, 1, 0}}});
  c.push_back({"one_individual", rows_of({{3, 1, 2}}), {rows_of({{3, 1, 2}}), {1}, {0}}});
  c.push_back({"all_equal", rows_of({{2, 1}, {2, 1}, {2, 1}, {2, 1}}), {rows_of({{2, 1}}), {4}, {0, 0, 0, 0}}});
  c.push_back({"all_distinct",
               rows_of({{1, 1}, {1, 2}, {2, 1}, {2, 2}, {3, 1}}),
               {rows_of({{1, 1}, {1, 2}, {2, 1}, {2, 2}, {3, 1}}), {1, 1, 1, 1, 1}, {0, 1, 2, 3, 4}}});
  // Numbering follows first appearance, not the order of the codes, and a
  // row differing only in its last cell is a new profile.
  c.push_back({"first_appearance",
               rows_of({{2, 2, 1}, {1, 1, 1}, {2, 2, 1}, {2, 2, 2}, {1, 1, 1}, {2, 2, 2}, {1, 2, 1}}),
               {rows_of({{2, 2, 1}, {1, 1, 1}, {2, 2, 2}, {1, 2, 1}}), {2, 2, 2, 1}, {0, 1, 0, 2, 1, 2, 3}}});
  // Codes are stored as given, whatever their value.
  c.push_back(
      {"codes_unchecked", rows_of({{0, -1}, {7, 0}, {0, -1}}), {rows_of({{0, -1}, {7, 0}}), {2, 1}, {0, 1, 0}}});
  // No variables: every individual has the single empty profile.
  c.push_back({"no_variable", MatrixXi(3, 0), {MatrixXi(1, 0), {3}, {0, 0, 0}}});
  return c;
}

class SmallDataSets : public ::testing::TestWithParam<SmallCase> {};

TEST_P(SmallDataSets, ProfilesCountsAndLocalisation) {
  const SmallCase& c = GetParam();
  const VectorXi mods = VectorXi::Constant(c.data.cols(), 9);
  const datafile D(c.data, mods);
  expect_holds(D, c.data, c.expected, "given modalities");
  EXPECT_TRUE(support::same(D.modalite, mods));
  const datafile D2(c.data);
  expect_holds(D2, c.data, c.expected, "modalities from the codes");
}

INSTANTIATE_TEST_SUITE_P(DataSet, SmallDataSets, ::testing::ValuesIn(small_cases()),
                         [](const ::testing::TestParamInfo<SmallCase>& i) { return i.param.name; });

// Larger data compared with the quadratic scan. The cases mix many
// repeats, mostly distinct rows, wide and negative codes, one column, and
// rows that are permutations of one another (which a hash that ignores
// positions would merge).
TEST(DataSet, LargeRandomDataMatchesTheQuadraticScan) {
  struct Case {
    int n, d, lo, hi;
  };
  const std::vector<Case> cases = {
      {3000, 4, 1, 3}, {2000, 6, 1, 6}, {1500, 3, -1000, 1000}, {2500, 1, 1, 50}, {4000, 10, 1, 2}, {500, 2, 1, 1},
  };
  testrng::srand(20240601u);
  for (const Case& c : cases) {
    MatrixXi X(c.n, c.d);
    for (int i = 0; i < c.n; ++i)
      for (int j = 0; j < c.d; ++j) X(i, j) = c.lo + testrng::rand() % (c.hi - c.lo + 1);
    const Expected e = slow_scan(X);
    expect_holds(datafile(X, VectorXi::Constant(c.d, c.hi)), X, e,
                 "n=" + std::to_string(c.n) + " d=" + std::to_string(c.d) + " codes " + std::to_string(c.lo) + ".." +
                     std::to_string(c.hi));
  }

  // Every permutation of (1, 2, 3, 4), four times over, in a shuffled order.
  std::vector<std::vector<int>> perms;
  std::vector<int> p = {1, 2, 3, 4};
  do perms.push_back(p);
  while (std::next_permutation(p.begin(), p.end()));
  MatrixXi X(4 * static_cast<Eigen::Index>(perms.size()), 4);
  for (Eigen::Index i = 0; i < X.rows(); ++i) {
    const std::vector<int>& r = perms[testrng::rand() % perms.size()];
    for (int j = 0; j < 4; ++j) X(i, j) = r[j];
  }
  expect_holds(datafile(X), X, slow_scan(X), "permutations");
}

TEST(DataSet, ModalitiesFromTheLargestCode) {
  // Column 0 holds codes 1 and 3 only: its count is 3, not 2.
  const MatrixXi X = rows_of({{1, 2, 1}, {3, 1, 1}, {1, 2, 1}, {3, 5, 1}});
  const datafile D(X);
  EXPECT_TRUE(support::same(D.modalite, ivec({3, 5, 1}))) << D.modalite.transpose();
}

TEST(DataSet, GivenModalitiesAreCopiedAsTheyAre) {
  const MatrixXi X = rows_of({{1, 2}, {2, 1}});
  // Neither checked against the codes nor against the number of columns.
  const VectorXi mods = ivec({4, 7, 2});
  const datafile D(X, mods);
  EXPECT_TRUE(support::same(D.modalite, mods));
}

TEST(DataSet, ModalitiesOfListedVariables) {
  const datafile D(rows_of({{1, 1, 1, 1}}), ivec({2, 3, 5, 7}));
  struct Case {
    VectorXi vars, expected;
  };
  const std::vector<Case> cases = {
      {VectorXi(0), VectorXi(0)},
      {ivec({2}), ivec({5})},
      {ivec({3, 0, 2}), ivec({7, 2, 5})},        // in the order listed
      {ivec({1, 1, 3, 1}), ivec({3, 3, 7, 3})},  // repeats repeat
  };
  for (const Case& c : cases) {
    const VectorXi r = D.Get_modalite(c.vars);
    EXPECT_TRUE(support::same(r, c.expected)) << "vars " << c.vars.transpose() << " gave " << r.transpose();
  }
}

TEST(DataSet, WeightedCounts) {
  // Profiles (1,2) x3, (2,2) x1, (2,1) x2.
  const MatrixXi X = rows_of({{1, 2}, {2, 2}, {1, 2}, {2, 1}, {1, 2}, {2, 1}});
  const datafile D(X);
  ASSERT_EQ(D.nbprofil, 3);
  const VectorXd r = D.Get_eff_datafile(support::dvec({0.5, 2.0, 0.0}));
  ASSERT_EQ(r.size(), 3);
  EXPECT_DOUBLE_EQ(r[0], 1.5);
  EXPECT_DOUBLE_EQ(r[1], 2.0);
  EXPECT_DOUBLE_EQ(r[2], 0.0);
  // The counts themselves are left alone.
  EXPECT_EQ(D.eff_datafile[0], 3.0);
  EXPECT_EQ(D.eff_datafile[1], 1.0);
  EXPECT_EQ(D.eff_datafile[2], 2.0);
}

// A pattern table (rows with counts, some rows repeated) gives the profiles
// and counts of the table expanded row by row, in the same order.
TEST(DataSet, PatternTableEqualsItsExpandedRows) {
  const MatrixXi T = rows_of({{2, 1, 3}, {1, 1, 1}, {2, 1, 3}, {1, 2, 2}, {1, 1, 1}});
  const VectorXd counts = support::dvec({4, 1, 2, 7, 3});
  const datafile D(T, ivec({2, 2, 3}), counts);
  MatrixXi X(17, 3);
  Eigen::Index r = 0;
  for (Eigen::Index i = 0; i < T.rows(); ++i)
    for (int c = 0; c < counts[i]; ++c) X.row(r++) = T.row(i);
  const datafile E(X, ivec({2, 2, 3}));
  EXPECT_EQ(D.mat_datafile, E.mat_datafile);
  EXPECT_EQ(D.eff_datafile, E.eff_datafile);
  EXPECT_EQ(D.eff_datafile, support::dvec({6, 4, 7}));
  EXPECT_EQ(D.modalite, E.modalite);
  EXPECT_EQ(D.localise, ivec({0, 1, 0, 2, 1}));
}

// Rows already distinct (with missing answers among them) taken as they
// are: the same data set as the pattern table's, without comparing rows.
TEST(DataSet, DistinctRowsTakenAsTheyAreEqualTheirPatternTable) {
  const MatrixXi T = rows_of({{2, 0, 3}, {1, 1, 1}, {1, 2, 2}, {2, 1, 0}});
  const VectorXd counts = support::dvec({4, 1.5, 7, 3});
  const datafile D(T, ivec({2, 2, 3}), counts);
  const datafile P = datafile::of_profiles(T, ivec({2, 2, 3}), counts);
  EXPECT_EQ(P.nbind, D.nbind);
  EXPECT_EQ(P.nbprofil, D.nbprofil);
  EXPECT_EQ(P.mat_datafile, D.mat_datafile);
  EXPECT_EQ(P.eff_datafile, D.eff_datafile);
  EXPECT_EQ(P.localise, D.localise);
  EXPECT_EQ(P.modalite, D.modalite);
  ASSERT_TRUE(P.has_missing());
  EXPECT_EQ(*P.incomplete, *D.incomplete);
  EXPECT_EQ(*P.incomplete, std::vector<int>({0, 3}));
}

TEST(DataSet, CopiesAreIndependent) {
  const MatrixXi X = rows_of({{1, 2}, {2, 1}, {1, 2}});
  datafile src(X, ivec({2, 2}));
  datafile copy(src);
  copy.eff_datafile[0] = 99.0;
  copy.mat_datafile(0, 0) = 5;
  copy.modalite[1] = 8;
  copy.localise[2] = 1;
  EXPECT_EQ(src.eff_datafile[0], 2.0);
  EXPECT_EQ(src.mat_datafile(0, 0), 1);
  EXPECT_EQ(src.modalite[1], 2);
  EXPECT_EQ(src.localise[2], 0);

  datafile assigned(rows_of({{3}}));
  assigned = src;
  assigned.eff_datafile[1] = 42.0;
  EXPECT_EQ(src.eff_datafile[1], 1.0);
  EXPECT_EQ(assigned.nbprofil, 2);
  EXPECT_EQ(assigned.nbind, 3);
  EXPECT_TRUE(support::same(assigned.mat_datafile, src.mat_datafile));
}

}  // namespace

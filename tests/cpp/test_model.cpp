// The block structure: the variable lists of the blocks of every class,
// built from the labels as they are given (gaps give empty blocks, labels
// are never renumbered), and value semantics.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model.h"
#include "support_blocks.h"

using Eigen::MatrixXi;
using Eigen::VectorXi;
using support::ivec;
using support::rows_of;

namespace {

using Blocks = std::vector<std::vector<int>>;  // one variable list per label

// The size assertions come before the indexing they protect. A failed ASSERT returns from this
// helper only, so the calling test carries on with its next class.
void expect_blocks(const model& M, int k, const Blocks& expected) {
  SCOPED_TRACE("class " + std::to_string(k));
  ASSERT_LT(static_cast<std::size_t>(k), M.var_block.size());
  ASSERT_EQ(M.var_block[k].size(), expected.size());
  for (std::size_t b = 0; b < expected.size(); ++b) {
    EXPECT_EQ(support::to_std(M.var_block[k][b]), expected[b]) << "label " << b;
    // Addresses are compared, not contents: the accessor must return a reference to the stored
    // list, and a copy with equal entries would fail here.
    EXPECT_EQ(&M.Get_var_block(k, static_cast<int>(b)), &M.var_block[k][b]);
  }
}

// `expected` is indexed by class, then label, and its inner size must be the largest label of that
// class plus one, with an empty list for each unused label. Labels (2, 0, 2) give {1}, {}, {0, 2}.
struct LabelCase {
  std::string name;
  MatrixXi omega;
  std::vector<Blocks> expected;  // per class
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LabelCase.
void PrintTo(const LabelCase& c, std::ostream* os) { *os << c.name; }

// Each name becomes the suffix of a test name, so it must be unique and hold only letters, digits
// and underscores.
std::vector<LabelCase> label_cases() {
  return {
      {"two_then_one", rows_of({{0, 0, 1}}), {{{0, 1}, {2}}}},
      {"gap_gives_empty_block", rows_of({{2, 0, 2}}), {{{1}, {}, {0, 2}}}},
      {"only_high_label", rows_of({{3, 3, 3}}), {{{}, {}, {}, {0, 1, 2}}}},
      {"classes_differ", rows_of({{0, 1, 2}, {0, 0, 0}}), {{{0}, {1}, {2}}, {{0, 1, 2}}}},
      {"labels_not_in_column_order", rows_of({{1, 0, 1, 0, 2}}), {{{1, 3}, {0, 2}, {4}}}},
      {"one_variable", rows_of({{0}, {1}}), {{{0}}, {{}, {0}}}},
  };
}

class LabelStructures : public ::testing::TestWithParam<LabelCase> {};

TEST_P(LabelStructures, VariableListsPerClassAndLabel) {
  const LabelCase& c = GetParam();
  const int K = static_cast<int>(c.omega.rows());
  const model M(c.omega, K);
  EXPECT_TRUE(support::same(M.omega, c.omega));
  EXPECT_EQ(&M.Get_model(), &M.omega);
  EXPECT_EQ(M.Get_nbcl(), K);
  ASSERT_EQ(M.var_block.size(), static_cast<std::size_t>(K));
  for (int k = 0; k < K; ++k) {
    expect_blocks(M, k, c.expected[k]);
    // Labels (3, 3, 3) give four lists, so the largest label is 3, although only one block holds
    // variables.
    EXPECT_EQ(model::largest_label(c.omega, k), static_cast<int>(c.expected[k].size()) - 1) << "class " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(BlockStructure, LabelStructures, ::testing::ValuesIn(label_cases()),
                         [](const ::testing::TestParamInfo<LabelCase>& i) { return i.param.name; });

// A label vector with a class count stands for a matrix with that vector repeated in every row.
TEST(BlockStructure, OneLabelVectorForEveryClass) {
  const model M(ivec({1, 0}), 2);
  EXPECT_TRUE(support::same(M.omega, rows_of({{1, 0}, {1, 0}}))) << M.omega;
  EXPECT_EQ(M.Get_nbcl(), 2);
  ASSERT_EQ(M.var_block.size(), 2u);
  for (int k = 0; k < 2; ++k) expect_blocks(M, k, {{1}, {0}});

  const model M3(ivec({0, 2, 0, 2}), 3);
  EXPECT_EQ(M3.omega.rows(), 3);
  for (int k = 0; k < 3; ++k) expect_blocks(M3, k, {{0, 2}, {}, {1, 3}});
}

// For random labels, every variable is listed once, in the block of its
// label, and each list increases.
TEST(BlockStructure, EveryVariableInExactlyOneBlock) {
  testrng::srand(515u);
  for (int rep = 0; rep < 50; ++rep) {
    // K lies in 1..4 and d in 1..9. Labels are then drawn from 0..d+1, so they can exceed the last
    // variable index and leave gaps.
    const int K = 1 + testrng::rand() % 4, d = 1 + testrng::rand() % 9;
    MatrixXi omega(K, d);
    for (int k = 0; k < K; ++k)
      for (int j = 0; j < d; ++j) omega(k, j) = testrng::rand() % (d + 2);
    const model M(omega, K);
    ASSERT_EQ(M.var_block.size(), static_cast<std::size_t>(K));
    for (int k = 0; k < K; ++k) {
      ASSERT_EQ(static_cast<int>(M.var_block[k].size()), omega.row(k).maxCoeff() + 1);
      std::vector<int> seen(d, 0);
      for (std::size_t b = 0; b < M.var_block[k].size(); ++b) {
        const VectorXi& v = M.var_block[k][b];
        for (Eigen::Index i = 0; i < v.size(); ++i) {
          ASSERT_GE(v[i], 0);
          ASSERT_LT(v[i], d);
          // Together with the final count of one per variable, this rules out lost, repeated and
          // misplaced variables.
          EXPECT_EQ(omega(k, v[i]), static_cast<int>(b));
          if (i > 0) {
            EXPECT_LT(v[i - 1], v[i]);
          }
          ++seen[v[i]];
        }
      }
      for (int j = 0; j < d; ++j) EXPECT_EQ(seen[j], 1) << "class " << k << " variable " << j;
    }
  }
}

TEST(BlockStructure, CopiesAreIndependent) {
  model src(rows_of({{0, 0, 1}, {1, 1, 1}}), 2);
  src.nb_param = 17;
  model copy(src);
  EXPECT_EQ(copy.Get_nb_param(), 17);
  // The writes reach three depths: a matrix entry, an element inside a list, and a class's whole
  // set of lists. Storage shared at any of them would show in src.
  copy.omega(0, 0) = 5;
  copy.var_block[0][0][1] = 2;
  copy.var_block[1].clear();
  EXPECT_EQ(src.omega(0, 0), 0);
  expect_blocks(src, 0, {{0, 1}, {2}});
  expect_blocks(src, 1, {{}, {0, 1, 2}});

  // The target starts with one class and one variable, so the assignment has to change its
  // dimensions as well as its values.
  model assigned(ivec({0}), 1);
  assigned = src;
  EXPECT_EQ(assigned.Get_nbcl(), 2);
  assigned.var_block[0][1][0] = 0;
  expect_blocks(src, 0, {{0, 1}, {2}});
  expect_blocks(assigned, 1, {{}, {0, 1, 2}});
}

}  // namespace

// Small helpers shared by the unit tests of the data set, the block
// structure and the block parameters: matrices written out row by row,
// reproducible random data, and slow obvious versions of quantities the
// core computes quickly (profiles on the paths, number of onto maps, draw
// counts of a block construction).
#ifndef ZELKORA_TESTS_SUPPORT_BLOCKS_H
#define ZELKORA_TESTS_SUPPORT_BLOCKS_H

#include <Eigen/Dense>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "support_rng.h"

namespace support {

// An integer matrix written row by row: rows_of({{1, 2}, {2, 1}}).
inline Eigen::MatrixXi rows_of(std::initializer_list<std::initializer_list<int>> rows) {
  const Eigen::Index n = static_cast<Eigen::Index>(rows.size());
  const Eigen::Index d = n > 0 ? static_cast<Eigen::Index>(rows.begin()->size()) : 0;
  Eigen::MatrixXi X(n, d);
  Eigen::Index i = 0;
  for (const auto& r : rows) {
    Eigen::Index j = 0;
    for (int v : r) X(i, j++) = v;
    ++i;
  }
  return X;
}

inline Eigen::VectorXi ivec(std::initializer_list<int> v) {
  Eigen::VectorXi r(static_cast<Eigen::Index>(v.size()));
  Eigen::Index i = 0;
  for (int x : v) r[i++] = x;
  return r;
}

inline Eigen::VectorXd dvec(std::initializer_list<double> v) {
  Eigen::VectorXd r(static_cast<Eigen::Index>(v.size()));
  Eigen::Index i = 0;
  for (double x : v) r[i++] = x;
  return r;
}

// n rows of codes, column j in 1 .. m[j]. The first m[j] rows of column j
// run through every code once, so every modality occurs; later rows follow
// the first column's path with probability about one half (so the data has
// some dependency for the scoring to find) and are random otherwise.
// Seeds the generator with `seed` and consumes its draws.
inline Eigen::MatrixXi random_codes(int n, const Eigen::VectorXi& m, unsigned seed) {
  testrng::srand(seed);
  Eigen::MatrixXi X(n, m.size());
  for (int i = 0; i < n; ++i) {
    for (Eigen::Index j = 0; j < m.size(); ++j) {
      if (i < m[j]) {
        X(i, j) = i + 1;
      } else if (j > 0 && testrng::rand() % 2 == 0) {
        X(i, j) = (X(i, 0) - 1) % m[j] + 1;
      } else {
        X(i, j) = testrng::rand() % m[j] + 1;
      }
    }
  }
  return X;
}

// Profiles i (rows of mat) whose codes on vars[1..] are the ones that
// column x(i, vars[0]) - 1 of G names; every profile for one variable.
inline std::vector<int> on_paths(const Eigen::VectorXi& vars, const Eigen::MatrixXi& mat, const Eigen::MatrixXi& G) {
  std::vector<int> r;
  for (Eigen::Index i = 0; i < mat.rows(); ++i) {
    bool on = true;
    for (Eigen::Index j = 1; j < vars.size(); ++j) {
      const int h = mat(i, vars[0]) - 1;
      if (mat(i, vars[j]) - 1 != G(j, h)) on = false;
    }
    if (on) r.push_back(static_cast<int>(i));
  }
  return r;
}

// Equal shapes and equal entries (comparing Eigen objects of different
// shapes is not defined, so the shapes are checked first).
template <class A, class B>
bool same(const A& a, const B& b) {
  return a.rows() == b.rows() && a.cols() == b.cols() && a == b;
}

inline std::vector<int> to_std(const Eigen::VectorXi& v) { return std::vector<int>(v.data(), v.data() + v.size()); }

// Maps of a elements onto n elements, by inclusion and exclusion:
// sum_i (-1)^i C(n, i) (n - i)^a.
inline long long onto_count(int a, int n) {
  if (n == 0) return a == 0 ? 1 : 0;
  long long total = 0, binom = 1;
  for (int i = 0; i <= n; ++i) {
    long long p = 1;
    for (int r = 0; r < a; ++r) p *= (n - i);
    total += (i % 2 == 0 ? 1 : -1) * binom * p;
    binom = binom * (n - i) / (i + 1);
  }
  return total;
}

// Draws of the random start of a block: one probability vector per
// variable, one over the first variable, one draw for the weight; a
// one-variable block draws its single vector only.
inline long long start_draws(const Eigen::VectorXi& m) {
  if (m.size() == 1) return m[0];
  long long s = 0;
  for (Eigen::Index j = 0; j < m.size(); ++j) s += m[j];
  return s + m[0] + 1;
}

// Draws of the generation of the correspondence, pair by pair: a random map
// (earlier variable above 4 modalities, or fewer modalities than the later
// one) draws once per surplus modality; a scored pair draws, per onto map,
// 2 m_j + m_{j+1} + 1 for its random start, then once to choose.
inline long long generation_draws(const Eigen::VectorXi& m) {
  long long s = 0;
  for (Eigen::Index j = 0; j + 1 < m.size(); ++j) {
    const int a = m[j], b = m[j + 1];
    if (a > 4 || a < b) {
      s += a > b ? a - b : 0;
    } else {
      s += onto_count(a, b) * (2 * a + b + 1) + 1;
    }
  }
  return s;
}

inline std::int64_t draws_since(std::uint64_t before) {
  return static_cast<std::int64_t>(testrng::draw_count() - before);
}

}  // namespace support

#endif

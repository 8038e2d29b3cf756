// How strongly the variables of a class go together: the weighted
// Cramer's V of every pair, which tells the moves of the search which
// blocks a variable should try.
#ifndef ZELKORA_ASSOCIATION_H
#define ZELKORA_ASSOCIATION_H

#include <Eigen/Dense>

#include "datafile.h"
#include "parameters.h"

namespace zk {

// Cramer's V of every pair of variables in the profiles weighted by their
// counts times the posterior probability of class k (p must hold its
// probability matrices), each pair on the profiles that answer both: a
// d x d matrix with zeros on the diagonal.
Eigen::MatrixXd class_association(const datafile& data, const parameters& p, int k);

// The largest two-way table (cells) of a pair of columns in cramer_v().
constexpr double max_table_cells = 1e8;

// Weighted Cramer's V of every pair of columns of the n x d codes x
// (column after column; codes 1 ... m_j, 0: a missing answer), with the
// weights w of its rows: a d x d matrix with zeros on the diagonal. Each
// pair is taken on the rows that answer both (all rows when no answer is
// missing), over the levels that some row shows, whatever its weight. The
// arithmetic is that of the R expression the informed start was first
// written with, step for step: cell sums added in the order of the rows,
// in doubles (as rowsum() adds them); sums of weights, the margins of a
// table (rowSums(), colSums()) and the sum of the chi-square terms in long
// double (as R's sum() and those margins add), each rounded to a double
// once. A pair whose table would exceed max_table_cells throws
// std::length_error.
Eigen::MatrixXd cramer_v(const int* x, int n, int d, const double* w);

}  // namespace zk

#endif

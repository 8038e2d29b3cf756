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

// Weighted Cramer's V of every pair of columns of the n x d codes x
// (column after column; codes 1 ... modalities[j], 0: a missing answer),
// with the weights w of its rows: a d x d matrix with zeros on the
// diagonal. Each pair is taken on the rows that answer both, its table
// over all the levels of the two columns; V = sqrt(chi2 / (W q)), W the
// weight of the table and q the smaller of levels[a] and levels[b], minus
// 1 (a pair with q < 1 or no weight has V = 0). The sums are plain doubles
// added in the order of the rows and of the cells. The climb and the moves
// of several variables (class_association(): q from all the levels) and
// the informed start (q from the levels its rows show) read this one.
Eigen::MatrixXd weighted_association(const int* x, int n, int d, const double* w, const Eigen::VectorXi& modalities,
                                     const Eigen::VectorXi& levels);

}  // namespace zk

#endif

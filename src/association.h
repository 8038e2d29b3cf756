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

}  // namespace zk

#endif

#include "model.h"

model::model(const Eigen::MatrixXi& om, int K) : omega(om), nbcl(K) { build_var_block(); }

model::model(const Eigen::VectorXi& labels, int K) : nbcl(K) {
  omega.resize(K > 0 ? K : 0, labels.size());
  for (Eigen::Index k = 0; k < omega.rows(); ++k) omega.row(k) = labels.transpose();
  build_var_block();
}

int model::largest_label(const Eigen::MatrixXi& omega, Eigen::Index k) {
  int B = -1;
  for (Eigen::Index j = 0; j < omega.cols(); ++j)
    if (omega(k, j) > B) B = omega(k, j);
  return B;
}

// var_block[k] has one entry per label 0 ... (largest label of row k); the
// entry of a label that no variable carries is empty. A variable with a
// negative label belongs to no block.
void model::build_var_block() {
  const Eigen::Index K = nbcl < omega.rows() ? nbcl : omega.rows();
  const Eigen::Index d = omega.cols();
  var_block.assign(K > 0 ? K : 0, std::vector<Eigen::VectorXi>());
  std::vector<int> fill;
  for (Eigen::Index k = 0; k < K; ++k) {
    const int B = largest_label(omega, k);
    std::vector<int> size(B + 1, 0);
    for (Eigen::Index j = 0; j < d; ++j)
      if (omega(k, j) >= 0) ++size[omega(k, j)];
    var_block[k].resize(B + 1);
    for (int b = 0; b <= B; ++b) var_block[k][b].resize(size[b]);
    fill.assign(B + 1, 0);
    for (Eigen::Index j = 0; j < d; ++j) {
      const int b = omega(k, j);
      if (b >= 0) var_block[k][b][fill[b]++] = static_cast<int>(j);
    }
  }
}

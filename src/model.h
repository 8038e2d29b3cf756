// One block structure of the mixture: a block label per class and variable.
#ifndef ZELKORA_MODEL_H
#define ZELKORA_MODEL_H

#include <Eigen/Dense>
#include <vector>

class model {
 public:
  Eigen::MatrixXi omega;                                // K x d block labels
  std::vector<std::vector<Eigen::VectorXi>> var_block;  // [class][label] -> variables
  int nbcl = 0;
  int nb_param = 0;  // carried along with the structure, never computed here

  model() = default;
  model(const Eigen::MatrixXi& omega, int nbcl);
  model(const Eigen::VectorXi& labels, int nbcl);
  model(const model& other) = default;
  model(model&& other) = default;
  model& operator=(const model& other) = default;
  model& operator=(model&& other) = default;
  virtual ~model() = default;

  const Eigen::MatrixXi& Get_model() const { return omega; }
  const Eigen::VectorXi& Get_var_block(int k, int b) const { return var_block[k][b]; }
  int Get_nbcl() const { return nbcl; }
  int Get_nb_param() const { return nb_param; }

  // The largest label in row k of omega (-1 for no column): the blocks of
  // class k have the labels 0 ... largest_label(omega, k).
  static int largest_label(const Eigen::MatrixXi& omega, Eigen::Index k);

 private:
  void build_var_block();
};

#endif

// The categorical data of one call, compressed into its distinct rows.
#ifndef ZELKORA_DATAFILE_H
#define ZELKORA_DATAFILE_H

#include <Eigen/Dense>
#include <memory>
#include <vector>

#include "membership.h"

class datafile {
 public:
  int nbind;                     // individuals (rows of the data)
  int nbvar;                     // variables (columns)
  int nbprofil;                  // distinct rows found
  Eigen::MatrixXi mat_datafile;  // distinct rows, in order of first appearance
  Eigen::VectorXd eff_datafile;  // how many individuals share each distinct row
  Eigen::VectorXi modalite;      // number of modalities of each variable
  Eigen::VectorXi localise;      // distinct row of each individual
  // Code 0 marks a missing answer. The profiles holding one, in increasing
  // order, shared by the copies of the data set and by the blocks fitted on
  // it; null when every answer is observed.
  std::shared_ptr<const std::vector<int>> incomplete;
  // The covariates of class membership: one design row per profile, its
  // first column 1 (null: none, the priors are the proportions).
  zk::Design design;

  datafile(const Eigen::MatrixXi& data, const Eigen::VectorXi& modalities);
  explicit datafile(const Eigen::MatrixXi& data);
  // Rows given with their counts of individuals (positive numbers): a
  // pattern table. Equal rows are merged and their counts added, so the
  // profiles and counts are those of the table expanded row by row; nbind
  // is the number of rows given.
  datafile(const Eigen::MatrixXi& data, const Eigen::VectorXi& modalities, const Eigen::VectorXd& counts);
  // Rows already distinct, with their counts: each row is a profile, in the
  // order given, and the rows are not compared again (rows that are equal
  // after all stay profiles of their own, which describes the same data).
  static datafile of_profiles(const Eigen::MatrixXi& profiles, const Eigen::VectorXi& modalities,
                              const Eigen::VectorXd& counts);
  datafile(const datafile& other) = default;
  datafile& operator=(const datafile& other) = default;
  virtual ~datafile() = default;

  const Eigen::MatrixXi& Get_mat_datafile() const { return mat_datafile; }
  const Eigen::VectorXd& Get_eff_datafile() const { return eff_datafile; }
  const Eigen::VectorXi& Get_localise() const { return localise; }

  bool has_missing() const { return incomplete != nullptr; }

  // Numbers of modalities of the listed variables, in the order listed.
  Eigen::VectorXi Get_modalite(const Eigen::VectorXi& vars) const;
  // Profile counts weighted entry by entry: r[p] = eff_datafile[p] * w[p].
  Eigen::VectorXd Get_eff_datafile(const Eigen::VectorXd& w) const;

 private:
  datafile() = default;
  void extract_profiles(const Eigen::MatrixXi& data);
  void find_incomplete();
};

#endif

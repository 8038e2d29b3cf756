/*
 * Turns a table of integer codes into distinct rows, a weight for each and a map from input row to
 * profile number. The constructors that take raw rows go through extract_profiles, which hashes
 * and deduplicates them, then calls find_incomplete to list the profiles holding a 0; of_profiles
 * skips the deduplication and fills the same fields itself. Profile numbers index mat_datafile,
 * eff_datafile and incomplete alike, so these must be rebuilt together.
 */
#include "datafile.h"

#include <cstdint>
#include <vector>

namespace {

// The shifts fold high bits into low ones, which matters because the table picks its slot from the
// low bits alone.
std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ULL;
  h ^= h >> 33;
  return h;
}

bool same_row(const Eigen::MatrixXi& x, Eigen::Index a, Eigen::Index b) {
  for (Eigen::Index j = 0; j < x.cols(); ++j)
    if (x(a, j) != x(b, j)) return false;
  return true;
}

}  // namespace

datafile::datafile(const Eigen::MatrixXi& data, const Eigen::VectorXi& modalities) {
  extract_profiles(data);
  modalite = modalities;
}

datafile::datafile(const Eigen::MatrixXi& data, const Eigen::VectorXi& modalities, const Eigen::VectorXd& counts) {
  extract_profiles(data);
  modalite = modalities;
  // Drops the occurrence counts from extract_profiles but keeps their size, one entry per profile.
  // Rows A, B, A with counts 2, 5, 3 have localise 0, 1, 0, so the totals become 5 for A and 5 for
  // B.
  eff_datafile.setZero();
  for (Eigen::Index i = 0; i < data.rows(); ++i) eff_datafile[localise[i]] += counts[i];
}

datafile datafile::of_profiles(const Eigen::MatrixXi& profiles, const Eigen::VectorXi& modalities,
                               const Eigen::VectorXd& counts) {
  datafile df;
  df.nbind = static_cast<int>(profiles.rows());
  df.nbvar = static_cast<int>(profiles.cols());
  df.nbprofil = df.nbind;
  df.mat_datafile = profiles;
  df.eff_datafile = counts;
  df.modalite = modalities;
  df.localise.resize(df.nbind);
  for (int i = 0; i < df.nbind; ++i) df.localise[i] = i;
  // Reads nbprofil and mat_datafile, so both must be set by now.
  df.find_incomplete();
  return df;
}

datafile::datafile(const Eigen::MatrixXi& data) {
  extract_profiles(data);
  modalite.resize(nbvar);
  for (int j = 0; j < nbvar; ++j) {
    // The largest code seen stands as the number of modalities: codes 2, 0, 3 give 3. A top
    // category that nobody chose is not counted, and a column of zeros gives 0.
    int m = nbprofil > 0 ? mat_datafile(0, j) : 0;
    for (int p = 1; p < nbprofil; ++p)
      if (mat_datafile(p, j) > m) m = mat_datafile(p, j);
    modalite[j] = m;
  }
}

// Rows are numbered in order of first appearance. A hash table keyed by the
// row's content finds the profile of each row in expected constant time, so
// the whole pass costs O(n d) however many rows are distinct.
void datafile::extract_profiles(const Eigen::MatrixXi& data) {
  const Eigen::Index n = data.rows(), d = data.cols();
  nbind = static_cast<int>(n);
  nbvar = static_cast<int>(d);
  localise.resize(n);
  if (n == 0) {
    nbprofil = 0;
    mat_datafile.resize(0, d);
    eff_datafile.resize(0);
    incomplete.reset();
    return;
  }

  // Row hashes, accumulated column by column (contiguous reads).
  std::vector<std::uint64_t> hash(n, 0x9E3779B97F4A7C15ULL);
  for (Eigen::Index j = 0; j < d; ++j) {
    const int* col = data.col(j).data();
    for (Eigen::Index i = 0; i < n; ++i)
      hash[i] = mix(hash[i] ^
                    (static_cast<std::uint64_t>(static_cast<std::uint32_t>(col[i])) + 0x632BE59BD9B4E019ULL * (j + 1)));
  }

  // A power of two lets the mask replace a modulo. With at least 2n slots the table stays at most
  // half full, so probing always meets an empty slot: n = 10 gives 32 slots.
  std::size_t cap = 16;
  while (cap < 2 * static_cast<std::size_t>(n)) cap <<= 1;
  const std::size_t mask = cap - 1;
  std::vector<int> slot(cap, -1);   // profile number held by each slot
  std::vector<Eigen::Index> first;  // first row of each profile
  std::vector<double> count;

  for (Eigen::Index i = 0; i < n; ++i) {
    std::size_t s = static_cast<std::size_t>(hash[i]) & mask;
    int found = -1;
    while (slot[s] >= 0) {
      const Eigen::Index r = first[slot[s]];
      // Equal hashes don't prove equal rows, so the contents decide; comparing hashes first spares
      // most of the row scans.
      if (hash[r] == hash[i] && same_row(data, r, i)) {
        found = slot[s];
        break;
      }
      s = (s + 1) & mask;
    }
    if (found < 0) {
      found = static_cast<int>(first.size());
      slot[s] = found;
      first.push_back(i);
      count.push_back(0.0);
    }
    count[found] += 1.0;
    localise[i] = found;
  }

  nbprofil = static_cast<int>(first.size());
  mat_datafile.resize(nbprofil, d);
  for (Eigen::Index j = 0; j < d; ++j)
    for (int p = 0; p < nbprofil; ++p) mat_datafile(p, j) = data(first[p], j);
  eff_datafile.resize(nbprofil);
  for (int p = 0; p < nbprofil; ++p) eff_datafile[p] = count[p];
  find_incomplete();
}

void datafile::find_incomplete() {
  incomplete.reset();
  std::vector<char> has(static_cast<std::size_t>(nbprofil), 0);
  bool any = false;
  for (Eigen::Index j = 0; j < mat_datafile.cols(); ++j) {
    const int* col = mat_datafile.col(j).data();
    for (int p = 0; p < nbprofil; ++p)
      if (col[p] == 0) has[p] = 1, any = true;
  }
  if (!any) return;
  // A fresh list is built rather than the old one edited, since copies of the object may still
  // share that one.
  auto list = std::make_shared<std::vector<int>>();
  for (int p = 0; p < nbprofil; ++p)
    if (has[p]) list->push_back(p);
  incomplete = list;
}

Eigen::VectorXi datafile::Get_modalite(const Eigen::VectorXi& vars) const {
  Eigen::VectorXi r(vars.size());
  for (Eigen::Index i = 0; i < vars.size(); ++i) r[i] = modalite[vars[i]];
  return r;
}

Eigen::VectorXd datafile::Get_eff_datafile(const Eigen::VectorXd& w) const {
  Eigen::VectorXd r(eff_datafile.size());
  for (Eigen::Index p = 0; p < eff_datafile.size(); ++p) r[p] = eff_datafile[p] * w[p];
  return r;
}

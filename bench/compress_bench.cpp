// Timing of the compression of an n x d matrix of modality codes into its
// distinct rows (datafile), against a plain scan over the rows found so far.
//
// Output: CSV on stdout, one line per measured configuration:
//   method,scenario,n,d,distinct,reps,median_s,min_s,max_s
// where scenario is "pool" (rows drawn from a pool of n/10 distinct rows)
// or "distinct" (every row distinct). Before timing, both methods are run
// on the same small matrices and their results compared; any disagreement
// ends the program with status 1.
//
// Usage: compress_bench [max_n] [naive_max_n]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "datafile.h"

namespace {

const int kCols = 20;
const int kModalities = 4;  // 4^20 ~ 1.1e12 possible rows

// A small deterministic generator of the benchmark's own (64-bit splitmix).
struct Gen {
  std::uint64_t s;
  explicit Gen(std::uint64_t seed) : s(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  int below(int q) { return static_cast<int>(next() % static_cast<std::uint64_t>(q)); }
};

// n rows; each is row r of a pool of `pool` random rows, r drawn uniformly.
// pool == n with a permutation-free draw would repeat rows, so "distinct"
// gives every row its own index written in base kModalities into the first
// columns, the remaining columns random: all rows differ by construction.
Eigen::MatrixXi make_data(int n, int pool, bool all_distinct, std::uint64_t seed) {
  Gen g(seed);
  Eigen::MatrixXi x(n, kCols);
  if (all_distinct) {
    std::vector<int> order(n);
    for (int i = 0; i < n; ++i) order[i] = i;
    for (int i = n - 1; i > 0; --i) std::swap(order[i], order[g.below(i + 1)]);
    for (int i = 0; i < n; ++i) {
      int v = order[i];
      for (int j = 0; j < kCols; ++j) {
        if (j < 11) {  // 4^11 > 4e6 rows
          x(i, j) = 1 + v % kModalities;
          v /= kModalities;
        } else {
          x(i, j) = 1 + g.below(kModalities);
        }
      }
    }
    return x;
  }
  Eigen::MatrixXi p(pool, kCols);
  for (int j = 0; j < kCols; ++j)
    for (int r = 0; r < pool; ++r) p(r, j) = 1 + g.below(kModalities);
  std::vector<int> pick(n);
  for (int i = 0; i < n; ++i) pick[i] = g.below(pool);
  for (int j = 0; j < kCols; ++j)
    for (int i = 0; i < n; ++i) x(i, j) = p(pick[i], j);
  return x;
}

// The obvious method: compare each row with every distinct row found so far.
struct Naive {
  Eigen::MatrixXi mat;
  std::vector<double> eff;
  std::vector<int> localise;
  int nbprofil = 0;
};

Naive naive_compress(const Eigen::MatrixXi& x) {
  const int n = static_cast<int>(x.rows()), d = static_cast<int>(x.cols());
  std::vector<int> first;
  Naive r;
  r.localise.resize(n);
  for (int i = 0; i < n; ++i) {
    int found = -1;
    for (std::size_t p = 0; p < first.size() && found < 0; ++p) {
      const int a = first[p];
      bool same = true;
      for (int j = 0; j < d && same; ++j) same = x(a, j) == x(i, j);
      if (same) found = static_cast<int>(p);
    }
    if (found < 0) {
      found = static_cast<int>(first.size());
      first.push_back(i);
      r.eff.push_back(0.0);
    }
    r.eff[found] += 1.0;
    r.localise[i] = found;
  }
  r.nbprofil = static_cast<int>(first.size());
  r.mat.resize(r.nbprofil, d);
  for (int p = 0; p < r.nbprofil; ++p) r.mat.row(p) = x.row(first[p]);
  return r;
}

bool agree(const datafile& f, const Naive& g) {
  if (f.nbprofil != g.nbprofil) return false;
  if (f.mat_datafile != g.mat) return false;
  for (int p = 0; p < g.nbprofil; ++p)
    if (f.eff_datafile[p] != g.eff[p]) return false;
  for (std::size_t i = 0; i < g.localise.size(); ++i)
    if (f.localise[static_cast<Eigen::Index>(i)] != g.localise[i]) return false;
  return true;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

volatile long long sink = 0;

void report(const char* method, const char* scenario, int n, int distinct, std::vector<double>& t) {
  std::sort(t.begin(), t.end());
  const double med = t.size() % 2 ? t[t.size() / 2] : 0.5 * (t[t.size() / 2 - 1] + t[t.size() / 2]);
  std::printf("%s,%s,%d,%d,%d,%zu,%.6g,%.6g,%.6g\n", method, scenario, n, kCols, distinct, t.size(), med, t.front(),
              t.back());
  std::fflush(stdout);
}

// Repetitions: enough for a stable median, fewer for the slow cases.
int reps_for(double one_run) {
  if (one_run < 0.01) return 21;
  if (one_run < 0.1) return 11;
  if (one_run < 1.0) return 7;
  return 3;
}

template <typename F>
std::vector<double> time_it(F f) {
  auto t0 = std::chrono::steady_clock::now();
  f();  // warm-up, also sizes the repetitions
  const int reps = reps_for(seconds_since(t0));
  std::vector<double> t;
  for (int r = 0; r < reps; ++r) {
    t0 = std::chrono::steady_clock::now();
    f();
    t.push_back(seconds_since(t0));
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int max_n = argc > 1 ? std::atoi(argv[1]) : 1000000;
  const int naive_max = argc > 2 ? std::atoi(argv[2]) : 20000;
  const Eigen::VectorXi mods = Eigen::VectorXi::Constant(kCols, kModalities);

  // Same results as the plain scan, on both kinds of data.
  for (int n : {1, 2, 50, 999, 3000})
    for (int distinct = 0; distinct < 2; ++distinct) {
      const Eigen::MatrixXi x = make_data(n, std::max(1, n / 10), distinct == 1, 7u + n);
      if (!agree(datafile(x, mods), naive_compress(x))) {
        std::fprintf(stderr, "compress_bench: hashing and plain scan disagree at n = %d\n", n);
        return 1;
      }
    }

  std::printf("method,scenario,n,d,distinct,reps,median_s,min_s,max_s\n");
  std::vector<int> sizes;
  for (int n : {10000, 31623, 100000, 316228, 1000000})
    if (n <= max_n) sizes.push_back(n);
  for (int distinct = 0; distinct < 2; ++distinct) {
    const char* scen = distinct ? "distinct" : "pool";
    for (int n : sizes) {
      const Eigen::MatrixXi x = make_data(n, n / 10, distinct == 1, 1000u + n);
      int nb = 0;
      std::vector<double> t = time_it([&] {
        datafile f(x, mods);
        nb = f.nbprofil;
        sink += f.localise[n - 1];
      });
      report("hash", scen, n, nb, t);
    }
    for (int n : {1000, 2000, 5000, 10000, 20000}) {
      if (n > naive_max) continue;
      const Eigen::MatrixXi x = make_data(n, n / 10, distinct == 1, 1000u + n);
      int nb = 0;
      std::vector<double> t = time_it([&] {
        Naive g = naive_compress(x);
        nb = g.nbprofil;
        sink += g.localise[n - 1];
      });
      report("naive", scen, n, nb, t);
      if (std::find(sizes.begin(), sizes.end(), n) != sizes.end()) continue;
      std::vector<double> th = time_it([&] {
        datafile f(x, mods);
        sink += f.localise[n - 1];
      });
      report("hash", scen, n, nb, th);
    }
  }
  return 0;
}

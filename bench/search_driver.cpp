// One full search of the core outside R, for profiling (callgrind) and for
// timing without the R boundary. It does what the seeded entry point does:
// seed the generator, compress the data, replicate the initial labels into
// a K-row matrix, run the search and its further runs with the same fixed
// settings, and keep the run of strictly greater best BIC.
//
// Usage: search_driver DATA.csv K NB_ITER_STOP SEED [NB_RESTART [THREADS [START]]]
//   DATA.csv: a header line, then one row per individual of comma-separated
//   modality codes 1 ... m_j; or DATA.bin: two 32-bit integers n and d, then
//   the n x d codes as 32-bit integers, column by column. The number of
//   modalities of a column is its largest code. Every variable starts alone
//   in its block (START = alone, the default), or the first two share one
//   (START = pair: the labels are 0, 0, 1, ..., d - 2, so the search makes
//   neighbourhood steps over nearly d labels from the start, the case with
//   the largest probability matrices). THREADS (default: every core) is
//   the size of the TBB task arena the search runs in. ZK_MAX_ITER=m in the
//   environment stops the search after m iterations (for measurements of
//   its peak memory, reached within the first iterations).
// Prints: n, distinct profiles, best BIC, its log-likelihood, the number of
// search iterations (all runs) and the seconds of the search (compression
// included, reading the file excluded).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <tbb/task_arena.h>

#include "MCMCAlgo.h"
#include "datafile.h"
#include "rng.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s DATA.csv K NB_ITER_STOP SEED [NB_RESTART]\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  const bool binary = path.size() > 4 && path.compare(path.size() - 4, 4, ".bin") == 0;
  std::ifstream in(path, binary ? std::ios::binary : std::ios::in);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 2;
  }
  const int K = std::atoi(argv[2]);
  const int nb_iter_stop = std::atoi(argv[3]);
  const unsigned seed = static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10));
  const int nb_restart = argc > 5 ? std::atoi(argv[5]) : 0;
  const int threads = argc > 6 ? std::atoi(argv[6]) : tbb::this_task_arena::max_concurrency();
  const bool pair = argc > 7 && std::string(argv[7]) == "pair";

  Eigen::MatrixXi x;
  if (binary) {
    std::int32_t dims[2] = {0, 0};
    in.read(reinterpret_cast<char*>(dims), sizeof dims);
    x.resize(dims[0], dims[1]);
    in.read(reinterpret_cast<char*>(x.data()), static_cast<std::streamsize>(sizeof(int) * x.size()));
    if (!in) {
      std::fprintf(stderr, "%s: short file\n", argv[1]);
      return 2;
    }
  } else {
    std::string line;
    std::getline(in, line);  // header
    std::vector<std::vector<int>> rows;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      std::vector<int> r;
      std::stringstream ss(line);
      std::string cell;
      while (std::getline(ss, cell, ',')) r.push_back(std::atoi(cell.c_str()));
      rows.push_back(r);
    }
    const int rn = static_cast<int>(rows.size());
    x.resize(rn, rn > 0 ? static_cast<int>(rows[0].size()) : 0);
    for (int i = 0; i < rn; ++i)
      for (Eigen::Index j = 0; j < x.cols(); ++j) x(i, j) = rows[i][j];
  }
  const int n = static_cast<int>(x.rows()), d = static_cast<int>(x.cols());
  Eigen::VectorXi mods = Eigen::VectorXi::Zero(d);
  for (int j = 0; j < d; ++j)
    for (int i = 0; i < n; ++i)
      if (x(i, j) > mods[j]) mods[j] = x(i, j);

  const auto t0 = std::chrono::steady_clock::now();
  zk::Rng g(seed);
  const datafile df(x, mods);
  Eigen::MatrixXi omega0(K, d);
  for (int k = 0; k < K; ++k)
    for (int j = 0; j < d; ++j) omega0(k, j) = pair ? (j == 0 ? 0 : j - 1) : j;
  long long iterations = 0;
  const char* cap_env = std::getenv("ZK_MAX_ITER");
  const long long cap = cap_env ? std::atoll(cap_env) : -1;
  struct Capped {};
  const MCMCAlgo::Callback count = [&iterations, cap] {
    if (cap >= 0 && iterations >= cap) throw Capped();
    ++iterations;
  };
  MCMCAlgo kept;
  bool capped = false;
  tbb::task_arena(threads).execute([&] {
    try {
      kept = MCMCAlgo(df, omega0, K, 2, 1, 2, 6, nb_iter_stop, g, count);
      for (int r = 0; r < nb_restart; ++r) {
        MCMCAlgo next(df, omega0, K, 2, 1, 2, 6, nb_iter_stop, g, count);
        if (MCMCAlgo::score_of(next.Get_best_bic()) > MCMCAlgo::score_of(kept.Get_best_bic())) kept = next;
      }
    } catch (Capped&) {
      capped = true;
    }
  });
  if (capped) {
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    std::printf("n=%d profiles=%d iterations=%lld capped=1 seconds=%.4f maxrss_kb=%ld\n", n, df.nbprofil, iterations,
                secs, ru.ru_maxrss);
    return 0;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // A fingerprint of the whole result, to compare two builds bit for bit:
  // the selected labels and every joint probability, in order.
  std::uint64_t h = 1469598103934665603ULL;
  auto fold = [&h](std::uint64_t v) { h = (h ^ v) * 1099511628211ULL; };
  const Eigen::MatrixXi& om = kept.Get_best_omega();
  for (Eigen::Index i = 0; i < om.size(); ++i) fold(static_cast<std::uint64_t>(om.data()[i]));
  const Eigen::MatrixXd& pp = kept.Sauv_probapost();
  for (Eigen::Index i = 0; i < pp.size(); ++i) {
    std::uint64_t bits;
    std::memcpy(&bits, pp.data() + i, sizeof bits);
    fold(bits);
  }
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  std::printf("n=%d profiles=%d bic=%.17g like=%.17g iterations=%lld fingerprint=%016llx seconds=%.4f maxrss_kb=%ld\n",
              n, df.nbprofil, kept.Get_best_bic(), kept.Get_best_like(), iterations, static_cast<unsigned long long>(h),
              secs, ru.ru_maxrss);
  return 0;
}

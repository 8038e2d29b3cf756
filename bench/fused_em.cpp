// The cost of one EM iteration of the core against a fused reference loop,
// on the latent class structure (every variable alone in its block), in
// nanoseconds per profile x variable x class.
//
// The core: parameters::Estimation_continue(M, ...) (M M-steps, each
// followed by an E-step) after a fresh start, on one thread. The
// reference: the same EM written as one tight loop per iteration over the
// profiles (codes stored row by row), which computes each profile's joint
// probabilities, its posterior weights and adds them to the next
// frequencies in one pass, then normalises; it is what a hand-fused
// latent class EM costs on this machine.
//
// Usage: fused_em N D K M SEED   (simulated uniform codes, 2 ... 6 modalities)
// Prints: profiles, the seconds per iteration of both and their ns per
// profile x variable x class.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include <tbb/task_arena.h>

#include "datafile.h"
#include "model.h"
#include "parameters.h"
#include "rng.h"

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s N D K M SEED\n", argv[0]);
    return 2;
  }
  const int n = std::atoi(argv[1]), d = std::atoi(argv[2]), K = std::atoi(argv[3]), M = std::atoi(argv[4]);
  const unsigned seed = static_cast<unsigned>(std::atoi(argv[5]));
  std::mt19937 gen(seed);
  Eigen::VectorXi mods(d);
  for (int j = 0; j < d; ++j) mods[j] = 6 - (j * 5) / d;  // 6 ... 2, non-increasing
  Eigen::MatrixXi x(n, d);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < d; ++j) x(i, j) = 1 + static_cast<int>(gen() % static_cast<unsigned>(mods[j]));
  const datafile df(x, mods);
  const int P = df.nbprofil;
  Eigen::MatrixXi omega(K, d);
  for (int k = 0; k < K; ++k)
    for (int j = 0; j < d; ++j) omega(k, j) = j;
  const model m(omega, K);

  // The core, on one thread.
  double core_s = 0.0;
  tbb::task_arena(1).execute([&] {
    zk::Rng g(seed);
    parameters p(df, m, g);
    const auto t0 = std::chrono::steady_clock::now();
    p.Estimation_continue(M, df, m);
    core_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / M;
    std::printf("core_bic=%.6f ", p.bic);
  });

  // The fused reference loop.
  std::vector<int> off(d + 1, 0);
  for (int j = 0; j < d; ++j) off[j + 1] = off[j] + mods[j];
  const int A = off[d];
  std::vector<double> alpha(static_cast<std::size_t>(K) * A), next(alpha.size()), pk(K, 1.0 / K), npk(K);
  for (int k = 0; k < K; ++k)
    for (int j = 0; j < d; ++j)
      for (int h = 0; h < mods[j]; ++h) alpha[k * A + off[j] + h] = (1.0 + (gen() % 100)) / (100.0 * mods[j]);
  std::vector<int> codes(static_cast<std::size_t>(P) * d);  // row by row, offsets added
  for (int i = 0; i < P; ++i)
    for (int j = 0; j < d; ++j) codes[static_cast<std::size_t>(i) * d + j] = off[j] + df.mat_datafile(i, j) - 1;
  const double* w = df.eff_datafile.data();
  std::vector<double> f(K);
  double like = 0.0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int it = 0; it < M; ++it) {
    std::fill(next.begin(), next.end(), 0.0);
    std::fill(npk.begin(), npk.end(), 0.0);
    like = 0.0;
    for (int i = 0; i < P; ++i) {
      const int* c = &codes[static_cast<std::size_t>(i) * d];
      double s = 0.0;
      for (int k = 0; k < K; ++k) {
        const double* a = &alpha[static_cast<std::size_t>(k) * A];
        double v = pk[k];
        for (int j = 0; j < d; ++j) v *= a[c[j]];
        f[k] = v;
        s += v;
      }
      like += w[i] * std::log(s);
      const double inv = w[i] / s;
      for (int k = 0; k < K; ++k) {
        const double t = f[k] * inv;
        npk[k] += t;
        double* a = &next[static_cast<std::size_t>(k) * A];
        for (int j = 0; j < d; ++j) a[c[j]] += t;
      }
    }
    for (int k = 0; k < K; ++k) {
      for (int j = 0; j < d; ++j) {
        double* a = &next[static_cast<std::size_t>(k) * A + off[j]];
        double s = 0.0;
        for (int h = 0; h < mods[j]; ++h) s += a[h];
        for (int h = 0; h < mods[j]; ++h) alpha[k * A + off[j] + h] = a[h] / s;
      }
      pk[k] = npk[k] / df.nbind;
    }
  }
  const double ref_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / M;
  const double cells = static_cast<double>(P) * d * K;
  std::printf("ref_like=%.6f profiles=%d core_s=%.6g ref_s=%.6g core_ns=%.4f ref_ns=%.4f\n", like, P, core_s, ref_s,
              1e9 * core_s / cells, 1e9 * ref_s / cells);
  return 0;
}

// The numeric helpers of the block computations: the thread's work
// vectors, plain left-to-right sums and scalings, the random probability
// vector, and the passes over the profiles that take several code columns
// at a time. Every sum here adds its terms in increasing order of their
// index, so that a result does not depend on which unit calls it.
#ifndef ZELKORA_NUMERIC_H
#define ZELKORA_NUMERIC_H

#include <Eigen/Dense>
#include <cmath>
#include <cstddef>
#include <vector>

#include "rng.h"

namespace zk {

// Work vectors of length n reused from call to call, so that the EM loops
// allocate nothing once they are warm. They belong to the thread: each user
// below takes its own set, none of them calls another or waits for other
// work while holding its vectors, so fits running on different threads never
// share one.
struct Work {
  std::vector<double> z;                        // block M-step
  std::vector<double> dpt_by_code;              // block column: P_dpt by first code (entry 0: off the paths)
  std::vector<int> entry;                       // and each profile's entry
  std::vector<double> g_ind, g_tot, g_z;        // pair scoring, per pair of codes
  std::vector<double> e_ind, e_dpt, e_w, e_te;  // conditional estimation
  std::vector<double> slot;                     // alpha behind the missing code (independence product)
  std::vector<double> told;                     // M-steps with missing answers
  std::vector<double> state;                    // a block's parameters before a step
  std::vector<double> counts;                   // per-variable counts of an interleaved M-step
  std::vector<const int*> codes;                // their code columns
  std::vector<Eigen::Index> at;                 // and where each variable's counts begin
  std::vector<const double*> tables;            // each variable's factors (independence product)
  std::vector<double*> into;                    // those counts (entry 0: the missing code)
};
inline Work& work() {
  thread_local Work w;
  return w;
}
inline double* sized(std::vector<double>& v, Eigen::Index n) {
  if (static_cast<Eigen::Index>(v.size()) < n) v.resize(n);
  return v.data();
}

// counts[s][x[s][i]] += w(i) for the columns s = 0 ... nb - 1 and the
// profiles i = 0 ... n - 1, each count adding its profiles in increasing
// order. Eight columns (then four, then the rest) go through the profiles
// together: their additions go to different counts and overlap (one column
// alone would wait on its previous addition whenever two profiles in a row
// share a code), and eight columns are still read as sequential streams.
template <typename W>
void add_counts(const int* const* x, double* const* counts, std::size_t nb, Eigen::Index n, W w) {
  std::size_t s = 0;
  for (; s + 8 <= nb; s += 8) {
    const int *x0 = x[s], *x1 = x[s + 1], *x2 = x[s + 2], *x3 = x[s + 3];
    const int *x4 = x[s + 4], *x5 = x[s + 5], *x6 = x[s + 6], *x7 = x[s + 7];
    double *c0 = counts[s], *c1 = counts[s + 1], *c2 = counts[s + 2], *c3 = counts[s + 3];
    double *c4 = counts[s + 4], *c5 = counts[s + 5], *c6 = counts[s + 6], *c7 = counts[s + 7];
    for (Eigen::Index i = 0; i < n; ++i) {
      const double v = w(i);
      c0[x0[i]] += v;
      c1[x1[i]] += v;
      c2[x2[i]] += v;
      c3[x3[i]] += v;
      c4[x4[i]] += v;
      c5[x5[i]] += v;
      c6[x6[i]] += v;
      c7[x7[i]] += v;
    }
  }
  for (; s + 4 <= nb; s += 4) {
    const int *x0 = x[s], *x1 = x[s + 1], *x2 = x[s + 2], *x3 = x[s + 3];
    double *c0 = counts[s], *c1 = counts[s + 1], *c2 = counts[s + 2], *c3 = counts[s + 3];
    for (Eigen::Index i = 0; i < n; ++i) {
      const double v = w(i);
      c0[x0[i]] += v;
      c1[x1[i]] += v;
      c2[x2[i]] += v;
      c3[x3[i]] += v;
    }
  }
  if (nb - s == 3) {
    const int *x0 = x[s], *x1 = x[s + 1], *x2 = x[s + 2];
    double *c0 = counts[s], *c1 = counts[s + 1], *c2 = counts[s + 2];
    for (Eigen::Index i = 0; i < n; ++i) {
      const double v = w(i);
      c0[x0[i]] += v;
      c1[x1[i]] += v;
      c2[x2[i]] += v;
    }
  } else if (nb - s == 2) {
    const int *x0 = x[s], *x1 = x[s + 1];
    double *c0 = counts[s], *c1 = counts[s + 1];
    for (Eigen::Index i = 0; i < n; ++i) {
      const double v = w(i);
      c0[x0[i]] += v;
      c1[x1[i]] += v;
    }
  } else if (nb - s == 1) {
    const int* x0 = x[s];
    double* c0 = counts[s];
    for (Eigen::Index i = 0; i < n; ++i) c0[x0[i]] += w(i);
  }
}

// Sum of a vector's entries, left to right.
inline double sum_of(const Eigen::VectorXd& v) {
  double s = 0.0;
  for (Eigen::Index i = 0; i < v.size(); ++i) s += v[i];
  return s;
}

inline void scale(Eigen::VectorXd& v, double f) {
  for (Eigen::Index i = 0; i < v.size(); ++i) v[i] *= f;
}

// Entries multiplied by 1 / s; when s is so small (subnormal) that 1 / s
// overflows, divided by s instead, which keeps them finite.
inline void normalise(Eigen::VectorXd& v, double s) {
  const double inv = 1.0 / s;
  if (std::isinf(inv) && s != 0.0) {
    for (Eigen::Index i = 0; i < v.size(); ++i) v[i] /= s;
    return;
  }
  scale(v, inv);
}

// alpha (m entries) copied behind a leading 1, the place of the missing
// code 0: the pointer returned reads a[x - 1] = 1 for a missing answer and
// alpha[x - 1] for an observed one, so a product over the variables takes
// the observed answers only.
inline const double* behind_missing_slot(const Eigen::VectorXd& a, std::vector<double>& buf) {
  buf.resize(static_cast<std::size_t>(a.size()) + 1);
  buf[0] = 1.0;
  for (Eigen::Index h = 0; h < a.size(); ++h) buf[h + 1] = a[h];
  return buf.data() + 1;
}

// n probabilities from n uniform draws in order, each multiplied by the
// reciprocal of their sum (the uniform vector when every draw was 0): the
// random probability vector of every start.
inline Eigen::VectorXd uniform(int n, Rng& g) {
  if (n <= 0) return Eigen::VectorXd(0);
  Eigen::VectorXd r(n);
  for (int i = 0; i < n; ++i) r[i] = g.unif();
  const double s = sum_of(r);
  if (s == 0.0) {
    // Every draw was 0: the uniform vector rather than 0/0.
    r.setConstant(1.0 / n);
    return r;
  }
  normalise(r, s);
  return r;
}

// out[i] *= t_a[x_a[i]] * ... for up to eight columns at a time, left to
// right: the profiles do not wait on each other, so their products overlap
// (a loop over a block's variables inside the loop over the profiles
// waits on every multiplication and mispredicts its exit on small blocks).
inline void times_columns(const double* const* t, const int* const* x, Eigen::Index d, Eigen::Index n, double* out) {
  Eigen::Index j = 0;
  for (; j + 8 <= d; j += 8) {
    const double *t0 = t[j], *t1 = t[j + 1], *t2 = t[j + 2], *t3 = t[j + 3];
    const double *t4 = t[j + 4], *t5 = t[j + 5], *t6 = t[j + 6], *t7 = t[j + 7];
    const int *x0 = x[j], *x1 = x[j + 1], *x2 = x[j + 2], *x3 = x[j + 3];
    const int *x4 = x[j + 4], *x5 = x[j + 5], *x6 = x[j + 6], *x7 = x[j + 7];
    for (Eigen::Index i = 0; i < n; ++i) {
      double v = out[i];
      v *= t0[x0[i]];
      v *= t1[x1[i]];
      v *= t2[x2[i]];
      v *= t3[x3[i]];
      v *= t4[x4[i]];
      v *= t5[x5[i]];
      v *= t6[x6[i]];
      v *= t7[x7[i]];
      out[i] = v;
    }
  }
  for (; j + 4 <= d; j += 4) {
    const double *t0 = t[j], *t1 = t[j + 1], *t2 = t[j + 2], *t3 = t[j + 3];
    const int *x0 = x[j], *x1 = x[j + 1], *x2 = x[j + 2], *x3 = x[j + 3];
    for (Eigen::Index i = 0; i < n; ++i) {
      double v = out[i];
      v *= t0[x0[i]];
      v *= t1[x1[i]];
      v *= t2[x2[i]];
      v *= t3[x3[i]];
      out[i] = v;
    }
  }
  if (d - j == 3) {
    const double *t0 = t[j], *t1 = t[j + 1], *t2 = t[j + 2];
    const int *x0 = x[j], *x1 = x[j + 1], *x2 = x[j + 2];
    for (Eigen::Index i = 0; i < n; ++i) {
      double v = out[i];
      v *= t0[x0[i]];
      v *= t1[x1[i]];
      v *= t2[x2[i]];
      out[i] = v;
    }
  } else if (d - j == 2) {
    const double *t0 = t[j], *t1 = t[j + 1];
    const int *x0 = x[j], *x1 = x[j + 1];
    for (Eigen::Index i = 0; i < n; ++i) {
      double v = out[i];
      v *= t0[x0[i]];
      v *= t1[x1[i]];
      out[i] = v;
    }
  } else if (d - j == 1) {
    const double* t0 = t[j];
    const int* x0 = x[j];
    for (Eigen::Index i = 0; i < n; ++i) out[i] *= t0[x0[i]];
  }
}

// out[i] = base * t_0[x_0[i]] * ... for the first (up to four) columns in
// one pass, left to right: a block's first variables and the product's
// start need not go through the profiles apart.
inline void first_columns(double base, const double* const* t, const int* const* x, Eigen::Index d, Eigen::Index n,
                          double* out) {
  const double* t0 = t[0];
  const int* x0 = x[0];
  if (d >= 4) {
    const double *t1 = t[1], *t2 = t[2], *t3 = t[3];
    const int *x1 = x[1], *x2 = x[2], *x3 = x[3];
    for (Eigen::Index i = 0; i < n; ++i) {
      double v = base * t0[x0[i]];
      v *= t1[x1[i]];
      v *= t2[x2[i]];
      v *= t3[x3[i]];
      out[i] = v;
    }
  } else if (d == 3) {
    const double *t1 = t[1], *t2 = t[2];
    const int *x1 = x[1], *x2 = x[2];
    for (Eigen::Index i = 0; i < n; ++i) {
      double v = base * t0[x0[i]];
      v *= t1[x1[i]];
      v *= t2[x2[i]];
      out[i] = v;
    }
  } else if (d == 2) {
    const double* t1 = t[1];
    const int* x1 = x[1];
    for (Eigen::Index i = 0; i < n; ++i) {
      double v = base * t0[x0[i]];
      v *= t1[x1[i]];
      out[i] = v;
    }
  } else {
    for (Eigen::Index i = 0; i < n; ++i) out[i] = base * t0[x0[i]];
  }
}

}  // namespace zk

#endif

// Products of probabilities carried beyond the range of doubles: a value
// m * 2^e with a wide integer exponent and m = 0 or 2^-512 <= m < 2^512
// (brought back to 0.5 <= m < 1 whenever it leaves that range, so that a
// product of factors that are normal doubles never loses digits). The E-step
// computes on the plain scale and turns to this form only for the profiles
// whose products would leave the normal range (thousands of variables), so
// that their densities, log-likelihood terms and posteriors stay exact to
// double precision.
#ifndef ZELKORA_SCALED_H
#define ZELKORA_SCALED_H

#include <cmath>
#include <cstdint>

namespace zk {

// 2^-512 and 2^512: the range kept for the mantissa between renormalisations.
constexpr double kScaledSmall = 7.458340731200206743290965315462933837376e-155;
constexpr double kScaledLarge = 1.340780792994259709957402499820584612748e+154;

struct scaled {
  double m = 1.0;
  std::int64_t e = 0;

  scaled() = default;
  explicit scaled(double x) {
    int k = 0;
    m = std::isfinite(x) ? std::frexp(x, &k) : x;
    e = m == 0.0 ? 0 : k;
  }

  bool zero() const { return m == 0.0; }

  // Times a plain non-negative number.
  scaled& mul(double x) {
    if (x >= kScaledSmall && x < kScaledLarge) {
      m *= x;
      if (m < kScaledSmall || m >= kScaledLarge) renorm();
      return *this;
    }
    int k = 0;
    const double mx = std::frexp(x, &k);
    m *= mx;
    e += k;
    return renorm();
  }

  scaled& mul(const scaled& x) {
    m *= x.m;
    e += x.e;
    return renorm();
  }

  // m * 2^(e - E) as a plain number; 0 when far below, as the plain scale
  // would round it.
  double shifted(std::int64_t E) const {
    if (m == 0.0) return 0.0;
    const std::int64_t s = e - E;
    if (s < -2200) return 0.0;
    if (s > 2200) return m * HUGE_VAL;
    return std::ldexp(m, static_cast<int>(s));
  }

  double value() const { return shifted(0); }

  // Natural logarithm (minus infinity for 0).
  double log() const {
    if (m == 0.0) return -HUGE_VAL;
    return std::log(m) + static_cast<double>(e) * 0.69314718055994530942;
  }

  static scaled sum(const scaled& a, const scaled& b) {
    if (a.zero()) return b;
    if (b.zero()) return a;
    const std::int64_t E = a.e > b.e ? a.e : b.e;
    scaled r;
    r.m = a.shifted(E) + b.shifted(E);
    r.e = E;
    return r.renorm();
  }

 private:
  scaled& renorm() {
    if (m == 0.0 || !std::isfinite(m)) {
      if (m == 0.0) e = 0;
      return *this;
    }
    int k = 0;
    m = std::frexp(m, &k);
    e += k;
    return *this;
  }
};

}  // namespace zk

#endif

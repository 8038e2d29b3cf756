// The generator of the sequential tests: one sequence shared by a test and
// the core operations it calls (testrng::g() is passed to them), so that a
// test can seed it, draw by hand what an operation should draw, and count
// the draws made around a call, as one run of the core does.
#ifndef ZELKORA_SUPPORT_RNG_H
#define ZELKORA_SUPPORT_RNG_H

#include <cstdint>

#include "rng.h"

namespace testrng {

inline zk::Rng& g() {
  static zk::Rng r;
  return r;
}
inline void srand(unsigned s) { g().seed(s); }
inline int rand() { return g().rand(); }
inline std::uint64_t draw_count() { return g().draws(); }

}  // namespace testrng

#endif

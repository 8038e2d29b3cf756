// The process-wide pseudo-random generator of the core.
//
// Every random step of the estimation and the search draws from this one
// sequence, so a seed fixes a whole run. The algorithm is fixed (a 64-bit
// splitmix step, top 15 bits kept) so that a seed gives the same draws on
// every platform; the C library's rand() differs between platforms and is
// flagged by R's checks.
#ifndef ZELKORA_RNG_H
#define ZELKORA_RNG_H

#include <cstdint>

namespace zk {

// state = s (zero-extended).
void srand(unsigned int s);

// An integer in 0 ... 32767.
int rand();

// Uniform value in [0, 1], both ends reachable: rand() / 32767.0.
inline double unif() { return zk::rand() / 32767.0; }

// Number of draws made since the process started (for tests that check
// how many draws an operation consumes).
std::uint64_t draw_count();

}  // namespace zk

#endif

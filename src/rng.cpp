/*
 * Each draw advances one process-wide state and scrambles a copy of it; reseeding leaves the draw
 * count running.
 */
#include "rng.h"

namespace zk {

namespace {
std::uint64_t state = 0;
std::uint64_t draws = 0;
}  // namespace

void srand(unsigned int s) { state = static_cast<std::uint64_t>(s); }

int rand() {
  ++draws;
  state += 0x9E3779B97F4A7C15ULL;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  // Only 15 bits remain, so the result is 0 to 32767 and never negative.
  return static_cast<int>(z >> 49);
}

std::uint64_t draw_count() { return draws; }

}  // namespace zk

// The pseudo-random generator of the core.
//
// Every random step of the estimation and the search draws from a
// generator object that the caller owns: a run owns one, and each candidate
// fit of a search iteration gets its own, started where the sequential
// order of draws puts it. The algorithm is fixed (a 64-bit splitmix step,
// top 15 bits kept) so that a seed gives the same draws on every platform;
// the C library's rand() differs between platforms and is flagged by R's
// checks. Its state advances by a constant per draw, so the generator that
// is n draws further along is reached in O(1) (ahead()), which is what lets
// the candidates of one iteration be fitted at the same time with the draws
// that a sequential search would give them.
#ifndef ZELKORA_RNG_H
#define ZELKORA_RNG_H

#include <cstdint>

namespace zk {

class Rng {
 public:
  static constexpr std::uint64_t kStep = 0x9E3779B97F4A7C15ULL;

  Rng() = default;
  // state = s (zero-extended).
  explicit Rng(unsigned int s) : state_(static_cast<std::uint64_t>(s)) {}

  void seed(unsigned int s) { state_ = static_cast<std::uint64_t>(s); }

  // An integer in 0 ... 32767.
  int rand() {
    ++draws_;
    state_ += kStep;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    return static_cast<int>(z >> 49);
  }

  // Uniform value in [0, 1], both ends reachable: rand() / 32767.0.
  double unif() { return rand() / 32767.0; }

  // The generator as it will be after n more draws (this one unchanged).
  Rng ahead(std::uint64_t n) const {
    Rng r = *this;
    r.skip(n);
    return r;
  }
  // Moves n draws ahead, as n calls of rand() would.
  void skip(std::uint64_t n) {
    state_ += n * kStep;
    draws_ += n;
  }

  // Number of draws made (or skipped) since construction; ahead() carries
  // the count along, so tests can compare counts across generators.
  std::uint64_t draws() const { return draws_; }

 private:
  std::uint64_t state_ = 0;
  std::uint64_t draws_ = 0;
};

}  // namespace zk

#endif

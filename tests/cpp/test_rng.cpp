#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "rng.h"

TEST(Generator, FirstDrawsForFixedSeeds) {
  struct Case {
    unsigned seed;
    std::vector<int> draws;
  };
  const std::vector<Case> cases = {
      {42, {24299, 5239, 9129, 11278, 1246, 28450, 7156, 26235}},
      {0, {28944, 14140, 866, 31813, 3484, 10725, 5697, 25282}},
  };
  for (const Case& c : cases) {
    zk::Rng g(c.seed);
    for (std::size_t i = 0; i < c.draws.size(); ++i)
      EXPECT_EQ(g.rand(), c.draws[i]) << "seed " << c.seed << " draw " << i;
    g.seed(c.seed);
    EXPECT_EQ(g.rand(), c.draws[0]) << "reseeded " << c.seed;
  }
}

TEST(Generator, CountsDrawsAndStaysInRange) {
  zk::Rng g(7);
  const auto before = g.draws();
  for (int i = 0; i < 100000; ++i) {
    const int r = g.rand();
    ASSERT_GE(r, 0);
    ASSERT_LE(r, 32767);
  }
  EXPECT_EQ(g.draws() - before, 100000u);
  const double u = g.unif();
  EXPECT_GE(u, 0.0);
  EXPECT_LE(u, 1.0);
}

// A generator started n draws ahead continues exactly where n draws of the
// original one leave it, for small and very large n.
TEST(Generator, AheadIsTheSameAsDrawing) {
  for (unsigned seed : {0u, 3u, 4294967295u}) {
    for (std::uint64_t n : {0ull, 1ull, 2ull, 17ull, 1000ull, 123457ull}) {
      zk::Rng walked(seed);
      for (std::uint64_t i = 0; i < n; ++i) walked.rand();
      zk::Rng jumped = zk::Rng(seed).ahead(n);
      EXPECT_EQ(jumped.draws(), walked.draws());
      for (int i = 0; i < 5; ++i) ASSERT_EQ(jumped.rand(), walked.rand()) << "seed " << seed << " n " << n;
      zk::Rng skipped(seed);
      skipped.skip(n);
      zk::Rng again(seed);
      for (std::uint64_t i = 0; i < n; ++i) again.rand();
      EXPECT_EQ(skipped.rand(), again.rand());
    }
  }
  // The state wraps around 2^64: a jump of 2^40 draws agrees with two of 2^39.
  zk::Rng a(9), b(9);
  a.skip(1ull << 40);
  b.skip(1ull << 39);
  b.skip(1ull << 39);
  EXPECT_EQ(a.rand(), b.rand());
}

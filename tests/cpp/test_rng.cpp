#include <gtest/gtest.h>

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
    zk::srand(c.seed);
    for (std::size_t i = 0; i < c.draws.size(); ++i) EXPECT_EQ(zk::rand(), c.draws[i]) << "seed " << c.seed << " draw " << i;
  }
}

TEST(Generator, CountsDrawsAndStaysInRange) {
  zk::srand(7);
  const auto before = zk::draw_count();
  for (int i = 0; i < 100000; ++i) {
    const int r = zk::rand();
    ASSERT_GE(r, 0);
    ASSERT_LE(r, 32767);
  }
  EXPECT_EQ(zk::draw_count() - before, 100000u);
  const double u = zk::unif();
  EXPECT_GE(u, 0.0);
  EXPECT_LE(u, 1.0);
}

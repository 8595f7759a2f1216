#include "app/internal/json/blocks.h"

#include <gtest/gtest.h>

#include <random>

namespace vindle::json {
namespace {

// Every block classifier this processor runs agrees with the portable one.
TEST(JsonBlocksTest, ClassifiersAgree) {
  NamedClassifier all[3];
  const int n = AvailableClassifiers(all);
  ASSERT_GE(n, 1);
  EXPECT_STREQ(all[0].name, "portable");
  std::mt19937 rng(5);
  char block[kBlockSize];
  for (int round = 0; round < 2000; ++round) {
    for (char& b : block) {
      // Mostly the bytes that matter, sometimes any byte.
      static const char kInteresting[] = "\"\\\x1f\x20\x7f\x80\xff a";
      b = rng() % 3 == 0 ? static_cast<char>(rng())
                         : kInteresting[rng() % (sizeof kInteresting - 1)];
    }
    const BlockMasks want = all[0].classify(block);
    for (int i = 1; i < n; ++i) {
      const BlockMasks got = all[i].classify(block);
      ASSERT_EQ(got.stop, want.stop) << all[i].name;
      ASSERT_EQ(got.high, want.high) << all[i].name;
    }
  }
  // Every byte value once.
  for (int base = 0; base < 256; base += 64) {
    for (int i = 0; i < 64; ++i) block[i] = static_cast<char>(base + i);
    const BlockMasks want = all[0].classify(block);
    for (int i = 1; i < n; ++i) {
      EXPECT_EQ(all[i].classify(block).stop, want.stop) << all[i].name;
      EXPECT_EQ(all[i].classify(block).high, want.high) << all[i].name;
    }
  }
  const BlockMasks tail = ClassifyTail("\"\x01\xC3", 3);
  EXPECT_EQ(tail.stop, 0b011u);
  EXPECT_EQ(tail.high, 0b100u);
}

}  // namespace
}  // namespace vindle::json

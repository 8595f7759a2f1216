#include "app/internal/json/blocks.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace vindle::json {
namespace {

// Every block classifier this processor runs agrees with the portable one.
TEST(JsonBlocksTest, ClassifiersAgree) {
  const std::span<const Kernel> all = Kernels();
  const int n = static_cast<int>(all.size());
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

// Scans use the widest kernel unless held to one by name, and only to one
// the processor runs.
TEST(JsonBlocksTest, KernelChoice) {
  const std::span<const Kernel> all = Kernels();
  EXPECT_STREQ(ChosenKernel().name, all.back().name);
  EXPECT_FALSE(HoldKernel("no-such-kernel"));
  EXPECT_STREQ(ChosenKernel().name, all.back().name);
  ASSERT_TRUE(HoldKernel("portable"));
  EXPECT_STREQ(ChosenKernel().name, "portable");
  ASSERT_TRUE(HoldKernel(all.back().name));
}

// The next stop from any place of a text, before any end, is where a byte
// by byte search finds it, wherever the blocks it is classified in begin.
TEST(JsonBlocksTest, StopFinderFindsWhatAByteSearchFinds) {
  std::mt19937 rng(7);
  std::string text(3 * 64 * 64 + 100, 'a');  // past a window, and a tail
  for (char& c : text) {
    static const char kBytes[] = "aaaaaaaaaaaaaaaaaaaa\"\\\x01\xC3\xFF";
    c = kBytes[rng() % (sizeof kBytes - 1)];
  }
  auto naive = [&](size_t from, size_t end, bool with_high) {
    for (size_t i = from; i < end; ++i) {
      const auto c = static_cast<uint8_t>(text[i]);
      if (c == '"' || c == '\\' || c < 0x20 || (with_high && c >= 0x80)) {
        return i;
      }
    }
    return end;
  };
  for (size_t end : {text.size(), size_t{64 * 64 + 1}, size_t{63}}) {
    for (bool with_high : {false, true}) {
      StopFinder stops;
      stops.Reset();
      // Forward from a start, as a scan asks, each time from just past the
      // last stop or a few bytes on.
      for (size_t from = 0; from < end;) {
        const char* got =
            stops.Next(text.data() + from, text.data() + end, with_high);
        const size_t want = naive(from, end, with_high);
        ASSERT_EQ(static_cast<size_t>(got - text.data()), want)
            << "from " << from << " before " << end;
        from = want + 1 + rng() % 3;
      }
    }
  }
}

}  // namespace
}  // namespace vindle::json

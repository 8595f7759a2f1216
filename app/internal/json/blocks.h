// Classification of 64-byte blocks of a JSON text, for the scanner's inner
// loops: instead of looking at a string byte by byte, the scanner asks once
// per block where the bytes are that end or interrupt a plain run.
//
// The widest kernel the processor runs is chosen once, at the first call:
// AVX-512 (BW), AVX2 or SSE2 on x86-64, NEON on arm64, elsewhere a portable
// loop that does the same.
//
//   json::BlockMasks m = json::ClassifyBlock(p);   // p[0..63] readable
//   int first_stop = std::countr_zero(m.stop | m.high);

#ifndef VINDLE_JSON_BLOCKS_H_
#define VINDLE_JSON_BLOCKS_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vindle::json {

inline constexpr size_t kBlockSize = 64;

// Bit i describes byte i of the block.
struct BlockMasks {
  uint64_t stop = 0;  // '"', '\\' or a control byte (below 0x20)
  uint64_t high = 0;  // a byte of 0x80 or above (part of a UTF-8 sequence)
};

// Classifies the 64 bytes at `p`, all of which must be readable.
BlockMasks ClassifyBlock(const char* p);

// One implementation of ClassifyBlock: "portable", "sse2", "avx2",
// "avx512" or "neon".
using BlockClassifier = BlockMasks (*)(const char* p);
struct Kernel {
  const char* name;
  BlockClassifier classify;
};

// Every kernel this processor runs: the portable one first, the widest
// last.
std::span<const Kernel> Kernels();

// The kernel ClassifyBlock uses: the widest, unless HoldKernel() named one.
const Kernel& ChosenKernel();

// Holds the scans that begin afterwards to the kernel `name`, for
// benchmarks that compare kernels (the tool never calls it); false, changing
// nothing, when this processor runs no such kernel.
bool HoldKernel(std::string_view name);

// Classifies the `n` (< 64) bytes at `p` with `classify`; the bits past
// them are clear.
BlockMasks ClassifyTail(const char* p, size_t n,
                        BlockClassifier classify = ChosenKernel().classify);

// The chunk being scanned, classified a block at a time as a scan asks
// where the next stop lies.
//
//   StopFinder stops;
//   stops.Reset();                                // each new chunk
//   const char* q = stops.Next(p, end, true);     // the next stop or high
//                                                 // byte before `end`
class StopFinder {
 public:
  StopFinder() : classify_(ChosenKernel().classify) {}

  // A new chunk: it may sit where the last one was, so what was classified
  // of that is forgotten.
  void Reset() { block_ = nullptr; }

  // The first byte at `p` or after it, before `end` (the chunk's end), that
  // is a stop ('"', '\\' or a control byte) or, `with_high`, a byte of
  // 0x80 or above; `end` when there is none.
  __attribute__((always_inline)) const char* Next(const char* p,
                                                  const char* end,
                                                  bool with_high) {
    for (;;) {
      const uintptr_t off =
          reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(block_);
      if (block_ != nullptr && off < kBlockSize) {
        const uint64_t m =
            (with_high ? (masks_.stop | masks_.high) : masks_.stop) >> off;
        if (m != 0) return p + std::countr_zero(m);
        p = block_ + kBlockSize;
      }
      if (p >= end) return end;
      const size_t n = static_cast<size_t>(end - p);
      masks_ = n >= kBlockSize ? classify_(p) : ClassifyTail(p, n, classify_);
      block_ = p;
    }
  }

 private:
  // The classified block: the masks of the 64 bytes at block_.
  const char* block_ = nullptr;
  BlockMasks masks_;
  BlockClassifier classify_;
};

// Whether the bytes of `p` and of `pattern` that `mask` selects (bit i:
// byte i) are the same; the 32 bytes at each must be readable.
inline bool SameBytes32(const char* p, const char* pattern, uint32_t mask) {
#if defined(__SSE2__)
  const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pattern));
  const __m128i b1 =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(pattern + 16));
  const uint32_t same =
      static_cast<uint32_t>(
          static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a0, b0)))) |
      static_cast<uint32_t>(
          static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a1, b1))))
          << 16;
  return (same & mask) == mask;
#else
  for (int i = 0; i < 32; ++i) {
    if (((mask >> i) & 1) && p[i] != pattern[i]) return false;
  }
  return true;
#endif
}

}  // namespace vindle::json

#endif  // VINDLE_JSON_BLOCKS_H_

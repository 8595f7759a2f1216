#include "app/internal/json/blocks.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VINDLE_JSON_BLOCKS_X86 1
#elif defined(__aarch64__)
#include <arm_neon.h>
#define VINDLE_JSON_BLOCKS_NEON 1
#endif

namespace vindle::json {
namespace {

BlockMasks ClassifyPortable(const char* p) {
  BlockMasks m;
  for (size_t i = 0; i < kBlockSize; ++i) {
    const auto c = static_cast<uint8_t>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20) m.stop |= uint64_t{1} << i;
    if (c >= 0x80) m.high |= uint64_t{1} << i;
  }
  return m;
}

#if VINDLE_JSON_BLOCKS_X86

BlockMasks ClassifySse2(const char* p) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  BlockMasks m;
  for (int i = 0; i < 4; ++i) {
    const __m128i v =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    // Unsigned "v <= 0x1F" as max(v, 0x1F) == 0x1F.
    const __m128i stop = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
        _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
    m.stop |=
        static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(stop)))
        << (16 * i);
    m.high |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(v)))
              << (16 * i);
  }
  return m;
}

__attribute__((target("avx2"))) BlockMasks ClassifyAvx2(const char* p) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i control = _mm256_set1_epi8(0x1F);
  BlockMasks m;
  for (int i = 0; i < 2; ++i) {
    const __m256i v =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * i));
    const __m256i stop = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(v, quote),
                        _mm256_cmpeq_epi8(v, backslash)),
        _mm256_cmpeq_epi8(_mm256_max_epu8(v, control), control));
    m.stop |=
        static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(stop)))
        << (32 * i);
    m.high |=
        static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(v)))
        << (32 * i);
  }
  return m;
}

// The whole block in one register; the comparisons give their masks
// directly.
__attribute__((target("avx512f,avx512bw"))) BlockMasks ClassifyAvx512(
    const char* p) {
  const __m512i v = _mm512_loadu_si512(p);
  BlockMasks m;
  m.stop = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('"')) |
           _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\\')) |
           _mm512_cmple_epu8_mask(v, _mm512_set1_epi8(0x1F));
  m.high = _mm512_movepi8_mask(v);
  return m;
}

#endif

#if VINDLE_JSON_BLOCKS_NEON

// The top bit of each of the 64 bytes of four comparisons, as one mask:
// each byte keeps the bit of its position in its group of eight, and three
// rounds of pairwise adds gather them.
uint64_t Mask64(uint8x16_t a, uint8x16_t b, uint8x16_t c, uint8x16_t d) {
  static const uint8_t kBits[16] = {1, 2, 4, 8, 16, 32, 64, 128,
                                    1, 2, 4, 8, 16, 32, 64, 128};
  const uint8x16_t bits = vld1q_u8(kBits);
  const uint8x16_t ab = vpaddq_u8(vandq_u8(a, bits), vandq_u8(b, bits));
  const uint8x16_t cd = vpaddq_u8(vandq_u8(c, bits), vandq_u8(d, bits));
  const uint8x16_t abcd = vpaddq_u8(ab, cd);
  return vgetq_lane_u64(vreinterpretq_u64_u8(vpaddq_u8(abcd, abcd)), 0);
}

BlockMasks ClassifyNeon(const char* p) {
  const uint8x16_t quote = vdupq_n_u8('"');
  const uint8x16_t backslash = vdupq_n_u8('\\');
  const uint8x16_t control = vdupq_n_u8(0x1F);
  const uint8x16_t top = vdupq_n_u8(0x80);
  uint8x16_t stop[4];
  uint8x16_t high[4];
  for (int i = 0; i < 4; ++i) {
    const uint8x16_t v = vld1q_u8(reinterpret_cast<const uint8_t*>(p) + 16 * i);
    stop[i] = vorrq_u8(vorrq_u8(vceqq_u8(v, quote), vceqq_u8(v, backslash)),
                       vcleq_u8(v, control));
    high[i] = vcgeq_u8(v, top);
  }
  BlockMasks m;
  m.stop = Mask64(stop[0], stop[1], stop[2], stop[3]);
  m.high = Mask64(high[0], high[1], high[2], high[3]);
  return m;
}

#endif

// Every kernel this build has, the portable one first, then from the
// narrowest to the widest; `runs` tells whether the processor runs it.
struct Candidate {
  Kernel kernel;
  bool (*runs)();
};

bool Always() { return true; }

#if VINDLE_JSON_BLOCKS_X86
bool HasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
bool HasAvx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") &&
         __builtin_cpu_supports("avx512bw");
}
#endif

constexpr Candidate kCandidates[] = {
    {{"portable", ClassifyPortable}, Always},
#if VINDLE_JSON_BLOCKS_X86
    {{"sse2", ClassifySse2}, Always},         {{"avx2", ClassifyAvx2}, HasAvx2},
    {{"avx512", ClassifyAvx512}, HasAvx512},
#endif
#if VINDLE_JSON_BLOCKS_NEON
    {{"neon", ClassifyNeon}, Always},
#endif
};

// The kernels the processor runs, found once.
struct Available {
  Available() {
    for (const Candidate& c : kCandidates) {
      if (c.runs()) kernels[count++] = c.kernel;
    }
  }
  Kernel kernels[std::size(kCandidates)];
  size_t count = 0;
};

const Available& TheAvailable() {
  static const Available available;
  return available;
}

// The kernel scans use: the widest at first, or the one held to.
std::atomic<const Kernel*> held{nullptr};

}  // namespace

std::span<const Kernel> Kernels() {
  const Available& a = TheAvailable();
  return {a.kernels, a.count};
}

const Kernel& ChosenKernel() {
  const Kernel* k = held.load(std::memory_order_relaxed);
  if (k != nullptr) return *k;
  return Kernels().back();
}

bool HoldKernel(std::string_view name) {
  for (const Kernel& k : Kernels()) {
    if (name == k.name) {
      held.store(&k, std::memory_order_relaxed);
      return true;
    }
  }
  return false;
}

BlockMasks ClassifyBlock(const char* p) { return ChosenKernel().classify(p); }

BlockMasks ClassifyTail(const char* p, size_t n, BlockClassifier classify) {
  // Blanks past the end: they are neither stops nor high bytes.
  char block[kBlockSize];
  std::memset(block, ' ', sizeof block);
  std::memcpy(block, p, n);
  return classify(block);
}

}  // namespace vindle::json

#include "app/internal/json/blocks.h"

#include <cstring>
#include <string_view>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VINDLE_JSON_BLOCKS_X86 1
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

struct Choice {
  BlockClassifier fn;
  const char* name;
};

Choice Choose() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return {ClassifyAvx2, "avx2"};
  return {ClassifySse2, "sse2"};
}

const Choice& Chosen() {
  static const Choice choice = Choose();
  return choice;
}

#endif

}  // namespace

BlockMasks ClassifyBlock(const char* p) {
#if VINDLE_JSON_BLOCKS_X86
  return Chosen().fn(p);
#else
  return ClassifyPortable(p);
#endif
}

BlockMasks ClassifyTail(const char* p, size_t n) {
  // Blanks past the end: they are neither stops nor high bytes.
  char block[kBlockSize];
  std::memset(block, ' ', sizeof block);
  std::memcpy(block, p, n);
  return ClassifyBlock(block);
}

BlockClassifier ChosenClassifier() {
#if VINDLE_JSON_BLOCKS_X86
  return Chosen().fn;
#else
  return ClassifyPortable;
#endif
}

int AvailableClassifiers(NamedClassifier out[3]) {
  int n = 0;
  out[n++] = {"portable", ClassifyPortable};
#if VINDLE_JSON_BLOCKS_X86
  out[n++] = {"sse2", ClassifySse2};
  if (std::string_view(Chosen().name) == "avx2")
    out[n++] = {"avx2", ClassifyAvx2};
#endif
  return n;
}

}  // namespace vindle::json

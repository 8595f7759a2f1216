// Not the decoder: how fast the fastest walk of the decoder's kind could
// select from the generated directory, to know what the decoder can aim
// for. It checks nothing but the happy path of bench/gen-directory's
// compact layout (every cluster and media server with its members in the
// generator's order) and stops at the first byte that differs: no other
// layout, no failure text, no chunks, no UTF-8 check, no records budget,
// no filter call.
//
//   taskset -c 1 walk_bound FILE
//
// Two stages, as the fastest general parsers work: the positions of every
// unescaped quote are gathered first, 64 bytes at a time with AVX2
// (escapes found with carries across blocks); then the walk takes the
// strings from those positions, comparing the fixed text between them
// ("],"friendlyName":") 32 bytes at a time, never searching a string for
// its end. Prints the median of 9 passes over FILE in memory, and the
// first stage's share. Needs AVX2 (exits 77 without it).

#include <immintrin.h>
#include <time.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

double CpuMs() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

__attribute__((target("avx2"))) uint64_t Mask(const char* p, char c) {
  const __m256i v = _mm256_set1_epi8(c);
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i b =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  return static_cast<uint64_t>(static_cast<uint32_t>(
             _mm256_movemask_epi8(_mm256_cmpeq_epi8(a, v)))) |
         static_cast<uint64_t>(static_cast<uint32_t>(
             _mm256_movemask_epi8(_mm256_cmpeq_epi8(b, v))))
             << 32;
}

// The positions of the unescaped quotes of the `n` bytes (a multiple of 64)
// at `p`, into `out`; how many.
__attribute__((target("avx2,bmi,popcnt"))) size_t Quotes(const char* p,
                                                         size_t n,
                                                         uint32_t* out) {
  const uint64_t even = 0x5555555555555555ULL;
  uint64_t carry = 0;  // the last block ended in an odd run of backslashes
  uint32_t* o = out;
  for (size_t i = 0; i < n; i += 64) {
    uint64_t quote = Mask(p + i, '"');
    const uint64_t backslash = Mask(p + i, '\\');
    if (backslash | carry) {
      const uint64_t starts = backslash & ~(backslash << 1);
      const uint64_t even_start = even ^ carry;
      const uint64_t even_carries = backslash + (starts & even_start);
      uint64_t odd_carries;
      const bool odd =
          __builtin_add_overflow(backslash, starts & ~even_start, &odd_carries);
      odd_carries |= carry;
      carry = odd;
      quote &= ~(((even_carries & ~backslash) & ~even) |
                 ((odd_carries & ~backslash) & even));
    }
    const int count = std::popcount(quote);
    for (int k = 0; k < 8; ++k) {  // eight at once, whatever the count
      o[k] = static_cast<uint32_t>(i) + std::countr_zero(quote);
      quote &= quote - 1;
    }
    for (int k = 8; k < count; ++k) {
      o[k] = static_cast<uint32_t>(i) + std::countr_zero(quote);
      quote &= quote - 1;
    }
    o += count;
  }
  return static_cast<size_t>(o - out);
}

// Whether the `n` (<= 32) bytes at `p` are `text` (32 bytes readable at
// each).
__attribute__((target("avx2"))) bool Is(const char* p, const char* text,
                                        size_t n) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text));
  const uint32_t same =
      static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, b)));
  const uint32_t mask = n == 32 ? ~0u : (1u << n) - 1;
  return (same & mask) == mask;
}

struct Text {
  char bytes[33];
  size_t size;
};
constexpr Text T(const char* s) {
  Text t{};
  size_t n = 0;
  while (s[n] != '\0') {
    t.bytes[n] = s[n];
    ++n;
  }
  t.size = n;
  return t;
}

// The walk over the quotes `q`: the number of media servers seen, or 0 at
// the first byte that differs from the layout.
size_t Walk(const char* base, const uint32_t* q,
            std::vector<std::string_view>* views) {
  static constexpr Text kTop = T("{\"clusters\":[{\"mediaServers\":[");
  static constexpr Text kServer = T("{\"mediaBridgesRestPaths\":[\"");
  static constexpr Text kName = T("\"],\"friendlyName\":\"");
  static constexpr Text kAddress = T("\",\"serverAddress\":\"");
  static constexpr Text kState = T("\",\"state\":\"");
  static constexpr Text kId = T(",\"id\":\"");
  static constexpr Text kClusterName = T("\",\"name\":\"");
  static constexpr Text kType = T("\",\"type\":\"");
  static constexpr Text kNext = T(",{\"mediaServers\":[");
  if (!Is(base, kTop.bytes, kTop.size)) return 0;
  q += 4;
  size_t servers = 0;
  for (;;) {
    views->clear();
    for (;;) {  // a media server: 16 quotes
      if (!Is(base + q[0] - 1, kServer.bytes, kServer.size) ||
          q[2] != q[0] + 25 || !Is(base + q[3], kName.bytes, kName.size) ||
          q[6] != q[3] + 18 ||
          !Is(base + q[7], kAddress.bytes, kAddress.size) ||
          q[10] != q[7] + 18 || !Is(base + q[11], kState.bytes, kState.size) ||
          q[14] != q[11] + 10) {
        return 0;
      }
      views->emplace_back(base + q[6] + 1, q[7] - q[6] - 1);
      views->emplace_back(base + q[10] + 1, q[11] - q[10] - 1);
      const char* e = base + q[15] + 1;
      q += 16;
      ++servers;
      if (e[0] != '}') return 0;
      if (e[1] == ',') continue;
      if (e[1] != ']') return 0;
      break;
    }
    // ,"id":"…","name":"…","type":"…"}: 12 quotes
    if (!Is(base + q[0] - 1, kId.bytes, kId.size) || q[2] != q[0] + 5 ||
        !Is(base + q[3], kClusterName.bytes, kClusterName.size) ||
        q[6] != q[3] + 9 || !Is(base + q[7], kType.bytes, kType.size) ||
        q[10] != q[7] + 9) {
      return 0;
    }
    const char* e = base + q[11] + 1;
    q += 12;
    if (e[0] != '}') return 0;
    if (e[1] == ']') return servers;
    if (!Is(e + 1, kNext.bytes, kNext.size)) return 0;
    q += 2;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: walk_bound FILE\n");
    return 2;
  }
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx2")) {
    std::fprintf(stderr, "walk_bound: needs AVX2\n");
    return 77;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string body = ss.str();
  const size_t size = body.size();
  body.append(128, ' ');  // whole blocks, and 32 readable bytes anywhere
  std::vector<uint32_t> quotes(size / 2 + 128);
  std::vector<std::string_view> views;
  std::vector<double> all, first;
  size_t servers = 0;
  for (int round = 0; round < 9; ++round) {
    const double start = CpuMs();
    const size_t n = Quotes(body.data(), (size + 63) / 64 * 64, quotes.data());
    const double indexed = CpuMs();
    std::fill_n(quotes.begin() + n, 32, UINT32_MAX - 64);
    servers = Walk(body.data(), quotes.data(), &views);
    all.push_back(CpuMs() - start);
    first.push_back(indexed - start);
  }
  if (servers == 0) {
    std::fprintf(stderr, "walk_bound: %s is not in the generator's layout\n",
                 argv[1]);
    return 1;
  }
  std::sort(all.begin(), all.end());
  std::sort(first.begin(), first.end());
  std::printf(
      "%s: %zu media servers, %.2f ms (%.2f GB/s), the quotes %.2f ms\n",
      argv[1], servers, all[4], size / 1e6 / all[4], first[4]);
  return 0;
}

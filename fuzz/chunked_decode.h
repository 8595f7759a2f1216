// Fuzz helper: the directory decoder fed the same bytes in pieces.

#ifndef VINDLE_FUZZ_CHUNKED_DECODE_H_
#define VINDLE_FUZZ_CHUNKED_DECODE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "app/internal/directory/decoder.h"

namespace vindle::fuzz {

// Decodes `body` fed in pieces of 1 to 64 bytes, their sizes drawn from the
// body's last byte, so that each input is also tried cut up its own way.
inline Result<std::optional<ClustersSet>> DecodeInChunks(
    std::string_view body, const ClusterFilter* filter = nullptr,
    DecodeLimits limits = {}) {
  DirectoryDecoder d(filter, limits);
  uint32_t seed = body.empty() ? 1 : static_cast<uint8_t>(body.back());
  for (size_t at = 0; at < body.size();) {
    seed = seed * 1103515245u + 12345u;
    const size_t n = 1 + (seed >> 16) % 64;
    if (d.Feed(body.substr(at, n))) break;
    at += n;
  }
  return d.Finish(Status());
}

}  // namespace vindle::fuzz

#endif  // VINDLE_FUZZ_CHUNKED_DECODE_H_

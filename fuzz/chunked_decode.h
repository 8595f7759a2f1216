// Fuzz helper: the directory decoder fed the same bytes in pieces.

#ifndef VINDLE_FUZZ_CHUNKED_DECODE_H_
#define VINDLE_FUZZ_CHUNKED_DECODE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "app/internal/directory/decoder.h"

namespace vindle::fuzz {

// Decodes `body` fed in pieces of 1 to 64 bytes, their sizes drawn from the
// body's last byte, so that each input is also tried cut up its own way.
// Each piece lives in a buffer of its own that is scribbled over and freed
// once the decoder has had it, as a read buffer would be reused: a view the
// decoder kept of it shows as a wrong text, or (AddressSanitizer) a read of
// freed memory.
inline Result<std::optional<ClustersSet>> DecodeInChunks(
    std::string_view body, const ClusterFilter* filter = nullptr,
    DecodeLimits limits = {}) {
  DirectoryDecoder d(filter, limits);
  uint32_t seed = body.empty() ? 1 : static_cast<uint8_t>(body.back());
  for (size_t at = 0; at < body.size();) {
    seed = seed * 1103515245u + 12345u;
    const std::string_view piece = body.substr(at, 1 + (seed >> 16) % 64);
    std::unique_ptr<char[]> buffer(new char[piece.size()]);
    std::memcpy(buffer.get(), piece.data(), piece.size());
    const bool done = d.Feed(std::string_view(buffer.get(), piece.size()));
    std::memset(buffer.get(), '#', piece.size());
    if (done) break;
    at += piece.size();
  }
  return d.Finish(Status());
}

}  // namespace vindle::fuzz

#endif  // VINDLE_FUZZ_CHUNKED_DECODE_H_

// Fuzz helper: small decoder limits chosen by the input, and the failures
// they may turn a decode into.

#ifndef VINDLE_FUZZ_DECODE_LIMITS_H_
#define VINDLE_FUZZ_DECODE_LIMITS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "app/internal/base/error.h"
#include "app/internal/directory/decoder.h"
#include "app/internal/entities/clusters.h"
#include "testing/directory_text.h"

namespace vindle::fuzz {

// A limit small enough for the input to reach, chosen by its first two
// bytes: 1 to 8 clusters' size and 0 to 47 bytes of text. Never a whole
// number of MiB, so its failure names it in bytes.
inline DecodeLimits SmallLimits(std::string_view input) {
  const uint8_t a = input.size() > 0 ? static_cast<uint8_t>(input[0]) : 0;
  const uint8_t b = input.size() > 1 ? static_cast<uint8_t>(input[1]) : 0;
  return {sizeof(Cluster) * (1 + b % 8u) + a % 48u};
}

// Whether `rendered` (test::Render of a decode) is the failure of `limits`.
inline bool IsLimitFailure(const std::string& rendered,
                           const DecodeLimits& limits) {
  return rendered ==
         test::Render(Error("decoded directory larger than " +
                            std::to_string(limits.max_held) + " bytes"));
}

}  // namespace vindle::fuzz

#endif  // VINDLE_FUZZ_DECODE_LIMITS_H_

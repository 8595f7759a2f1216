// A byte count as limits are named in failure texts: "256 MiB" for a whole
// number of MiB, "1000 bytes" otherwise.

#ifndef VINDLE_BASE_SIZE_TEXT_H_
#define VINDLE_BASE_SIZE_TEXT_H_

#include <cstddef>
#include <string>

namespace vindle {

inline std::string SizeText(size_t bytes) {
  constexpr size_t kMiB = size_t{1} << 20;
  if (bytes != 0 && bytes % kMiB == 0) {
    return std::to_string(bytes / kMiB) + " MiB";
  }
  return std::to_string(bytes) + " bytes";
}

}  // namespace vindle

#endif  // VINDLE_BASE_SIZE_TEXT_H_

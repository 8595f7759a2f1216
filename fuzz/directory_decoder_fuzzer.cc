// Fuzz target for the directory decoder. For any bytes:
//   - decoding ends in a document or an error, without a crash or a read
//     past the buffer (AddressSanitizer, UndefinedBehaviorSanitizer);
//   - every decoded text is well-formed UTF-8;
//   - feeding the bytes in chunks (sizes taken from the input) gives the same
//     result as feeding them whole;
//   - a read failure at the end is the result exactly when the value was not
//     complete (Feed had not said so), else changes nothing;
//   - a small limit (taken from the input) changes the result only into its
//     own failure, naming the limit in bytes, and the same way in any
//     chunking; a document decoded under it keeps within it.
// The bytes are tried as a body, and as the choices of a directory-shaped
// document (fuzz/directory_document.h).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/internal/directory/decoder.h"
#include "fuzz/chunked_decode.h"
#include "fuzz/decode_limits.h"
#include "fuzz/directory_document.h"
#include "testing/directory_text.h"

namespace {

bool WellFormedUtf8(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > n || p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// Calls `f` with every text of the document.
template <typename F>
void ForEachText(const vindle::ClustersSet& set, F f) {
  for (const vindle::Cluster& c : set.clusters) {
    f(c.id);
    f(c.name);
    f(c.type);
    for (const vindle::MediaServer& m : c.media_servers) {
      f(m.friendly_name);
      f(m.server_address);
      f(m.state);
      for (const std::string& p : m.media_bridges_rest_paths) f(p);
    }
  }
}

size_t TextBytes(const vindle::ClustersSet& set) {
  size_t n = 0;
  ForEachText(set, [&n](const std::string& t) { n += t.size(); });
  return n;
}

// The checks above on `body`, `small` being the small limits.
void Check(std::string_view body, const vindle::DecodeLimits& small) {
  using vindle::test::Render;

  auto whole = vindle::DecodeDirectory(body);
  if (whole.ok() && whole.value()) {
    ForEachText(*whole.value(), [](const std::string& t) {
      if (!WellFormedUtf8(t)) std::abort();
    });
  }
  std::string want = Render(whole);

  if (Render(vindle::fuzz::DecodeInChunks(body)) != want) std::abort();

  const auto limited_result = vindle::DecodeDirectory(body, nullptr, small);
  const std::string limited = Render(limited_result);
  if (limited != want && !vindle::fuzz::IsLimitFailure(limited, small)) {
    std::abort();
  }
  // A document decoded under the limit keeps within it: no more text in
  // all than max_held (the records' own share only adds to that count).
  if (limited_result.ok() && limited_result.value() &&
      TextBytes(*limited_result.value()) > small.max_held) {
    std::abort();
  }
  if (Render(vindle::fuzz::DecodeInChunks(body, nullptr, small)) != limited) {
    std::abort();
  }

  // A read failure at the end is the result exactly when the value was not
  // complete by then: Feed has not said that no more bytes are needed.
  vindle::DirectoryDecoder cut;
  const bool complete = cut.Feed(body);
  std::string got = Render(cut.Finish(vindle::Error("read failed")));
  if (got != (complete ? want : Render(vindle::Error("read failed")))) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const vindle::DecodeLimits small = vindle::fuzz::SmallLimits(bytes);
  Check(bytes, small);
  Check(vindle::fuzz::DocumentFrom(bytes), small);
  return 0;
}

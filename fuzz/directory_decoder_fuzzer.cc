// Fuzz target for the directory decoder. For any bytes:
//   - decoding ends in a document or an error, without a crash or a read
//     past the buffer (AddressSanitizer, UndefinedBehaviorSanitizer);
//   - every decoded text is well-formed UTF-8;
//   - feeding the bytes in chunks (sizes taken from the input) gives the same
//     result as feeding them whole;
//   - a read failure at the end changes the result only into its own text;
//   - small limits (taken from the input) change the result only into their
//     own failures, and the same way in any chunking.
// The bytes are tried as a body, and as the choices of a directory-shaped
// document (fuzz/directory_document.h).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/internal/directory/decoder.h"
#include "fuzz/chunked_decode.h"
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

void CheckTexts(const vindle::Result<std::optional<vindle::ClustersSet>>& r) {
  if (!r.ok() || !r.value()) return;
  for (const vindle::Cluster& c : r.value()->clusters) {
    if (!WellFormedUtf8(c.id) || !WellFormedUtf8(c.name) ||
        !WellFormedUtf8(c.type)) {
      std::abort();
    }
    for (const vindle::MediaServer& m : c.media_servers) {
      if (!WellFormedUtf8(m.friendly_name) ||
          !WellFormedUtf8(m.server_address) || !WellFormedUtf8(m.state)) {
        std::abort();
      }
      for (const std::string& p : m.media_bridges_rest_paths) {
        if (!WellFormedUtf8(p)) std::abort();
      }
    }
  }
}

// The checks above on `body`; `a` and `b` choose the small limits.
void Check(std::string_view body, uint8_t a, uint8_t b) {
  using vindle::test::Render;

  auto whole = vindle::DecodeDirectory(body);
  CheckTexts(whole);
  std::string want = Render(whole);

  if (Render(vindle::fuzz::DecodeInChunks(body)) != want) std::abort();

  const vindle::DecodeLimits small{1 + a % 48u,
                                   sizeof(vindle::Cluster) * (1 + b % 8u)};
  const std::string limited =
      Render(vindle::DecodeDirectory(body, nullptr, small));
  if (limited != want && limited.rfind("error \"string longer than ", 0) != 0 &&
      limited.rfind("error \"decoded directory larger than ", 0) != 0) {
    std::abort();
  }
  if (Render(vindle::fuzz::DecodeInChunks(body, nullptr, small)) != limited) {
    std::abort();
  }

  vindle::DirectoryDecoder cut;
  cut.Feed(body);
  std::string got = Render(cut.Finish(vindle::Error("read failed")));
  if (got != want && got != Render(vindle::Error("read failed"))) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const uint8_t a = size > 0 ? data[0] : 0;
  const uint8_t b = size > 1 ? data[1] : 0;
  Check(bytes, a, b);
  Check(vindle::fuzz::DocumentFrom(bytes), a, b);
  return 0;
}

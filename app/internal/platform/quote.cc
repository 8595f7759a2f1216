#include "app/internal/platform/quote.h"

#include <cstdint>

namespace vindle {
namespace {

const char kHex[] = "0123456789abcdef";

void AppendHexByte(std::string* out, const char* prefix, unsigned char b) {
  out->append(prefix);
  // High nibble first, then low: 0x1f gives "1f".
  out->push_back(kHex[b >> 4]);
  out->push_back(kHex[b & 0xf]);
}

// Length of the well-formed UTF-8 sequence at the start of `s` (2 to 4
// bytes) and its code point, or 0 when the bytes do not form one.
size_t Utf8Sequence(std::string_view s, uint32_t* cp) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t n;
  uint32_t min;
  // The lead byte picks the length, the least code point that length may carry, and the lead's
  // payload bits; 0x80..0xc1 and 0xf5 up start no sequence.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2, min = 0x80, *cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3, min = 0x800, *cp = b0 & 0x0f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4, min = 0x10000, *cp = b0 & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is not one; the caller must pass a non-empty `s`,
  // since s[0] is read first.
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) return 0;
    *cp = (*cp << 6) | (b & 0x3f);
  }
  // Refuses overlong forms, code points past U+10FFFF and surrogates: e0 80 80 builds 0, below min
  // 0x800, so 0 is returned.
  if (*cp < min || *cp > 0x10ffff || (*cp >= 0xd800 && *cp <= 0xdfff)) {
    return 0;
  }
  return n;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  // Room for the two quotes and an unescaped text; escapes grow it further.
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\a':
          out.append("\\a");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\v':
          out.append("\\v");
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            AppendHexByte(&out, "\\x", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t n = Utf8Sequence(text.substr(i), &cp);
    // Only the bad byte is escaped and scanning resumes at the next one, so "\xff\xc3" gives two
    // \x escapes.
    if (n == 0) {
      AppendHexByte(&out, "\\x", c);
      ++i;
    } else if (cp <= 0x9f) {
      AppendHexByte(&out, "\\u00", static_cast<unsigned char>(cp));
      i += n;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace vindle

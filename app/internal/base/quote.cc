#include "app/internal/base/quote.h"

#include <cstdint>

#include "app/internal/base/ascii.h"
#include "app/internal/base/utf8.h"

namespace vindle {
namespace {

void AppendHexByte(std::string* out, const char* prefix, unsigned char b) {
  out->append(prefix);
  // The high nibble comes first, then the low, in lower case: 0x7f gives "7f".
  out->push_back(kHexDigits[b >> 4]);
  out->push_back(kHexDigits[b & 0xf]);
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  // Two extra bytes for the quotes; escapes may grow the string further.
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
    // A length of 0 means the bytes at i start no well-formed sequence, so only that one byte is
    // escaped and skipped.
    const size_t n = utf8::SequenceLength(text.substr(i), &cp);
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

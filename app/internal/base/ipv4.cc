/*
 * Formats and strictly parses dotted-decimal IPv4 addresses.
 */
#include "app/internal/base/ipv4.h"

namespace vindle {

std::string FormatIpv4(const Ipv4Address& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." +
         std::to_string(a[2]) + "." + std::to_string(a[3]);
}

std::optional<Ipv4Address> ParseIpv4Literal(std::string_view text) {
  Ipv4Address out;
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    size_t start = i;
    int value = 0;
    // At most four digits are read per part, so a long run such as 0004 is caught as too long and
    // value cannot overflow.
    while (i < text.size() && i - start < 4 && text[i] >= '0' &&
           text[i] <= '9') {
      value = value * 10 + (text[i] - '0');
      ++i;
    }
    size_t digits = i - start;
    if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
    // A leading zero is refused only on multi-digit parts, so "01" fails but "0" passes.
    if (digits > 1 && text[start] == '0') return std::nullopt;
    out[part] = static_cast<uint8_t>(value);
  }
  if (i != text.size()) return std::nullopt;
  return out;
}

}  // namespace vindle

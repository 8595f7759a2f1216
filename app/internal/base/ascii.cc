/*
 * Locale-free ASCII helpers for lower-casing, case-blind comparison, control-byte detection, blank
 * trimming and first-letter lower-casing. Each works byte by byte, so bytes above 0x7F pass
 * through unchanged.
 */
#include "app/internal/base/ascii.h"

namespace vindle {

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

bool HasControlByte(std::string_view s, bool tab_allowed) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes are tested unsigned so that 0x80..0xFF (UTF-8 parts) never count as controls; DEL is
    // the one control above the blank.
    if ((u < 0x20 && !(tab_allowed && c == '\t')) || u == 0x7f) return true;
  }
  return false;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string LowerFirst(std::string s) {
  // "URL using bad format", "SSL connect error": an acronym stays.
  if (s.size() >= 2 && s[1] >= 'A' && s[1] <= 'Z') return s;
  if (!s.empty()) s[0] = AsciiLower(s[0]);
  return s;
}

}  // namespace vindle

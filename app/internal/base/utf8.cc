/*
 * Implements the checks declared in utf8.h. LeadLength classifies the first byte, and SecondByteOk
 * narrows the second byte's range for the four leads that need it. SequenceLength combines both
 * with a continuation test on the later bytes before assembling the code point. FirstInvalid walks
 * a string through SequenceLength, and AppendCodePoint goes the other way, from code point to
 * bytes.
 */
#include "app/internal/base/utf8.h"

namespace vindle::utf8 {

int LeadLength(uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

bool SecondByteOk(uint8_t lead, uint8_t next) {
  switch (lead) {
    case 0xE0:
      return next >= 0xA0 && next <= 0xBF;
    case 0xED:
      return next >= 0x80 && next <= 0x9F;
    case 0xF0:
      return next >= 0x90 && next <= 0xBF;
    case 0xF4:
      return next >= 0x80 && next <= 0x8F;
    default:
      return IsContinuation(next);
  }
}

size_t SequenceLength(std::string_view s, uint32_t* code_point) {
  if (s.empty()) return 0;
  const auto* u = reinterpret_cast<const uint8_t*>(s.data());
  const int n = LeadLength(u[0]);
  // The order matters: the size test must come before u[1] is read, and n < 2 turns both ASCII and
  // bytes that start no sequence into 0.
  if (n < 2 || s.size() < static_cast<size_t>(n) || !SecondByteOk(u[0], u[1])) {
    return 0;
  }
  for (int i = 2; i < n; ++i) {
    if (!IsContinuation(u[i])) return 0;
  }
  if (code_point != nullptr) {
    // Indexed by length: the lead byte keeps 5, 4 or 3 payload bits for 2, 3 or 4 bytes, and each
    // later byte adds 6. For E2 82 AC: 0x2, then (0x2<<6)|0x02 = 0x82, then (0x82<<6)|0x2C =
    // 0x20AC.
    static constexpr uint8_t kLeadMask[] = {0, 0, 0x1F, 0x0F, 0x07};
    uint32_t cp = u[0] & kLeadMask[n];
    for (int i = 1; i < n; ++i) cp = (cp << 6) | (u[i] & 0x3F);
    *code_point = cp;
  }
  return static_cast<size_t>(n);
}

size_t FirstInvalid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = SequenceLength(s.substr(i));
    // A broken sequence is reported at its lead byte, not at the byte that broke it.
    if (n == 0) return i;
    i += n;
  }
  return std::string_view::npos;
}

void AppendCodePoint(std::string* out, uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    out->append(kReplacement);
  } else if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace vindle::utf8

// UTF-8 well-formedness, the one set of rules every output of the tool
// follows: the log line escaper, the quoting of texts in error messages and
// the directory decoder's repair of strings all ask here.
//
// Well-formed means what the Unicode Standard's table of well-formed byte
// sequences says: no overlong forms, no surrogate code points (U+D800 to
// U+DFFF), nothing above U+10FFFF. A byte that does not begin a well-formed
// sequence is invalid on its own; the byte after it is examined afresh.
//
//   utf8::SequenceLength("\xC3\xA9")  == 2   (e with acute accent)
//   utf8::SequenceLength("\xC3(")     == 0   (a lead byte without its tail)
//   utf8::FirstInvalid("ab\xC3(")     == 2

#ifndef VINDLE_BASE_UTF8_H_
#define VINDLE_BASE_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vindle::utf8 {

// U+FFFD REPLACEMENT CHARACTER, encoded.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// How many bytes a well-formed sequence that starts with `lead` has: 1 for
// ASCII, 2 to 4 for a lead byte, 0 for a byte that starts none (0x80 to
// 0xC1, 0xF5 to 0xFF).
int LeadLength(uint8_t lead);

// Whether `next` may follow `lead` as the second byte of a well-formed
// sequence. The narrower ranges after E0, ED, F0 and F4 are what rule out
// overlong forms, surrogates and code points above U+10FFFF; every later
// byte only has to be a continuation byte (0x80 to 0xBF).
bool SecondByteOk(uint8_t lead, uint8_t next);

// Whether `b` is a continuation byte (0x80 to 0xBF).
inline bool IsContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// The length of the well-formed sequence of two to four bytes at the start
// of `s`, or 0 when `s` does not start with one (ASCII included, and a
// sequence cut off by the end of `s`). When `code_point` is not null it
// receives the sequence's code point.
size_t SequenceLength(std::string_view s, uint32_t* code_point = nullptr);

// The offset of the first byte of `s` that is not part of a well-formed
// sequence (ASCII counts as well-formed), or std::string_view::npos when
// every byte is.
size_t FirstInvalid(std::string_view s);

// Appends the UTF-8 form of `code_point`; a surrogate or a value above
// U+10FFFF appends U+FFFD instead.
void AppendCodePoint(std::string* out, uint32_t code_point);

}  // namespace vindle::utf8

#endif  // VINDLE_BASE_UTF8_H_

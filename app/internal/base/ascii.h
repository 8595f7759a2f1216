// ASCII text helpers. They never consult the locale: a byte outside A-Z is
// never changed by lower-casing, whatever LC_CTYPE says.

#ifndef VINDLE_BASE_ASCII_H_
#define VINDLE_BASE_ASCII_H_

#include <string>
#include <string_view>

namespace vindle {

// Lower-case hexadecimal digits, for escapes such as \u00XX and %XX.
inline constexpr char kHexDigits[] = "0123456789abcdef";

// The ASCII classes, whatever the locale.
inline bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool IsAsciiAlnum(char c) { return IsAsciiDigit(c) || IsAsciiLetter(c); }
// The value of a hexadecimal digit (either case), or -1 for any other byte.
inline int AsciiHexValue(char c) {
  if (IsAsciiDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Printable ASCII that is neither a letter nor a digit nor a blank.
inline bool IsAsciiPunct(char c) {
  return c > 0x20 && c < 0x7F && !IsAsciiAlnum(c);
}

// Whether `s` holds an ASCII control byte (below 0x20, or DEL); with
// `tab_allowed`, a tab is not counted (it may stand in a header value).
bool HasControlByte(std::string_view s, bool tab_allowed = false);

// `c` lower-cased when it is an ASCII capital letter, else unchanged.
inline char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `s` with every ASCII capital letter lower-cased.
std::string AsciiLower(std::string_view s);

// Whether `a` and `b` are equal once ASCII capitals are lower-cased.
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);

// `s` without the blanks and tabs at either end (the optional white space
// around an HTTP header field value).
std::string_view TrimBlanks(std::string_view s);

// `s` with its first byte lower-cased when that is an ASCII capital: how
// system texts such as "Connection refused" read inside our error texts. A
// text that starts with an acronym ("URL using bad format", "SSL connect
// error": a second capital) is returned unchanged.
std::string LowerFirst(std::string s);

}  // namespace vindle

#endif  // VINDLE_BASE_ASCII_H_

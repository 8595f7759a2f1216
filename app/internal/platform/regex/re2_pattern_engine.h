// The PatternEngine of the tool over RE2 (usecases/pattern_engine.h has the
// contract): RE2 syntax with RE2's default options (UTF-8, case-sensitive,
// "." does not match a line feed, "^" and "$" only at the ends of the whole
// text), unanchored search. It writes nothing anywhere.
//
//   Re2PatternEngine engine;
//   Result<std::unique_ptr<Pattern>> p = engine.Compile(R"(bridge\.example)");
//
// The compile error of a pattern that RE2 refuses reads
//
//   error parsing regexp: <kind>: `<part of the pattern at fault>`
//
// with these kinds:
//   invalid escape sequence
//   invalid character class
//   invalid character class range
//   missing closing ]
//   missing closing )
//   unexpected )
//   trailing backslash at end of expression
//   invalid repeat count
//   missing argument to repetition operator
//   invalid nested repetition operator
//   invalid or unsupported Perl syntax
//   invalid UTF-8
//   invalid named capture
//   expression too large
//   internal error (anything else)
//
// The part at fault is the one RE2 names, except:
//   - missing closing ) and expression too large: the whole pattern;
//   - invalid UTF-8: the pattern from its first byte that does not begin a
//     well-formed UTF-8 sequence to its end ("a\xC3(" gives "\xC3(").
// The part is copied byte for byte: a log line escapes it as every text.

#ifndef VINDLE_PLATFORM_REGEX_RE2_PATTERN_ENGINE_H_
#define VINDLE_PLATFORM_REGEX_RE2_PATTERN_ENGINE_H_

#include <memory>
#include <string>
#include <string_view>

#include "app/internal/base/error.h"
#include "app/internal/usecases/pattern_engine.h"

namespace vindle {

// RE2 (Debian's libre2). Before RE2 is asked, Search looks for a text that
// every match must contain (see RequiredLiteral) and answers false at once
// when it is absent: most addresses of a directory are refused that way,
// about three times faster than by the engine alone.
class Re2PatternEngine : public PatternEngine {
 public:
  Result<std::unique_ptr<Pattern>> Compile(std::string_view pattern) override;
};

namespace internal {

// A text that every match of `pattern` contains, or "" when none is known.
// Found only for a plain sequence of letters, digits, "_:/@=,%~-", escaped
// punctuation and unescaped dots: the longest run between the dots.
std::string RequiredLiteral(std::string_view pattern);

}  // namespace internal

}  // namespace vindle

#endif  // VINDLE_PLATFORM_REGEX_RE2_PATTERN_ENGINE_H_

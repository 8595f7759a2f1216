// Double-quoted texts for error messages: a URL or a header value from
// outside becomes one quoted token, whatever bytes it holds, that can be
// read back unambiguously and carries no raw control byte into a log line.
//
//   Quote("a \"b\"\n")   == R"("a \"b\"\n")"
//   Quote("\xff")         == R"("\xff")"

#ifndef VINDLE_BASE_QUOTE_H_
#define VINDLE_BASE_QUOTE_H_

#include <string>
#include <string_view>

namespace vindle {

// Returns `text` in double quotes with backslash escapes: \" and \\; \a \b
// \f \n \r \t \v; other control bytes, DEL and bytes that are not part of
// well-formed UTF-8 as \xNN; C1 control characters (U+0080..U+009F) as
// \u00NN. Everything else, printable ASCII and other well-formed UTF-8, is
// kept as it is. Well-formed is what utf8.h says.
std::string Quote(std::string_view text);

}  // namespace vindle

#endif  // VINDLE_BASE_QUOTE_H_

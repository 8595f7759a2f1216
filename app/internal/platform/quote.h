// Double-quoted texts for error messages.

#ifndef VINDLE_PLATFORM_QUOTE_H_
#define VINDLE_PLATFORM_QUOTE_H_

#include <string>
#include <string_view>

namespace vindle {

// Returns `text` in double quotes with backslash escapes: \" and \\; \a \b
// \f \n \r \t \v; other control bytes, DEL and bytes that are not part of
// well-formed UTF-8 as \xNN; C1 control characters (U+0080..U+009F) as
// \u00NN. Everything else, printable ASCII and other well-formed UTF-8, is
// kept as it is.
std::string Quote(std::string_view text);

}  // namespace vindle

#endif  // VINDLE_PLATFORM_QUOTE_H_

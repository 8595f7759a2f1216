// The system's text for an errno value, as our error texts and notices show
// it: "connection refused", "broken pipe".

#ifndef VINDLE_BASE_ERRNO_TEXT_H_
#define VINDLE_BASE_ERRNO_TEXT_H_

#include <string>

namespace vindle {

// glibc's description of `errnum` (never translated: the locale is not
// consulted), first letter lower-cased; "errno <n>" for a number glibc does
// not know.
std::string ErrnoText(int errnum);

}  // namespace vindle

#endif  // VINDLE_BASE_ERRNO_TEXT_H_

/*
 * Turns an errno value into glibc's untranslated description, lower-cased for use inside error
 * texts.
 */
#include "app/internal/base/errno_text.h"

#include <string.h>

#include "app/internal/base/ascii.h"

namespace vindle {

std::string ErrnoText(int errnum) {
  const char* s = strerrordesc_np(errnum);
  if (s == nullptr) return "errno " + std::to_string(errnum);
  return LowerFirst(s);
}

}  // namespace vindle

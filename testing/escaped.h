// Test helper: a text as readable text, quoted, with every byte outside
// printable ASCII (and quotes and backslashes) as \\xHH, so that
// comparisons show what differs.

#ifndef VINDLE_TESTING_ESCAPED_H_
#define VINDLE_TESTING_ESCAPED_H_

#include <cstdio>
#include <string>

namespace vindle::test {

inline std::string Escaped(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace vindle::test

#endif  // VINDLE_TESTING_ESCAPED_H_

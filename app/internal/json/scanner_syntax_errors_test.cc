// The scanner's syntax errors: each malformed body ends the scan with its
// text, however the body is cut and whether the scan hands out every event
// or matches keys against a table (skipping the members it does not know).

#include <gtest/gtest.h>

#include <string>

#include "app/internal/json/key_table.h"
#include "app/internal/json/scanner.h"
#include "testing/json_pieces.h"

namespace vindle::json {
namespace {

// How the scan of `body` fed in pieces of `piece` bytes (0: whole) ended:
// "error: <text>", "done" or "incomplete". With `table`, every object
// matches its keys against it.
std::string Ending(const std::string& body, size_t piece,
                   const KeyTable* table) {
  // A fresh scanner for each call, so no state from an earlier run can change how this body ends.
  Scanner s;
  // Stays "incomplete" only when the body runs out before the scanner hands out either kDone or
  // kError.
  std::string ending = "incomplete";
  // Whether the scan ended is read from `ending`, not from ScanInPieces' result; a piece size of 0
  // feeds the whole body as a single chunk.
  test::ScanInPieces(
      s, body, [&](size_t) { return piece == 0 ? body.size() : piece; },
      [&](Event e) {
        // Every object, nested ones included, matches keys against the table, so members it does
        // not know are skipped; their errors must read the same as when every event is handed out.
        if (e == Event::kBeginObject && table != nullptr) s.MatchKeys(*table);
        if (e == Event::kDone) ending = "done";
        // The scanner's own error text is kept, so the table compares exact messages and not just
        // that a scan failed.
        if (e == Event::kError) ending = "error: " + s.error();
        // The callback never stops the scan itself, so the ending reflects only what the scanner
        // reports.
        return true;
      });
  return ending;
}

// Each case runs six ways (whole, byte by byte and in 7-byte pieces, each with and without the key
// table), and all six must end with the same error.
TEST(JsonScannerSyntaxErrorsTest, Table) {
  // `want` omits the "error: " prefix that Ending adds.
  const struct {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"first character x", "x",
       "invalid character 'x' looking for beginning of value"},
      {"byte-order mark", "\xEF\xBB\xBF{}",
       "invalid character '\xC3\xAF' looking for beginning of value"},
      {"10001 levels",
       "{\"x\":" + std::string(10000, '[') + std::string(10000, ']') + "}",
       "invalid character '[' exceeded max depth"},
      {"missing colon", R"({"a" 1})", "invalid character '1' after object key"},
      {"quote after key", R"({"a"")",
       "invalid character '\"' after object key"},
      {"missing comma in object", R"({"a":1 "b":2})",
       "invalid character '\"' after object key:value pair"},
      {"leading zero inside an object", R"({"a":01})",
       "invalid character '1' after object key:value pair"},
      {"missing comma in array", "[1 2]",
       "invalid character '2' after array element"},
      {"trailing comma in object", R"({"a":1,})",
       "invalid character '}' looking for beginning of object key "
       "string"},
      {"trailing comma in array", "[1,]",
       "invalid character ']' looking for beginning of value"},
      {"raw line feed in a string", "{\"a\":\"x\ny\"}",
       "invalid character '\\n' in string literal"},
      {"raw control byte in a skipped string", "{\"a\":\"\x01\"}",
       "invalid character '\\x01' in string literal"},
      {"bad escape", R"("\q")", "invalid character 'q' in string escape code"},
      {"bad hex digit", R"(["\u12g4"])",
       "invalid character 'g' in \\u hexadecimal character escape"},
      {"minus without digits", "-a",
       "invalid character 'a' in numeric literal"},
      {"dot without digits", "[1.e]",
       "invalid character 'e' after decimal point in numeric literal"},
      {"exponent without digits", "[1e+}",
       "invalid character '}' in exponent of numeric literal"},
      {"bad true", "trux",
       "invalid character 'x' in literal true (expecting 'e')"},
      {"bad false", "[fa1",
       "invalid character '1' in literal false (expecting 'l')"},
      {"bad null", "nUll",
       "invalid character 'U' in literal null (expecting 'u')"},
      {"single quote", "'",
       "invalid character '\\'' looking for "
       "beginning of value"},
      {"backslash", "\\",
       "invalid character '\\\\' looking for beginning of value"},
      {"delete", "\x7f",
       "invalid character '\\x7f' looking for beginning of value"},
      {"tab-like control", "\v",
       "invalid character '\\v' looking for beginning of value"},
      {"C1 control byte", "\x85",
       "invalid character '\\u0085' looking for beginning of value"},
      {"no-break space byte", "\xA0",
       "invalid character '\\u00a0' looking for beginning of value"},
      {"Latin-1 letter byte", "\xE9",
       "invalid character '\xC3\xA9' looking for beginning of value"},
  };
  // No case uses the key "text", so with this table every member's value is checked while being
  // skipped rather than handed out.
  const Member rows[] = {{"text", kStringKind}};
  const KeyTable table(rows);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With pieces of 1, "[1 2]" reaches the scanner one byte per chunk, so the bad '2' arrives in
    // the fourth chunk, after the number before it has ended on the blank.
    for (size_t piece : {size_t{0}, size_t{1}, size_t{7}}) {
      EXPECT_EQ(Ending(c.body, piece, nullptr), "error: " + c.want)
          << "every event, in pieces of " << piece;
      EXPECT_EQ(Ending(c.body, piece, &table), "error: " + c.want)
          << "keys matched, in pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace vindle::json

/*
 * Tests the RE2-backed pattern engine with tables. Compile failures must give RE2's parse error
 * text. Compiled patterns must search with RE2's default, unanchored rules.
 * internal::RequiredLiteral must pick out a literal only from the simplest patterns. Search must
 * agree with plain RE2::PartialMatch on every pattern and text pair. Each row is traced by its
 * name or pattern, so a failure points at the row.
 */
#include "app/internal/platform/regex/re2_pattern_engine.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

namespace vindle {
namespace {

// Every expected text is the fixed prefix "error parsing regexp: " plus a reason and, in
// backticks, the fragment where the parser stopped. That fragment can be shorter than the pattern,
// such as "z-a" of "[z-a]", or empty, as for a trailing backslash.
TEST(Re2PatternEngineTest, CompileErrorTexts) {
  const struct {
    const char* name;
    std::string pattern, want;
  } cases[] = {
      {"unclosed group", "a(b", "missing closing ): `a(b`"},
      {"unclosed outer group", "((a)", "missing closing ): `((a)`"},
      {"stray paren", "a)", "unexpected ): `a)`"},
      {"unclosed class", "[a", "missing closing ]: `[a`"},
      {"unknown escape", R"(\q)", R"(invalid escape sequence: `\q`)"},
      {"reversed range", "[z-a]", "invalid character class range: `z-a`"},
      {"unknown class name", "[[:foo:]]",
       "invalid character class range: `[:foo:]`"},
      {"unknown property", R"(\p{Foo})",
       R"(invalid character class range: `\p{Foo}`)"},
      {"trailing backslash", "a\\",
       "trailing backslash at end of expression: ``"},
      {"nothing to repeat", "*",
       "missing argument to repetition operator: `*`"},
      {"repeat too large", "a{1001}", "invalid repeat count: `{1001}`"},
      {"nested repetition", "a**", "invalid nested repetition operator: `**`"},
      {"unknown flag", "(?z)", "invalid or unsupported Perl syntax: `(?z`"},
      {"bad capture name", "(?P<n!>x)", "invalid named capture: `(?P<n!>`"},
      {"too large", R"(\pL{1000})", R"(expression too large: `\pL{1000}`)"},
      // RE2 names no part for bad UTF-8: the rest of the pattern from the
      // first invalid byte is at fault.
      {"invalid UTF-8 at the end", "a\xff", "invalid UTF-8: `\xff`"},
      {"lead byte without its tail", "\xC3(", "invalid UTF-8: `\xC3(`"},
      {"invalid byte after valid text", "caf\xC3\xA9.\x80x(y",
       "invalid UTF-8: `\x80x(y`"},
      {"overlong form", "x\xC0\xAFy", "invalid UTF-8: `\xC0\xAFy`"},
  };
  Re2PatternEngine engine;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::unique_ptr<Pattern>> got = engine.Compile(c.pattern);
    // ASSERT ends the whole test at the first row that compiles, before error() is read on a
    // success.
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "error parsing regexp: " + c.want);
  }
}

// What a compiled pattern finds: RE2's default flags, unanchored search.
TEST(Re2PatternEngineTest, SearchRules) {
  // Each row holds a pattern, a text and whether the pattern should be found anywhere in that
  // text.
  const struct {
    const char* name;
    std::string pattern, text;
    bool want;
  } cases[] = {
      {"anywhere in the text", "bridge1", "wss://bridge1.example.com:443/ws",
       true},
      {"caret anchors at the start of the text", "^bridge1",
       "wss://bridge1.example.com", false},
      {"caret does not anchor at a line start", "^b", "a\nb", false},
      {"dollar anchors at the end of the text", "com$", "a.com\nx", false},
      {"case-sensitive", "BRIDGE1", "bridge1.example.com", false},
      {"flag for case-insensitive", "(?i)BRIDGE1", "bridge1.example.com", true},
      {"dot matches any byte", "z.example.org", "zAexample-org:8443", true},
      {"dot does not match a line feed", "a.b", "a\nb", false},
      {"escaped dot only a dot", R"(z\.example)", "zAexample", false},
      {"empty pattern matches the empty text", "", "", true},
      {"empty pattern matches any text", "", "anything", true},
      {"UTF-8 letter is one character", "^caf.$", "caf\xC3\xA9", true},
      {"literal runs", "a.b.c", "xa-b-cx", true},
      {"literal run missing", "a.b.c", "xa-b-dx", false},
  };
  Re2PatternEngine engine;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::unique_ptr<Pattern>> got = engine.Compile(c.pattern);
    // The error text is streamed only when a pattern meant to compile fails.
    ASSERT_TRUE(got.ok()) << got.error().text();
    // Search answers only whether a match exists, with no positions. For example, "^b" against
    // "a\nb" is false because, without multi-line mode, the caret matches only at offset 0.
    EXPECT_EQ(got.value()->Search(c.text), c.want);
  }
}

// The table pins down when RequiredLiteral yields a literal. The pattern must hold only ASCII
// characters with no regex meaning, plus escaped dots and escaped stars, with each unescaped dot
// splitting it into runs. For example, "bridge.example.com" has runs of 6, 7 and 3 bytes and gives
// the 7-byte "example". Any repetition, alternation, group, class, anchor, class escape, word
// boundary or byte above 0x7F gives the empty string, as do the empty pattern and a pattern made
// only of dots.
TEST(RequiredLiteralTest, Table) {
  const struct {
    std::string pattern, want;
  } cases[] = {
      {R"(bridge\.example\.com)", "bridge.example.com"},
      {"bridge.example.com", "example"},
      {"wss://a-b_c:443/x", "wss://a-b_c:443/x"},
      {R"(\.\*x)", ".*x"},
      {"", ""},
      {"...", ""},
      {"ab*c", ""},
      {"ab+c", ""},
      {"ab?c", ""},
      {"ab{2}c", ""},
      {R"(a\.*b)", ""},
      {"a|b", ""},
      {"(ab)", ""},
      {"[ab]", ""},
      {"^ab", ""},
      {"ab$", ""},
      {R"(\d\.x)", ""},
      {R"(\bab)", ""},
      {"caf\xC3\xA9", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::RequiredLiteral(c.pattern), c.want) << c.pattern;
  }
}

// The shortcut past the engine never changes an answer.
TEST(Re2PatternEngineTest, SameAnswerAsTheEngineAlone) {
  // These texts hit both sides of each pattern: some hold a literal run yet do not match, some
  // match only case-insensitively, and there is the empty text, a line feed and a multi-byte
  // character.
  const std::vector<std::string> texts = {
      "wss://bridge.example.com:443/ws",
      "bridge-example-com",
      "bridgeXexampleYcom",
      "BRIDGE.EXAMPLE.COM",
      "a.b",
      "ab",
      "abbc",
      "ac",
      "x.*y",
      "",
      "caf\xC3\xA9.example",
      "a\nb",
  };
  // Some patterns have a usable literal and some do not. "a\x2eb" spells a dot with a hex escape.
  // "a.b|ac" matches "ac", which holds no run of its first branch.
  const std::vector<std::string> patterns = {
      R"(bridge\.example\.com)",
      "bridge.example.com",
      "example",
      "a.b",
      "ab*c",
      "a.*b",
      R"(\.\*)",
      "(?i)bridge",
      "^ab$",
      "",
      "caf.",
      R"(a\x2eb)",
      "a.b|ac",
  };
  Re2PatternEngine engine;
  for (const std::string& pattern : patterns) {
    SCOPED_TRACE(pattern);
    Result<std::unique_ptr<Pattern>> got = engine.Compile(pattern);
    ASSERT_TRUE(got.ok());
    // The reference is an RE2 built with default options from the same pattern. 13 patterns times
    // 12 texts gives 156 comparisons.
    RE2 re(pattern);
    for (const std::string& text : texts) {
      EXPECT_EQ(got.value()->Search(text), RE2::PartialMatch(text, re)) << text;
    }
  }
}

}  // namespace
}  // namespace vindle

/*
 * Tests that the ASCII helpers ignore the locale and touch only ASCII bytes, covering case
 * folding, control-byte detection with and without tabs, and blank trimming.
 */
#include "app/internal/base/ascii.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace vindle {
namespace {

TEST(AsciiTest, LowerCasingTouchesOnlyAsciiCapitals) {
  // A Latin-1 locale would lower-case 0xC9 (E with acute accent) to 0xE9.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  // The lone 0xC9 and the UTF-8 pair C3 89 both survive, as do @, [, ` and {, the punctuation just
  // outside A-Z and a-z.
  EXPECT_EQ(AsciiLower("GZip\xC9\xC3\x89 ]@[`{"), "gzip\xC9\xC3\x89 ]@[`{");
  EXPECT_TRUE(EqualsIgnoreAsciiCase("Directory.TEST", "directory.test"));
  EXPECT_FALSE(EqualsIgnoreAsciiCase("directory.test", "directory.tes"));
  EXPECT_FALSE(EqualsIgnoreAsciiCase("\xC9", "\xE9"));
  EXPECT_EQ(LowerFirst("Connection refused"), "connection refused");
  EXPECT_EQ(LowerFirst(""), "");
  EXPECT_EQ(LowerFirst("A"), "a");
  EXPECT_EQ(LowerFirst("URL using bad format"), "URL using bad format");
  EXPECT_EQ(LowerFirst("SSL connect error"), "SSL connect error");
  // A text starting with a non-ASCII byte comes back unchanged, because its first byte is no ASCII
  // capital.
  EXPECT_EQ(LowerFirst("\xC3\x89t\xC3\xA9"), "\xC3\x89t\xC3\xA9");
}

TEST(AsciiTest, ControlBytesAreBelowBlankAndDel) {
  struct Case {
    std::string text;
    bool control, control_but_tab;
  };
  for (const Case& c : {
           // A tab counts as a control only when tab_allowed is false; CR, LF, NUL and DEL count
           // either way.
           Case{"key", false, false}, Case{"a b", false, false},
           Case{"a\tb", true, false}, Case{"a\r\nb", true, true},
           Case{std::string("a\0b", 3), true, true}, Case{"a\x7f", true, true},
           Case{"\xc3\xa9\x80\xff", false, false},  // bytes above ASCII
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(HasControlByte(c.text), c.control);
    EXPECT_EQ(HasControlByte(c.text, /*tab_allowed=*/true), c.control_but_tab);
  }
}

TEST(AsciiTest, TrimBlanksRemovesOnlyBlanksAndTabs) {
  EXPECT_EQ(TrimBlanks(" \t gzip \t"), "gzip");
  EXPECT_EQ(TrimBlanks(" \t "), "");
  EXPECT_EQ(TrimBlanks("\r\ngzip\n"), "\r\ngzip\n");
  EXPECT_EQ(TrimBlanks("a b"), "a b");
}

}  // namespace
}  // namespace vindle

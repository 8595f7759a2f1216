#include "app/internal/platform/http/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vindle {
namespace {

TEST(UrlTest, ParsesOrSaysWhyNot) {
  struct Case {
    std::string text;
    std::string failure;  // "" parses
    std::string request = "";
    std::string display = "";
  };
  const std::vector<Case> cases = {
      {"https://h.example/api/", "", "https://h.example/api/",
       "https://h.example/api/"},
      {"https://h.example:8443/p/api/", "", "https://h.example:8443/p/api/",
       "https://h.example:8443/p/api/"},
      {"https://u:pw@h.example/a#frag", "", "https://h.example/a",
       "https://u:***@h.example/a#frag"},
      {"https://a b/api/",
       R"(parse "https://a b/api/": invalid character " " in host name)"},
      {"https://u:secret@a b/api/",
       R"(parse "https://u:***@a b/api/": invalid character " " in host name)"},
      {"https://h.example\n/api/",
       R"(parse "https://h.example\n/api/": invalid control character in URL)"},
      {"https://h.example:99999/",
       R"(parse "https://h.example:99999/": invalid port after host)"},
      {"https:///api/", R"(parse "https:///api/": missing host in URL)"},
      {"https://h.example/a/../b/api/", "", "https://h.example/a/../b/api/",
       "https://h.example/a/../b/api/"},
      {"https://dir\xc3\xa9.example/api/",
       "parse \"https://dir\xc3\xa9.example/api/\": invalid character "
       "\"\xc3\xa9\" in host name"},
      {"https://dir\xff.example/api/",
       R"(parse "https://dir\xff.example/api/": invalid character "\xff" in host name)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Url> u = Url::Parse(c.text);
    if (!c.failure.empty()) {
      ASSERT_FALSE(u.ok());
      EXPECT_EQ(u.error().text(), c.failure);
      continue;
    }
    ASSERT_TRUE(u.ok()) << u.error().text();
    EXPECT_EQ(u.value().ForRequest(), c.request);
    EXPECT_EQ(u.value().ForDisplay(), c.display);
  }
}

// A "%" begins an escape: "%" and two hexadecimal digits, wherever it
// stands. In a host name an escape stands for a byte the name could hold as
// written; the user information is never sent and not looked at.
TEST(UrlTest, PercentSignsBeginEscapes) {
  struct Case {
    std::string text;
    std::string reason;        // "" parses
    std::string request = "";  // what is sent when it parses
  };
  const std::vector<Case> cases = {
      {"https://h.example/a%zz/api/", R"(invalid URL escape "%zz")"},
      {"https://h.example/a%/api/", R"(invalid URL escape "%/a")"},
      {"https://h.example/a%4", R"(invalid URL escape "%4")"},
      {"https://h.example/%", R"(invalid URL escape "%")"},
      {"https://h.example/%41%G1", R"(invalid URL escape "%G1")"},
      {"https://h.example/a?q=%zz", R"(invalid URL escape "%zz")"},
      {"https://h.example/a#%zz", R"(invalid URL escape "%zz")"},
      {"https://h%zz.example/a", R"(invalid URL escape "%zz")"},
      {"https://h.example%/a", R"(invalid URL escape "%")"},
      {"https://h%4:8443/a", R"(invalid URL escape "%4:")"},
      {"https://[::1%zz]/a", R"(invalid URL escape "%zz")"},
      {"https://h%20.example/a", R"(invalid URL escape "%20")"},
      {"https://h%25.example/a", R"(invalid URL escape "%25")"},
      {"https://h%2F.example/a", R"(invalid URL escape "%2F")"},
      {"https://h%00.example/a", R"(invalid URL escape "%00")"},
      {"https://m%C3%A9dia.example/a", R"(invalid URL escape "%C3")"},
      // The first fault in the host is the one named.
      {"https://a%zz b/", R"(invalid URL escape "%zz")"},
      {"https://a b%zz/", R"(invalid character " " in host name)"},
      // Sent as before.
      {"https://h.example/a%41%2f%C3%A9?q=%7E#%41", "",
       "https://h.example/a%41%2f%C3%A9?q=%7E"},
      {"https://h%2Dx%2E%5F%7Ey%41:8443/", "", "https://h-x._~yA:8443/"},
      {"https://[fe80::1%25lo]/a", "", "https://[fe80::1]/a"},
      {"https://u%zz:p%@h.example/a", "", "https://h.example/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Url> u = Url::Parse(c.text);
    if (!c.reason.empty()) {
      ASSERT_FALSE(u.ok()) << u.value().ForRequest();
      EXPECT_EQ(u.error().text(), "parse \"" + c.text + "\": " + c.reason);
      continue;
    }
    ASSERT_TRUE(u.ok()) << u.error().text();
    EXPECT_EQ(u.value().ForRequest(), c.request);
  }
}

TEST(UrlTest, MaskPasswordWhetherItParsesOrNot) {
  struct Case {
    std::string text, want;
  };
  for (const Case& c : std::vector<Case>{
           {"https://u:pw@h/x", "https://u:***@h/x"},
           {"https:/u:pw@h/x", "https:/u:***@h/x"},
           {"https:u:pw@h/x", "https:u:***@h/x"},
           {"https:\\\\u:pw@h\\x", "https:\\\\u:***@h\\x"},
           {"u:pw@h/x", "u:***@h/x"},
           {"//u:p@ss@h/x", "//u:***@h/x"},
           {"https://u@h/x", "https://u@h/x"},
           {"https://h/x?u:pw@y", "https://h/x?u:pw@y"},
           {"/a:b@c", "/a:b@c"},
           {"", ""},
       }) {
    EXPECT_EQ(MaskPassword(c.text), c.want) << c.text;
  }
}

TEST(UrlTest, ResolvesLocations) {
  Url base = Url::Parse("https://h.example:8443/a/b?q").value();
  struct Case {
    std::string location, want;
  };
  for (const Case& c : std::vector<Case>{
           {"/x", "https://h.example:8443/x"},
           {"c", "https://h.example:8443/a/c"},
           {"../c?d=1", "https://h.example:8443/c?d=1"},
           {"//o.example/y", "https://o.example/y"},
           {"http://o.example:81/z", "http://o.example:81/z"},
           // The server's own path is followed as it wrote it.
           {"/a%zz", "https://h.example:8443/a%zz"},
           {"//o%2Eexample/", "https://o.example/"},
       }) {
    Result<Url> u = base.Resolve(c.location);
    ASSERT_TRUE(u.ok()) << c.location << ": " << u.error().text();
    EXPECT_EQ(u.value().ForRequest(), c.want);
  }
  // A host that no lookup could find.
  for (const Case& c : std::vector<Case>{
           {"//o%zz.example/y", R"(invalid URL escape "%zz")"},
           {"https://o%20.example/y", R"(invalid URL escape "%20")"},
       }) {
    Result<Url> u = base.Resolve(c.location);
    ASSERT_FALSE(u.ok()) << c.location << ": " << u.value().ForRequest();
    EXPECT_EQ(u.error().text(), c.want);
  }
  EXPECT_TRUE(base.SameHost(Url::Parse("https://H.EXAMPLE:8443/").value()));
  EXPECT_TRUE(base.SameHost(Url::Parse("http://h.example:81/").value()));
  EXPECT_FALSE(base.SameHost(Url::Parse("https://a.h.example:8443/").value()));
  EXPECT_FALSE(base.SameHost(Url::Parse("https://h.example.o/").value()));
}

}  // namespace
}  // namespace vindle

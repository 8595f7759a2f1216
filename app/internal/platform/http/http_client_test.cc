/*
 * Tests CurlHttpClient::Get against local HTTPS servers scripted in JSON through TestServer,
 * checking both what goes out on the wire and what comes back. Most tests call Fetch, which builds
 * a fresh client and Deadline per call. They then compare the server's recorded requests, what the
 * sink received, the error text and its Error::Kind, and the BodyEnd of the response. The two
 * sinks model the BodySink contract: OnHead returning false declines the body, and OnBody
 * returning false stops reading. Some tests change process-wide state (environment variables, a
 * bind mount over /etc/hosts) or fork a child.
 */
#include "app/internal/platform/http/http_client.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/internal/base/quote.h"
#include "testing/fake_clock.h"
#include "testing/https_test.h"
#include "testing/private_network.h"
#include "testing/test_server.h"

namespace vindle {
namespace {

using test::FakeClock;

using test::TestServer;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Keeps whatever the client hands over.
class Collect : public BodySink {
 public:
  // want is what OnHead returns, so false declines the body. stop_after makes OnBody return false
  // once the kept body reaches that many bytes; the default SIZE_MAX never stops.
  explicit Collect(bool want = true, size_t stop_after = SIZE_MAX)
      : want_(want), stop_after_(stop_after) {}
  // Counting heads lets tests tell a response that was handed over once (heads == 1) from a Get
  // that failed before any head reached the sink (heads == 0).
  bool OnHead(const ResponseHead& h) override {
    head = h;
    ++heads;
    return want_;
  }
  // The chunk is appended before the check, so the body can pass stop_after by up to one chunk.
  // With stop_after 1 and a first chunk "[1,", the body holds 3 bytes and reading stops.
  bool OnBody(std::string_view c) override {
    body.append(c);
    return body.size() < stop_after_;
  }
  ResponseHead head;
  int heads = 0;
  std::string body;

 private:
  bool want_;
  size_t stop_after_;
};

// Takes every byte and keeps none.
class Discard : public BodySink {
 public:
  // Used where bodies are endless, so memory stays flat while the client reads until its deadline.
  bool OnHead(const ResponseHead&) override { return true; }
  bool OnBody(std::string_view c) override {
    // Only the count is kept; nothing in the shown tests reads it.
    bytes += c.size();
    return true;
  }
  size_t bytes = 0;
};

// result starts as an error so an Outcome that never ran cannot pass for a success; seconds is
// wall time around Get.
struct Outcome {
  Result<Response> result = Error("not run");
  double seconds = 0;

  // How the body ended: "" for a clean end, else the failure's text.
  std::string End() const {
    // "(failed)" keeps a failed Get apart from a body that ended cleanly, which gives "".
    if (!result.ok()) return "(failed)";
    const BodyEnd& e = result.value().body_end;
    return e.failure.ok() ? "" : e.failure.error().text();
  }
  // Calls value() unchecked, so callers use it only after asserting that result is ok.
  BodyEnd::Way Way() const { return result.value().body_end.way; }
};

// By default one X-Auth-Token header with value "key" is sent, which the redirect tests expect on
// every same-host hop. The timeout defaults to 10 seconds, well above the timing bounds the tests
// assert.
Outcome Fetch(const std::string& url_text, BodySink* handler,
              std::vector<HttpHeader> headers = {{"X-Auth-Token", "key"}},
              std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  Outcome o;
  // The clock starts before the Deadline and the client are made, so seconds also covers their
  // construction.
  const auto start = std::chrono::steady_clock::now();
  const Deadline deadline(timeout);
  // A new client per call, with a fixed user agent that SendsExactlyTheExpectedHeaders checks byte
  // for byte.
  CurlHttpClient client("vindle-test/1 (abc)");
  o.result = client.Get(url_text, headers, deadline, handler);
  o.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  return o;
}

std::string Text(const Outcome& o) {
  // Serves both as the compared text and as the message printed when an assertion fails.
  return o.result.ok() ? "(ok)" : o.result.error().text();
}

std::string Https(const TestServer& s, const std::string& path = "/x") {
  // The path defaults to "/x"; the host and port come from the server, so each test reaches its
  // own server.
  return "https://" + s.HostPort() + path;
}

class HttpClientTest : public test::HttpsTest {};

TEST_F(HttpClientTest, SendsExactlyTheExpectedHeaders) {
  struct Case {
    std::string key, sent;
  };
  // The header value is trimmed of outer spaces and tabs but otherwise sent as given: "  key \t"
  // goes out as "key", inner blanks and UTF-8 bytes stay, and an all-blank value goes out empty.
  for (const Case& c : std::vector<Case>{{"key", "key"},
                                         {"  key \t", "key"},
                                         {"a b\tc", "a b\tc"},
                                         {"   ", ""},
                                         {"k\xc3\xa9y", "k\xc3\xa9y"}}) {
    // A new server per case keeps Requests() to this case's single request.
    TestServer server(R"({"default": {"body": "ok"}})");
    Collect h;
    Outcome o =
        Fetch(Https(server, "/api/x?q=1"), &h, {{"X-Auth-Token", c.key}});
    ASSERT_TRUE(o.result.ok()) << Text(o);
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].version, "HTTP/1.1");
    EXPECT_EQ(reqs[0].target, "/api/x?q=1");
    // UnorderedElementsAre allows any order but no extra header, so the client adds nothing beyond
    // these four.
    EXPECT_THAT(reqs[0].Names(),
                UnorderedElementsAre("Host", "User-Agent", "Accept-Encoding",
                                     "X-Auth-Token"));
    EXPECT_THAT(reqs[0].Values("Host"), ElementsAre(server.HostPort()));
    EXPECT_THAT(reqs[0].Values("User-Agent"),
                ElementsAre("vindle-test/1 (abc)"));
    // Both codings are advertised; DecodesContentByItsEncoding checks that each is decoded.
    EXPECT_THAT(reqs[0].Values("Accept-Encoding"),
                ElementsAre("gzip, deflate"));
    EXPECT_THAT(reqs[0].Values("X-Auth-Token"), ElementsAre(c.sent))
        << "key " << Quote(c.key);
  }
}

TEST_F(HttpClientTest, RefusesKeysThatCouldInjectHeadersBeforeSending) {
  // std::string("a\0b", 3) uses the length constructor so the NUL byte stays in the key; a plain
  // literal would end at it.
  for (const std::string& key :
       {std::string("a\r\nX-Evil: 1"), std::string("a\nb"), std::string("a\rb"),
        std::string("a\0b", 3), std::string("a\x7f"), std::string("\x01")}) {
    TestServer server(R"({"default": {"body": "ok"}})");
    Collect h;
    Outcome o = Fetch(Https(server), &h, {{"X-Auth-Token", key}});
    ASSERT_FALSE(o.result.ok());
    // The error names the header but never its value, which the next check confirms for every bad
    // key.
    EXPECT_EQ(Text(o), "Get \"" + Https(server) +
                           "\": invalid header field value for "
                           "\"X-Auth-Token\"");
    EXPECT_THAT(Text(o), Not(HasSubstr(key)));
    EXPECT_FALSE(o.result.error().Is(Error::Kind::kTemporary));
    // No request reached the server and no head reached the sink, so the value is refused before
    // anything is sent.
    EXPECT_THAT(server.Requests(), IsEmpty());
    EXPECT_EQ(h.heads, 0);
  }
}

TEST_F(HttpClientTest, DecodesContentByItsEncoding) {
  // The quotes are backslash-escaped because doc is spliced into a JSON string; the server reads
  // it back as {"clusters":[]}, the body the handler expects.
  const std::string doc = R"({\"clusters\":[]})";
  struct Case {
    const char* name;
    std::string response;  // JSON of the scripted response
    std::string body;      // what the handler gets
    std::string failure;   // or how Get fails
  };
  const std::string json = R"(["Content-Type", "application/json"])";
  // The coding name is matched after trimming and without regard to case (" GZip "). An empty gzip
  // body decodes to an empty body. An unknown coding such as "br" fails Get. A body whose gzip
  // header is bad or cut short fails Get itself, with status 200 or 500, rather than only ending
  // the body.
  const std::vector<Case> cases = {
      {"identity",
       R"({"headers": [)" + json + R"(], "body": ")" + doc + R"("})",
       R"({"clusters":[]})", ""},
      {"gzip",
       R"({"headers": [)" + json +
           R"(, ["Content-Encoding", "gzip"]], "body": ")" + doc +
           R"(", "encode": "gzip"})",
       R"({"clusters":[]})", ""},
      {"gzip, trimmed and in capitals",
       R"({"headers": [["Content-Encoding", " GZip "]], "body": "hi",
           "encode": "gzip"})",
       "hi", ""},
      {"raw deflate",
       R"({"headers": [)" + json +
           R"(, ["Content-Encoding", "deflate"]], "body": ")" + doc +
           R"(", "encode": "deflate"})",
       R"({"clusters":[]})", ""},
      {"gzip, empty body",
       R"({"headers": [["Content-Encoding", "gzip"]], "body": ""})", "", ""},
      {"br", R"({"headers": [["Content-Encoding", "br"]], "body": "x"})", "",
       "no decoder found for content encoding \"br\""},
      {"gzip, bad header",
       R"({"headers": [)" + json +
           R"(, ["Content-Encoding", "gzip"]], "body": "not gzip at all"})",
       "", "gzip: invalid header"},
      {"gzip, bad header, body not wanted",
       R"({"status": 500, "headers": [)" + json +
           R"(, ["Content-Encoding", "gzip"]], "body": "not gzip at all"})",
       "", "gzip: invalid header"},
      {"gzip, cut inside its header",
       R"({"headers": [["Content-Encoding", "gzip"]], "body_b64": "H4sI"})", "",
       "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(R"({"default": )" + c.response + "}");
    Collect h;
    Outcome o = Fetch(Https(server), &h);
    // A case with a failure text expects Get to fail with exactly that text, not marked temporary.
    if (!c.failure.empty()) {
      ASSERT_FALSE(o.result.ok());
      EXPECT_EQ(Text(o), c.failure);
      EXPECT_FALSE(o.result.error().Is(Error::Kind::kTemporary));
      continue;
    }
    ASSERT_TRUE(o.result.ok()) << Text(o);
    EXPECT_EQ(h.body, c.body);
    // Successful cases must also end their body cleanly, not just deliver the bytes.
    EXPECT_EQ(o.End(), "");
  }
}

// Every body is a stream whatever its type: how it broke off comes back
// with the response, an early end told apart from a failure.
TEST_F(HttpClientTest, BodyEndTellsHowTheBodyEnded) {
  using Way = BodyEnd::Way;
  // way tells a clean end (kComplete), a body shorter than promised (kCutShort) and a broken
  // stream (kFailed) apart; end holds the failure text.
  struct Case {
    const char* name;
    std::string type;
    std::string extra;  // more members of the scripted response
    std::string body;   // what the sink gets
    std::string end;    // how the stream ended ("" cleanly)
    Way way;
  };
  // Every response sends the 5-byte body {"a":. A declared length of 100 makes it cut short,
  // whatever the content type. Chunked or close-delimited framing makes closing after it a
  // complete end. Truncated gzip is cut short even when close-delimited, because the decoder sees
  // its stream stop. Corrupt gzip data leaves Get successful and ends the body kFailed, unlike the
  // bad gzip header above, which fails Get.
  const std::vector<Case> cases = {
      {"json cut short", "application/json", R"("length": 100)",
       "{\"a\":", "unexpected EOF", Way::kCutShort},
      {"xml cut short", "text/xml; charset=utf-8", R"("length": 100)",
       "{\"a\":", "unexpected EOF", Way::kCutShort},
      {"text cut short", "text/plain", R"("length": 100)",
       "{\"a\":", "unexpected EOF", Way::kCutShort},
      {"no type, cut short", "", R"("length": 100)",
       "{\"a\":", "unexpected EOF", Way::kCutShort},
      {"json gzip cut short", "application/json",
       R"("encode": "gzip", "truncate": 10,
          "headers": [["Content-Type", "application/json"],
                      ["Content-Encoding", "gzip"]])",
       "", "unexpected EOF", Way::kCutShort},
      {"gzip cut short inside its data, close-delimited", "application/json",
       R"("encode": "gzip", "truncate": 12, "length": "none",
          "headers": [["Content-Type", "application/json"],
                      ["Content-Encoding", "gzip"]])",
       "{", "unexpected EOF", Way::kCutShort},
      {"json chunked", "application/json", R"("length": "chunked")",
       "{\"a\":", "", Way::kComplete},
      {"json close-delimited", "application/json", R"("length": "none")",
       "{\"a\":", "", Way::kComplete},
      {"json gzip corrupt", "application/json",
       R"("body_b64": "H4sIAAAAAAAAA///", "headers":
          [["Content-Type", "application/json"], ["Content-Encoding", "gzip"]])",
       "", "flate: corrupt input", Way::kFailed},
      {"text gzip corrupt", "text/plain",
       R"("body_b64": "H4sIAAAAAAAAA///", "headers":
          [["Content-Type", "text/plain"], ["Content-Encoding", "gzip"]])",
       "", "flate: corrupt input", Way::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The JSON escapes make the server send {"a":, 5 bytes, which is what the non-gzip cases
    // expect the sink to get.
    std::string response = R"({"body": "{\"a\":")";
    // Content-Type is added only when extra has no headers of its own, so the script never carries
    // two "headers" members.
    if (c.extra.find("\"headers\"") == std::string::npos) {
      response += R"(, "headers": [["Content-Type", ")" + c.type + "\"]]";
    }
    response += ", " + c.extra + "}";
    TestServer server(std::string(R"({"default": )") + response + "}");
    Collect h;
    Outcome o = Fetch(Https(server), &h);
    ASSERT_TRUE(o.result.ok()) << Text(o);
    EXPECT_EQ(h.body, c.body);
    EXPECT_EQ(o.End(), c.end);
    EXPECT_EQ(o.Way(), c.way);
    // No redirect took place, so the response's url is the one requested.
    EXPECT_EQ(o.result.value().url, Https(server));
  }
}

// A connection reset after 5 of 100 declared bytes is reported in the body end as kFailed, with
// the TCP read error as its text; Get still succeeds.
TEST_F(HttpClientTest, ResetInsideTheBody) {
  for (const std::string& type :
       std::vector<std::string>{"application/json", "text/plain"}) {
    SCOPED_TRACE(type);
    TestServer server(R"({"default": {"headers": [["Content-Type", ")" + type +
                      R"("]], "body": "{\"a\":", "length": 100,
                      "truncate": 5, "then": "reset"}})");
    Collect h;
    Outcome o = Fetch(Https(server), &h);
    // The stream broke: the response says so, Get succeeds.
    ASSERT_TRUE(o.result.ok()) << Text(o);
    EXPECT_EQ(o.Way(), BodyEnd::Way::kFailed);
    EXPECT_THAT(o.End(), ::testing::StartsWith("read tcp 127.0.0.1:"));
    EXPECT_THAT(o.End(), EndsWith("read: connection reset by peer"));
  }
}

// The server never ends its body and the sink stops after its first chunk. An end of "" means that
// a stop by the sink counts as clean. Taking under 2 of the 10 seconds allowed shows the client
// stopped reading.
TEST_F(HttpClientTest, StopsReadingOnceTheHandlerHasEnough) {
  TestServer server(R"({"default": {"headers": [["Content-Type",
      "application/json"]], "body": "[1,2,3]", "action": "endless"}})");
  Collect h(true, 1);
  Outcome o = Fetch(Https(server), &h);
  ASSERT_TRUE(o.result.ok()) << Text(o);
  EXPECT_FALSE(h.body.empty());
  EXPECT_EQ(o.End(), "");
  EXPECT_LT(o.seconds, 2);
}

// The sink declines every body. The head arrives once and no byte follows, and Get returns within
// 5 seconds even for a 204 with an endless body, an endless error body, or a gzip body that
// inflates to 100,000,000 bytes (10 bytes repeated 10,000,000 times).
TEST_F(HttpClientTest, BodiesThatAreNotWantedAreNotHandedOver) {
  struct Case {
    const char* name;
    std::string response;
  };
  for (const Case& c : std::vector<Case>{
           {"204 that never ends its body",
            R"({"status": 204, "body": "x", "action": "endless"})"},
           {"json that never ends", R"({"status": 500, "headers":
               [["Content-Type", "application/json"]], "body": "x",
               "action": "endless"})"},
           {"text gzip bomb", R"({"status": 500, "headers":
               [["Content-Encoding", "gzip"]], "body": "0000000000",
               "repeat": 10000000, "encode": "gzip"})"},
       }) {
    SCOPED_TRACE(c.name);
    TestServer server(R"({"default": )" + c.response + "}");
    Collect h(false);
    Outcome o = Fetch(Https(server), &h);
    ASSERT_TRUE(o.result.ok()) << Text(o);
    EXPECT_EQ(h.heads, 1);
    EXPECT_EQ(h.body, "");
    EXPECT_LT(o.seconds, 5);
  }
}

// /r1 -> /r2 -> ... -> /r<n+1>, which answers 200. Locations alternate
// between relative and absolute forms and run through the redirect codes.
std::string RedirectChain(int redirects) {
  // Indexed by i % 5, so hop 1 is 302, hop 2 is 303, hop 5 is 301, and so on.
  const int codes[] = {301, 302, 303, 307, 308};
  std::string s = R"({"routes": {)";
  // For 9 redirects: /r1 through /r9 each redirect, and /r10 answers "done".
  for (int i = 1; i <= redirects; ++i) {
    const std::string next = "/r" + std::to_string(i + 1);
    const std::string loc = i % 2 ? next
                                  : "https://127.0.0.1:{port}" + next +
                                        "?from=" + std::to_string(i);
    // Each route ends in ", " so the next one, or the final route below, can follow it directly.
    s += "\"/r" + std::to_string(i) + R"(": [{"status": )" +
         std::to_string(codes[i % 5]) + R"(, "headers": [["Location", ")" +
         loc + R"("]], "body": "moved"}], )";
  }
  s += "\"/r" + std::to_string(redirects + 1) + R"(": [{"body": "done"}]}})";
  return s;
}

TEST_F(HttpClientTest, FollowsNineRedirectsAndRefusesTheTenth) {
  {
    // Nine redirects plus the final answer make 10 requests.
    TestServer server(RedirectChain(9));
    Collect h;
    Outcome o = Fetch(Https(server, "/r1"), &h);
    ASSERT_TRUE(o.result.ok()) << Text(o);
    EXPECT_EQ(h.body, "done");
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 10u);
    // Request index 2 is the one made for hop 2's absolute Location, so it carries its query.
    EXPECT_EQ(reqs[2].target, "/r3?from=2");
    for (const auto& r : reqs) {
      // Every hop stays on the same host over https, so the key goes along each time.
      EXPECT_THAT(r.Values("X-Auth-Token"), ElementsAre("key")) << r.target;
    }
  }
  {
    // With 10 redirects, /r10 sends the tenth, to /r11?from=10 (hop 10 is even, hence absolute).
    // The client stops without requesting it and names that URL in the error, and no head reaches
    // the sink.
    TestServer server(RedirectChain(10));
    Collect h;
    Outcome o = Fetch(Https(server, "/r1"), &h);
    ASSERT_FALSE(o.result.ok());
    EXPECT_EQ(Text(o), "Get \"" + Https(server, "/r11?from=10") +
                           "\": stopped after 10 redirects");
    EXPECT_FALSE(o.result.error().Is(Error::Kind::kTemporary));
    EXPECT_EQ(server.Requests().size(), 10u);
    EXPECT_EQ(h.heads, 0);
  }
}

// A chain to one origin keeps its connection when the redirects' bodies
// are small; a body past 64 KiB is not read, and the connection closes.
TEST_F(HttpClientTest, RedirectChainKeepsItsConnection) {
  struct Case {
    const char* name;
    std::string body;
    int repeat;
    bool one_connection;
  };
  // Each body is the text repeated, so "x" times 65536 is exactly 64 KiB and still keeps the
  // connection, while 65537 bytes closes it. /a uses a declared length and /b chunked framing, so
  // both framings are covered.
  for (const Case& c :
       std::vector<Case>{{"empty bodies", "", 1, true},
                         {"small bodies", "moved", 100, true},
                         {"64 KiB bodies", "x", 65536, true},
                         {"larger bodies", "x", 65537, false}}) {
    SCOPED_TRACE(c.name);
    TestServer server(R"({"routes": {
        "/a": [{"status": 302, "headers": [["Location", "/b"]], "body": ")" +
                      c.body + R"(", "repeat": )" + std::to_string(c.repeat) +
                      R"(}],
        "/b": [{"status": 307, "headers": [["Location", "/c"]], "body": ")" +
                      c.body + R"(", "repeat": )" + std::to_string(c.repeat) +
                      R"(, "length": "chunked"}],
        "/c": [{"body": "done"}]}})");
    Collect h;
    Outcome o = Fetch(Https(server, "/a"), &h);
    ASSERT_TRUE(o.result.ok()) << Text(o);
    EXPECT_EQ(h.body, "done");
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 3u);
    // The server records a connection per request; the chain kept one connection only if all three
    // match.
    EXPECT_EQ(reqs[0].connection == reqs[1].connection &&
                  reqs[1].connection == reqs[2].connection,
              c.one_connection);
  }
}

// Whatever a Location holds, its password never shows; a head larger than
// libcurl takes is named as such.
TEST_F(HttpClientTest, BadLocationsAndHeads) {
  struct Case {
    const char* name;
    std::string location;
    std::string cause;  // how the text ends
  };
  // 1 << 20 = 1,048,576 bytes, used as a Location path that alone makes the head too large.
  const std::string big(1 << 20, 'a');
  const std::vector<Case> cases = {
      {"one slash", "https:/u:PASSWORD@a b/x",
       R"(failed to parse Location header "https:/u:***@a b/x": invalid character " " in host name)"},
      {"no slash", "https:u:PASSWORD@a b/x",
       R"(failed to parse Location header "https:u:***@a b/x": invalid character " " in host name)"},
      // Two backslashes once the server's script (JSON) is read.
      {"backslashes", "https:\\\\\\\\u:PASSWORD@a b/x",
       R"(failed to parse Location header "https:\\\\u:***@a b/x": invalid character " " in host name)"},
      {"two slashes", "https://u:PASSWORD@a b/x",
       R"(failed to parse Location header "https://u:***@a b/x": invalid character " " in host name)"},
      {"escape in the host", "https://u:PASSWORD@o%zz.test/x",
       R"(failed to parse Location header "https://u:***@o%zz.test/x": invalid URL escape "%zz")"},
      {"1 MB", "/" + big, "malformed HTTP response: header too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(R"({"default": {"status": 302, "headers":
        [["Location", ")" +
                      c.location + R"("]]}})");
    Collect h;
    Outcome o = Fetch(Https(server), &h);
    ASSERT_FALSE(o.result.ok());
    EXPECT_THAT(Text(o), EndsWith(c.cause));
    EXPECT_THAT(Text(o), Not(HasSubstr("PASSWORD")));
    EXPECT_FALSE(o.result.error().Is(Error::Kind::kTemporary));
  }
  // A 10 MiB (10 << 20) header value on a normal 200 fails Get, with the URL quoted in front of
  // the cause.
  TestServer server(R"({"default": {"headers": [["X-Big", ")" +
                    std::string(10 << 20, 'b') + R"("]], "body": "x"}})");
  Collect h;
  Outcome o = Fetch(Https(server), &h);
  EXPECT_EQ(Text(o), "Get \"" + Https(server) +
                         "\": malformed HTTP response: header too large");
}

TEST_F(HttpClientTest, PathIsSentAsWritten) {
  // One server for all paths, so back() is the request this iteration just made.
  TestServer server(R"({"default": {"body": "x"}})");
  // Dot segments and doubled slashes are not normalized; the target arrives exactly as given.
  for (const std::string& path :
       {std::string("/a/../b/api/"), std::string("/./x/.."),
        std::string("/a//b")}) {
    Collect h;
    Outcome o = Fetch(Https(server, path), &h);
    ASSERT_TRUE(o.result.ok()) << Text(o);
    EXPECT_EQ(server.Requests().back().target, path);
  }
}

// A URL that does not parse fails before any lookup or request; escapes
// that parse go out as written.
TEST_F(HttpClientTest, UrlIsCheckedBeforeAnythingIsSent) {
  TestServer server(R"({"default": {"body": "x"}})");
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string url;
    std::string reason;  // "" sent
    // Empty reason means the URL must parse and be sent; target is then the request target the
    // server should see.
    std::string target = "";
  };
  // Bad or bare escapes fail in the path, query, fragment or host. A host escape that parses (%2E)
  // is accepted; path and query escapes go out unchanged, and the fragment is not sent.
  const std::vector<Case> cases = {
      {"https://127.0.0.1:" + port + "/a%zz", R"(invalid URL escape "%zz")"},
      {"https://127.0.0.1:" + port + "/a?q=%", R"(invalid URL escape "%")"},
      {"https://127.0.0.1:" + port + "/a#%zz", R"(invalid URL escape "%zz")"},
      {"https://127.0.0.1%zz:" + port + "/a", R"(invalid URL escape "%zz")"},
      {"https://127.0.0.1%20:" + port + "/a", R"(invalid URL escape "%20")"},
      {"https://127.0.0%2E1:" + port + "/a%41%2F?q=%7E#%41", "",
       "/a%41%2F?q=%7E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The server is shared by all cases, so sends are counted against the total before this case.
    const size_t before = server.Requests().size();
    Collect h;
    Outcome o = Fetch(c.url, &h);
    if (c.reason.empty()) {
      ASSERT_TRUE(o.result.ok()) << Text(o);
      ASSERT_EQ(server.Requests().size(), before + 1);
      EXPECT_EQ(server.Requests().back().target, c.target);
      continue;
    }
    // The text is "parse ", the quoted URL, then the reason, and no request was added.
    EXPECT_EQ(Text(o), "parse " + Quote(c.url) + ": " + c.reason);
    EXPECT_EQ(server.Requests().size(), before);
    ASSERT_FALSE(o.result.ok());
    EXPECT_FALSE(o.result.error().Is(Error::Kind::kNameResolution));
    EXPECT_FALSE(o.result.error().Is(Error::Kind::kTemporary));
  }
}

TEST_F(HttpClientTest, ResponsesThatAreNotFollowedAreFinal) {
  for (
      const char* response :
      {R"({"status": 302, "body": "no location"})",
       R"({"status": 300, "headers": [["Location", "/r2"]]})",
       R"({"status": 304, "headers": [["Location", "/r2"]], "length": "none"})"}) {
    TestServer server(std::string(R"({"default": )") + response + "}");
    Collect h;
    Outcome o = Fetch(Https(server), &h);
    ASSERT_TRUE(o.result.ok()) << Text(o);
    EXPECT_EQ(server.Requests().size(), 1u) << response;
  }
}

TEST_F(HttpClientTest, CookiesCarryAcrossTheRedirectChain) {
  // The cookie is set on the redirect itself, so only the next hop of the same Get can carry it.
  TestServer server(R"({"routes": {
      "/a": [{"status": 302, "headers": [["Location", "/b"],
              ["Set-Cookie", "session=s1; Path=/"]]}],
      "/b": [{"body": "ok"}]}})");
  Collect h;
  Outcome o = Fetch(Https(server, "/a"), &h);
  ASSERT_TRUE(o.result.ok()) << Text(o);
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_THAT(reqs[0].Values("Cookie"), IsEmpty());
  // Only name=value goes back; the Path attribute is not sent.
  EXPECT_THAT(reqs[1].Values("Cookie"), ElementsAre("session=s1"));
}

// The key goes to the host the caller named, on any port, over https only:
// every request of a redirect chain, as the servers saw it.
TEST_F(HttpClientTest, KeyFollowsTheHostOverHttpsOnAnyPort) {
  ASSERT_TRUE(
      test::BindMount(test::WriteTempFile("127.0.0.1 localhost directory.test "
                                          "api.directory.test other.test\n"),
                      "/etc/hosts")
          .ok());
  struct Case {
    std::string name, location;
    // Every request of the chain: "<Host> <target>", with " +key" when the
    // key went along. {port} is the port of the first request, {other}
    // another https port, {plain} a plain http port.
    std::vector<std::string> requests;
  };
  // The key goes along when the host matches the first one without regard to case, over https on
  // any port. It is dropped for another host, a subdomain, or plain http, and goes along again
  // once the chain returns to the first host.
  const std::vector<Case> cases = {
      {"same host, same port",
       "https://directory.test:{port}/landed",
       {"directory.test:{port} /start +key",
        "directory.test:{port} /landed +key"}},
      {"same host, other port",
       "https://directory.test:{other}/landed",
       {"directory.test:{port} /start +key",
        "directory.test:{other} /landed +key"}},
      {"same host in capitals, other port",
       "https://DIRECTORY.TEST:{other}/landed",
       {"directory.test:{port} /start +key",
        "DIRECTORY.TEST:{other} /landed +key"}},
      {"other host",
       "https://other.test:{port}/landed",
       {"directory.test:{port} /start +key", "other.test:{port} /landed"}},
      {"other host, then back",
       "https://other.test:{port}/hop",
       {"directory.test:{port} /start +key", "other.test:{port} /hop",
        "directory.test:{port} /landed +key"}},
      {"subdomain",
       "https://api.directory.test:{port}/landed",
       {"directory.test:{port} /start +key",
        "api.directory.test:{port} /landed"}},
      {"same host over http",
       "http://directory.test:{plain}/landed",
       {"directory.test:{port} /start +key", "directory.test:{plain} /landed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer other(R"({"default": {"body": "other port"}})");
    // An empty cert makes this server speak plain http; it stands for {plain}.
    TestServer plain(R"({"default": {"body": "plain"}})", {.cert = ""});
    // {other} and {plain} filled in; {port} too when `port` is given (the
    // server fills in its own in the Location it sends).
    auto fill = [&](std::string text, std::string port = "{port}") {
      for (auto [mark, value] :
           {std::pair{"{other}", std::to_string(other.port())},
            std::pair{"{plain}", std::to_string(plain.port())},
            std::pair{"{port}", port}}) {
        for (size_t at; (at = text.find(mark)) != std::string::npos;) {
          text.replace(at, std::string_view(mark).size(), value);
          if (value == mark) break;
        }
      }
      return text;
    };
    // The other two servers already exist, so their ports go into the script; this server's own
    // port is known only once it exists, so it fills in {port} itself.
    TestServer server(R"({"routes": {
        "/start": [{"status": 307, "headers": [["Location", ")" +
                      fill(c.location) + R"("]]}],
        "/hop": [{"status": 302, "headers": [["Location",
            "https://directory.test:{port}/landed"]]}]},
        "default": {"body": "landed"}})");
    const std::string port = std::to_string(server.port());
    Collect sink;
    Outcome o = Fetch("https://directory.test:" + port + "/start", &sink,
                      {{"X-Auth-Token", "secret-key"}});
    ASSERT_TRUE(o.result.ok()) << Text(o);
    // In the order of the chain: no chain here leaves a server and comes
    // back to it.
    std::vector<std::string> got;
    // Requests are read server by server, which matches chain order only because each case uses
    // every server for one unbroken run of hops; the "then back" case stays on this server.
    for (const TestServer* s : {&server, &other, &plain}) {
      for (const auto& r : s->Requests()) {
        std::string line = r.Values("Host").at(0) + " " + r.target;
        // One mark per X-Auth-Token value, so a repeated header would show twice and any other
        // value would show as it is.
        for (const std::string& key : r.Values("X-Auth-Token")) {
          line += key == "secret-key" ? " +key" : " +" + key;
        }
        got.push_back(line);
      }
    }
    std::vector<std::string> want;
    for (const std::string& w : c.requests) {
      // Expected lines use the real port of the first server, matching the Host values the servers
      // recorded.
      want.push_back(fill(w, port));
    }
    EXPECT_EQ(got, want);
  }
}

TEST_F(HttpClientTest, RedirectToAnotherSchemeFails) {
  TestServer server(R"({"default": {"status": 301, "headers":
      [["Location", "ftp://127.0.0.1/file"]]}})");
  Collect h;
  Outcome o = Fetch(Https(server), &h);
  // The error names the ftp URL, not the one first asked for, and only the first request was made.
  EXPECT_EQ(Text(o),
            R"(Get "ftp://127.0.0.1/file": unsupported protocol scheme "ftp")");
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(HttpClientTest, ConnectionFailures) {
  struct Case {
    const char* name;
    std::string cert;      // server certificate ("" no server)
    std::string url_host;  // host to ask for
    std::string cause;     // how the text ends
  };
  // An empty cert means no server at all, only a port that refuses. In each case the text begins
  // with the quoted URL, and it is neither temporary nor a name-resolution error, refusal
  // included.
  const std::vector<Case> cases = {
      {"refused", "", "127.0.0.1", "connect: connection refused"},
      {"untrusted", "untrusted", "127.0.0.1",
       "tls: failed to verify certificate: x509: certificate signed by "
       "unknown authority"},
      {"expired", "expired", "127.0.0.1",
       "tls: failed to verify certificate: x509: certificate has expired or "
       "is not yet valid"},
      {"wrong name", "wrongname", "127.0.0.1",
       "tls: failed to verify certificate: x509: certificate is not valid "
       "for 127.0.0.1"},
      {"wrong name, by name", "wrongname", "localhost",
       "tls: failed to verify certificate: x509: certificate is not valid "
       "for localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TestServer> server;
    int port = test::RefusedPort();
    if (!c.cert.empty()) {
      server = std::make_unique<TestServer>(
          R"({"default": {"body": "x"}})", TestServer::Options{.cert = c.cert});
      port = server->port();
    }
    const std::string url =
        "https://" + c.url_host + ":" + std::to_string(port) + "/x";
    Collect h;
    Outcome o = Fetch(url, &h);
    ASSERT_FALSE(o.result.ok());
    EXPECT_THAT(Text(o), ::testing::StartsWith("Get \"" + url + "\": "));
    EXPECT_THAT(Text(o), EndsWith(c.cause));
    EXPECT_FALSE(o.result.error().Is(Error::Kind::kTemporary));
    EXPECT_FALSE(o.result.error().Is(Error::Kind::kNameResolution));
    if (server) {
      // TLS checks fail during the handshake, so no request reaches the server.
      EXPECT_THAT(server->Requests(), IsEmpty());
    }
  }
}

// The order of the three steps matters: no CA source, then a directory that holds the CA, then a
// file that cannot be read after the directory is removed from the environment.
TEST_F(HttpClientTest, TrustRootsComeFromTheEnvironment) {
  TestServer server(R"({"default": {"body": "x"}})");
  // Without SSL_CERT_FILE the throwaway CA is unknown.
  unsetenv("SSL_CERT_FILE");
  {
    Collect h;
    EXPECT_THAT(Text(Fetch(Https(server), &h)),
                EndsWith("certificate signed by unknown authority"));
  }
  // SSL_CERT_DIR: a hashed directory holding the CA.
  const std::string dir = test::MakeTempDir();
  // openssl rehash adds the hash-named links that a certificate directory lookup goes by; a plain
  // copy of the CA alone would not be found.
  ASSERT_EQ(
      std::system(("cp " + test::TestCerts().ca + " " + dir +
                   "/ca.pem && openssl rehash " + dir + " >/dev/null 2>&1")
                      .c_str()),
      0);
  setenv("SSL_CERT_DIR", dir.c_str(), 1);
  {
    Collect h;
    Outcome o = Fetch(Https(server), &h);
    EXPECT_TRUE(o.result.ok()) << Text(o);
  }
  // A CA file that cannot be read trusts nothing.
  unsetenv("SSL_CERT_DIR");
  setenv("SSL_CERT_FILE", (dir + "/missing.pem").c_str(), 1);
  {
    Collect h;
    EXPECT_THAT(Text(Fetch(Https(server), &h)),
                EndsWith("certificate signed by unknown authority"));
  }
  // The error_code overload keeps a failed cleanup from throwing.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

TEST_F(HttpClientTest, IgnoresProxySettings) {
  // The proxy is plain http and answers 502, so any request routed through it would fail or show
  // up in its requests.
  TestServer proxy(R"({"default": {"status": 502}})", {.cert = ""});
  TestServer server(R"({"default": {"body": "direct"}})");
  const std::string p = "http://" + proxy.HostPort();
  for (const char* name :
       {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    setenv(name, p.c_str(), 1);
  }
  // An empty no_proxy exempts no host, so only ignoring the proxy settings can explain a direct
  // connection.
  setenv("no_proxy", "", 1);
  Collect h;
  Outcome o = Fetch(Https(server), &h);
  // Variables are unset before the assertions so that a failing ASSERT does not leave proxies set
  // for the tests that follow.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY",
                           "all_proxy", "ALL_PROXY", "no_proxy"}) {
    unsetenv(name);
  }
  ASSERT_TRUE(o.result.ok()) << Text(o);
  EXPECT_EQ(h.body, "direct");
  EXPECT_THAT(proxy.Requests(), IsEmpty());
}

TEST_F(HttpClientTest, MalformedAnswers) {
  struct Case {
    const char* name;
    std::string response;
    std::string cause;  // how the text ends; "" for success
  };
  const std::vector<Case> cases = {
      {"closed without an answer", R"({"action": "close"})", "\": EOF"},
      {"reset without an answer", R"({"action": "reset"})",
       "read: connection reset by peer"},
      // "hello\r\n\r\n"
      {"not HTTP", R"({"action": "raw", "raw_b64": "aGVsbG8NCg0K"})", ""},
      // "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length:
      // 2\r\n\r\nhi"
      {"interim answer first",
       R"({"action": "raw", "raw_b64": "SFRUUC8xLjEgMTAwIENvbnRpbnVlDQoNCkhUVFAvMS4xIDIwMCBPSw0KQ29udGVudC1MZW5ndGg6IDINCg0KaGk="})",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(R"({"default": )" + c.response + "}");
    Collect h;
    Outcome o = Fetch(Https(server), &h);
    // This case is picked out by name because its empty cause would otherwise mean success; only
    // the "malformed HTTP response" part of its text is checked.
    if (std::string(c.name) == "not HTTP") {
      ASSERT_FALSE(o.result.ok());
      EXPECT_THAT(Text(o), HasSubstr("malformed HTTP response"));
      continue;
    }
    // The interim case must skip the 100 answer and deliver the final body "hi".
    if (c.cause.empty()) {
      ASSERT_TRUE(o.result.ok()) << Text(o);
      EXPECT_EQ(h.body, "hi");
      continue;
    }
    ASSERT_FALSE(o.result.ok());
    EXPECT_THAT(Text(o), EndsWith(c.cause));
    EXPECT_FALSE(o.result.error().Is(Error::Kind::kTemporary));
  }
}

TEST_F(HttpClientTest, TheDeadlineCutsOffAnyPhase) {
  struct Case {
    const char* name;
    std::string script;
    bool in_body;  // the cut ends the body instead of failing Get
  };
  // The first two cases stop before any head, so Get fails. The rest stop inside a body that is
  // already being handed over, so Get succeeds and the body end carries the deadline.
  const std::vector<Case> cases = {
      {"no answer", R"({"default": {"action": "hang"}})", false},
      {"slow answer", R"({"default": {"delay": 5, "body": "x"}})", false},
      {"endless text body",
       R"({"default": {"body": "x", "action": "endless"}})", true},
      {"endless json body", R"({"default": {"headers": [["Content-Type",
          "application/json"]], "body": "[1,", "action": "endless"}})",
       true},
      // A few bytes inflate to megabytes: the deadline is looked at
      // between the steps of inflating, not only between reads.
      {"endless gzip of blanks", R"({"default": {"headers":
          [["Content-Encoding", "gzip"]], "body": " ", "repeat": 1000000,
          "encode": "gzip", "action": "endless"}})",
       true},
      {"endless deflate of blanks", R"({"default": {"headers":
          [["Content-Encoding", "deflate"]], "body": " ", "repeat": 1000000,
          "encode": "deflate", "action": "endless"}})",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(c.script);
    Discard h;
    // Discard keeps memory flat while the endless bodies run until the 700 ms deadline.
    Outcome o = Fetch(Https(server), &h, {{"X-Auth-Token", "k"}},
                      std::chrono::milliseconds(700));
    // 0.69 s leaves 10 ms of clock slack below the 700 ms deadline; 1.5 s bounds the overrun.
    EXPECT_GE(o.seconds, 0.69);
    // The overrun past the deadline, for the record.
    RecordProperty(std::string("overrun_ms_") + std::to_string(&c - &cases[0]),
                   static_cast<int>((o.seconds - 0.7) * 1000));
    EXPECT_LT(o.seconds, 1.5);
    if (c.in_body) {
      ASSERT_TRUE(o.result.ok()) << Text(o);
      // A cut inside the body ends the body with "context deadline exceeded", of kind kDeadline,
      // rather than failing Get.
      EXPECT_EQ(o.End(), "context deadline exceeded");
      EXPECT_TRUE(
          o.result.value().body_end.failure.error().Is(Error::Kind::kDeadline));
      continue;
    }
    ASSERT_FALSE(o.result.ok());
    EXPECT_EQ(Text(o),
              "Get \"" + Https(server) + "\": context deadline exceeded");
    EXPECT_TRUE(o.result.error().Is(Error::Kind::kDeadline));
  }
}

// libcurl's timer runs on its own clock and may fire while ours still
// shows time left. On a clock that stands still it always fires with the
// whole deadline left: within the slack, the client waits out what is left
// and then reports the deadline; past it, the time-out was the system's.
TEST_F(HttpClientTest, AnEarlyTimerIsReportedOnlyOnceTheDeadlinePassed) {
  struct Case {
    int deadline_ms;
    std::string cause;
    Error::Kind kind;
    std::vector<Clock::duration> sleeps;
  };
  // The fake clock never moves on its own. With 30 ms, the client sleeps the whole 30 ms on it and
  // then reports kDeadline. With 200 ms, it does not sleep and reports the time-out as a temporary
  // read error, with the deadline not passed.
  for (const Case& c : {
           Case{30,
                "context deadline exceeded",
                Error::Kind::kDeadline,
                {std::chrono::milliseconds(30)}},
           Case{200, "read: connection timed out", Error::Kind::kTemporary, {}},
       }) {
    SCOPED_TRACE(c.deadline_ms);
    TestServer server(R"({"default": {"action": "hang"}})");
    CurlHttpClient client("vindle-test/1 (abc)");
    FakeClock clock;
    // The Deadline reads the fake clock, so only the client's recorded sleeps can move it past its
    // end.
    const Deadline deadline(clock, std::chrono::milliseconds(c.deadline_ms));
    Discard h;
    Result<Response> r = client.Get(Https(server), {}, deadline, &h);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().text(), EndsWith(c.cause));
    EXPECT_TRUE(r.error().Is(c.kind));
    // Passed() matches the reported kind: true after the 30 ms sleep, false when the error is
    // temporary.
    EXPECT_EQ(deadline.Passed(), c.kind == Error::Kind::kDeadline);
    EXPECT_EQ(clock.Sleeps(), c.sleeps);
  }
}

// A broken connection must not kill the process, and libcurl must neither
// print anything nor leave SIGPIPE ignored. Run in a child whose SIGPIPE is
// at its default and whose standard streams are captured.
TEST_F(HttpClientTest, BrokenConnectionsNeitherKillNorPrint) {
  for (const char* on_connect : {"reset", "close"}) {
    SCOPED_TRACE(on_connect);
    TestServer server(std::string(R"({"on_connect": ")") + on_connect + "\"}");
    // mkstemp opens a unique file, and unlink leaves it open but nameless, so it needs no cleanup
    // and the child's output lands only there.
    char path[] = "/tmp/vindle-out-XXXXXX";
    const int out = mkstemp(path);
    ASSERT_GE(out, 0);
    unlink(path);
    const pid_t pid = fork();
    // The child restores the default SIGPIPE, so any unguarded write to a closed socket would kill
    // it.
    if (pid == 0) {
      signal(SIGPIPE, SIG_DFL);
      dup2(out, 1);
      dup2(out, 2);
      // A big key fills the socket's buffer, so sending goes on after the
      // peer is gone.
      const std::string key(4 << 20, 'k');
      for (int i = 0; i < 3; ++i) {
        Collect h;
        Outcome o = Fetch(Https(server), &h, {{"X-Auth-Token", key}});
        // _exit skips the test runner's exit handlers in the child. 3 marks a Get that wrongly
        // succeeded, 4 marks a changed SIGPIPE handler, and 0 means all is well.
        if (o.result.ok()) _exit(3);
      }
      struct sigaction now {};
      sigaction(SIGPIPE, nullptr, &now);
      _exit(now.sa_handler == SIG_DFL ? 0 : 4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A death by signal, such as SIGPIPE, shows as not exited, and the signal number is printed.
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The file size, read from its end, must be zero: nothing was written to the child's stdout or
    // stderr.
    EXPECT_EQ(lseek(out, 0, SEEK_END), 0) << "something was printed";
    close(out);
  }
}

}  // namespace
}  // namespace vindle

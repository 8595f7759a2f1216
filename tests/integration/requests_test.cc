/*
 * Runs GetClusters end to end against local HTTPS test servers and checks the error text or
 * decoded ClustersSet, how many requests it made and how long it took. Each test describes a
 * response as JSON (status, headers, body, encoding, length, truncation, action) to a TestServer,
 * then points a fresh config at the server through Call. Call wraps a FakeHttp around the curl
 * client factory to count attempts, and times the whole call with a steady clock. Together the
 * tests cover missing settings, non-200 statuses, URL building, failures that are not retried,
 * body decoding, background decoding of large bodies and stopping once the document is complete.
 */
#include "app/internal/usecases/requests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/internal/base/clock.h"
#include "app/internal/directory/decoder.h"
#include "app/internal/platform/http/http_client_factory.h"
#include "app/internal/usecases/http.h"
#include "testing/fake_http.h"
#include "testing/https_test.h"
#include "testing/test_server.h"
#include "testing/world_process.h"

namespace vindle {
namespace {

using test::FakeHttp;
using test::TestServer;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;

// The suffix GetClusters puts after whatever host, port and path prefix the configured API
// carries; expected request targets and error URLs are built from it.
constexpr char kPath[] = "/api/ServerCluster/clusters/";

// Everything one GetClusters run yields. result starts as an error, so an Outcome that was never
// filled in reads as a failure rather than as an empty success.
struct Outcome {
  Result<std::optional<ClustersSet>> result = Error("not run");
  int attempts = 0;
  double seconds = 0;

  // Gives "(ok)" on success, so comparing against an expected error text fails with a readable
  // value instead of touching a missing error.
  std::string Text() const {
    return result.ok() ? "(ok)" : result.error().text();
  }
};

// Sets only the API and key on a fresh NewConfig, so each case starts from default settings;
// background options and filter are passed through unchanged.
Outcome Call(const std::string& api, const std::string& key,
             const BackgroundOptions& background = {},
             const ClusterFilter* filter = nullptr) {
  Config cfg = NewConfig();
  cfg.orvel_api = api;
  cfg.orvel_api_key = key;
  Outcome o;
  // Attempts are recorded by this wrapper rather than by the server, so they also count requests
  // that never reached one, and parse failures that make none show as zero.
  FakeHttp http(&CurlHttpClients());
  // The elapsed time lets tests show that no retry wait or backoff happened.
  const auto start = std::chrono::steady_clock::now();
  o.result = GetClusters(cfg, http, Clock::System(), SystemRandomSource(),
                         filter, background);
  o.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  o.attempts = static_cast<int>(http.attempts.size());
  return o;
}

class GetClustersTest : public test::HttpsTest {};

// The API is checked before the key: with both empty the API text wins, and an API that cannot be
// parsed ("a b") still reports the missing key, so the key check comes before any URL parsing;
// zero attempts shows nothing was sent.
TEST_F(GetClustersTest, MissingSettingsSendNothing) {
  struct Case {
    std::string api, key, text;
  };
  for (const Case& c : {Case{"", "", "orvel api not configured"},
                        Case{"", "key", "orvel api not configured"},
                        Case{"127.0.0.1:1", "", "orvel api key not configured"},
                        Case{"a b", "", "orvel api key not configured"}}) {
    Outcome o = Call(c.api, c.key);
    EXPECT_EQ(o.Text(), c.text);
    EXPECT_EQ(o.attempts, 0);
  }
}

// No status other than 200 is retried, not even 429 or 503 with a Retry-After of 1 second, nor a
// 401 whose body is valid JSON; only 401 gets the "unauthorized" wording, the rest read "returned"
// followed by the status.
TEST_F(GetClustersTest, StatusesOtherThan200FailAfterOneRequest) {
  struct Case {
    std::string response, text;
  };
  const Case cases[] = {
      {R"({"status": 401, "body": "who are you"})",
       "orvel api unauthorized 401"},
      {R"({"status": 401, "headers": [["Content-Type", "application/json"]],
           "body": "{\"clusters\":[]}"})",
       "orvel api unauthorized 401"},
      {R"({"status": 204, "length": "none"})", "orvel api returned 204"},
      {R"({"status": 429, "headers": [["Retry-After", "1"]]})",
       "orvel api returned 429"},
      {R"({"status": 500, "headers": [["Content-Type", "application/json"]],
           "body": "{\"clusters\":[]}"})",
       "orvel api returned 500"},
      {R"({"status": 503, "headers": [["Retry-After", "1"]], "body": "busy"})",
       "orvel api returned 503"},
      {R"({"status": 302, "body": "no location"})", "orvel api returned 302"},
      {R"({"status": 201, "body": "{}"})", "orvel api returned 201"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.response);
    // The case's response is put under "default", so the server answers every request with it.
    TestServer server(R"({"default": )" + c.response + "}");
    Outcome o = Call(server.HostPort(), "key");
    EXPECT_EQ(o.Text(), c.text);
    EXPECT_EQ(o.attempts, 1);
    EXPECT_EQ(server.Requests().size(), 1u);
    // Honouring even one Retry-After of 1 second plus a second attempt would push the time up; the
    // 1.9 s bound shows no wait.
    EXPECT_LT(o.seconds, 1.9);  // no wait
  }
}

// The request target is the API's own path followed by kPath, taken verbatim, so "/a/../b" is sent
// as is. The key is trimmed before it becomes X-Auth-Token (" the key " is sent as "the key"), no
// Accept header is added, and user information in the API gives no Authorization header.
TEST_F(GetClustersTest, ApiMayCarryAPortOrAPathPrefix) {
  TestServer server(R"({"default": {"status": 404}})");
  struct Case {
    std::string api, target;
  };
  for (const Case& c :
       {Case{server.HostPort(), kPath},
        Case{server.HostPort() + "/prefix", std::string("/prefix") + kPath},
        Case{server.HostPort() + "/a/b", std::string("/a/b") + kPath},
        // As written: dot segments stay.
        Case{server.HostPort() + "/a/../b", std::string("/a/../b") + kPath},
        // User information in the URL is not sent (no Authorization).
        Case{"user:pw@" + server.HostPort(), kPath}}) {
    // The server is shared by every case, so the request count is compared against its value
    // before the call.
    const size_t before = server.Requests().size();
    Outcome o = Call(c.api, " the key ");
    EXPECT_EQ(o.Text(), "orvel api returned 404");
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().target, c.target);
    EXPECT_THAT(reqs.back().Values("X-Auth-Token"), ElementsAre("the key"));
    EXPECT_THAT(reqs.back().Values("User-Agent"), ElementsAre(UserAgent()));
    EXPECT_THAT(reqs.back().Values("Accept"), IsEmpty());
    EXPECT_THAT(reqs.back().Values("Authorization"), IsEmpty());
  }
  // The agent is "vindle/", a version of digits and dots, then a parenthesized text.
  EXPECT_THAT(UserAgent(), ::testing::MatchesRegex(R"(vindle/[0-9.]+ \(.+\))"));
}

// Each case fails at once: parsing errors before any request, the rest with at most one attempt
// and no wait.
TEST_F(GetClustersTest, FailuresThatAreNotRetried) {
  TestServer untrusted(R"({"default": {"body": "{}"}})", {.cert = "untrusted"});
  TestServer redirects(R"({"default": {"status": 302, "headers":
      [["Location", "/again"]]}})");
  // A port that refuses connections; the parse cases that use it fail before reaching it.
  const std::string refused =
      "127.0.0.1:" + std::to_string(test::RefusedPort());
  // Rebuilds the URL that GetClusters quotes in its messages: scheme, API as given, then the
  // clusters path.
  auto url = [](const std::string& api) {
    return "https://" + api + "/api/ServerCluster/clusters/";
  };
  struct Case {
    std::string api, key, text;
    // False where the end of the message comes from the system or the TLS layer, so only its start
    // and its last words are checked.
    bool exact;
  };
  // The password in user information is shown as "***" in the parse error. A key holding CR LF
  // fails while sending ("Get"), not while parsing. In "?q=%", the path is appended after the
  // query, so the bare "%" meets "/a" and the invalid escape reads "%/a".
  const Case cases[] = {
      {"a b", "key",
       R"(orvel api call fail parse "https://a b/api/ServerCluster/clusters/": invalid character " " in host name)",
       true},
      {"u:pw@a b", "key",
       R"(orvel api call fail parse "https://u:***@a b/api/ServerCluster/clusters/": invalid character " " in host name)",
       true},
      {refused, "k\r\nX-Injected: 1",
       "orvel api call fail Get \"" + url(refused) +
           "\": invalid header field value for \"X-Auth-Token\"",
       true},
      {refused, "key", "connect: connection refused", false},
      {"dir\xc3\xa9"
       "ctory.test",
       "key",
       "orvel api call fail parse \"https://dir\xc3\xa9"
       "ctory.test/api/"
       "ServerCluster/clusters/\": invalid character \"\xc3\xa9\" in host name",
       true},
      {"dir\xff"
       "ctory.test",
       "key",
       "orvel api call fail parse \"https://dir\\xff"
       "ctory.test/api/"
       "ServerCluster/clusters/\": invalid character \"\\xff\" in host name",
       true},
      {"dir%zzctory.test", "key",
       R"(orvel api call fail parse "https://dir%zzctory.test/api/ServerCluster/clusters/": invalid URL escape "%zz")",
       true},
      {refused + "/a%zz", "key",
       "orvel api call fail parse \"" + url(refused + "/a%zz") +
           "\": invalid URL escape \"%zz\"",
       true},
      {refused + "?q=%", "key",
       "orvel api call fail parse \"" + url(refused + "?q=%") +
           "\": invalid URL escape \"%/a\"",
       true},
      {refused + "#%zz", "key",
       "orvel api call fail parse \"" + url(refused + "#%zz") +
           "\": invalid URL escape \"%zz\"",
       true},
      {untrusted.HostPort(), "key", "certificate signed by unknown authority",
       false},
      {redirects.HostPort(), "key",
       "orvel api call fail Get \"https://" + redirects.HostPort() +
           "/again\": stopped after 10 redirects",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.api);
    Outcome o = Call(c.api, c.key);
    if (c.exact) {
      EXPECT_EQ(o.Text(), c.text);
    } else {
      EXPECT_THAT(o.Text(), ::testing::StartsWith("orvel api call fail Get \"" +
                                                  url(c.api) + "\": "));
      EXPECT_THAT(o.Text(), EndsWith(c.text));
    }
    // At most one: the parse and header cases make none, the others make one.
    EXPECT_LE(o.attempts, 1);
    EXPECT_LT(o.seconds, 1.9);  // no wait
  }
  // The redirect server sends every request back to itself, so the limit is reached on that server
  // alone.
  EXPECT_EQ(redirects.Requests().size(), 10u);
  // The handshake fails before any HTTP request, so the untrusted server records none.
  EXPECT_THAT(untrusted.Requests(), IsEmpty());
}

// Bodies are decoded whatever the Content-Type, compressed or chunked; the error wording shows the
// stage that failed.
TEST_F(GetClustersTest, DecodesTheBodyOfA200) {
  // Quotes are escaped because the document is embedded as a string inside the server's JSON
  // description.
  const std::string doc =
      R"({\"clusters\":[{\"id\":\"a\",\"name\":\"n\",\"type\":\"t\",)"
      R"(\"mediaServers\":[{\"friendlyName\":\"x.example\",)"
      R"(\"serverAddress\":\"wss://x.example\",\"state\":\"up\",)"
      R"(\"mediaBridgesRestPaths\":[\"/p\"]}]}]})";
  // The value every successful case must decode to.
  ClustersSet want;
  want.clusters.push_back(
      Cluster{{MediaServer{{"/p"}, "x.example", "wss://x.example", "up"}},
              "a",
              "n",
              "t"});
  struct Case {
    const char* name;
    std::string response;
    std::string failure;  // "" for want
  };
  const std::string json = R"(["Content-Type", "application/json"])";
  // Trailing bytes after a complete document are accepted. A "length" of 1000 promises more than
  // is sent, yet the complete document still decodes. Corrupt gzip reads as a transport failure
  // with a text type but as a decode failure with JSON; an unknown encoding ("br") and a gzip
  // header on plain bytes fail before decoding.
  const std::vector<Case> cases = {
      {"json", R"({"headers": [)" + json + R"(], "body": ")" + doc + R"("})",
       ""},
      {"json, gzip",
       R"({"headers": [)" + json +
           R"(, ["Content-Encoding", "gzip"]], "body": ")" + doc +
           R"(", "encode": "gzip"})",
       ""},
      {"json, deflate, chunked",
       R"({"headers": [)" + json +
           R"(, ["Content-Encoding", "deflate"]], "body": ")" + doc +
           R"(", "encode": "deflate", "length": "chunked"})",
       ""},
      {"no content type", R"({"body": ")" + doc + R"("})", ""},
      {"text, trailing junk",
       R"({"headers": [["Content-Type",
          "text/html"]], "body": ")" +
           doc + R"(<html>"})",
       ""},
      {"empty", R"({"headers": [)" + json + R"(], "body": ""})",
       "decode response body failed: EOF"},
      {"cut short",
       R"({"headers": [)" + json + R"(], "body": ")" + doc +
           R"(", "truncate": 20})",
       "decode response body failed: unexpected EOF"},
      {"text cut short", R"({"body": ")" + doc + R"(", "truncate": 20})",
       "decode response body failed: unexpected EOF"},
      // A body read whole may end early: what came is the document.
      {"text, whole document, then cut short",
       R"({"body": ")" + doc + R"(   ", "length": 1000})", ""},
      {"json, whole document, then cut short",
       R"({"headers": [)" + json + R"(], "body": ")" + doc +
           R"(   ", "length": 1000})",
       ""},
      {"text gzip corrupt",
       R"({"body_b64": "H4sIAAAAAAAAA///", "headers":
          [["Content-Type", "text/plain"], ["Content-Encoding", "gzip"]]})",
       "orvel api call fail Get \"https://{api}/api/ServerCluster/clusters/\": "
       "flate: corrupt input"},
      {"json gzip corrupt",
       R"({"body_b64": "H4sIAAAAAAAAA///", "headers":
          [)" +
           json + R"(, ["Content-Encoding", "gzip"]]})",
       "decode response body failed: flate: corrupt input"},
      {"br", R"({"headers": [["Content-Encoding", "br"]], "body": "x"})",
       "orvel api call fail no decoder found for content encoding \"br\""},
      {"bad gzip header",
       R"({"headers": [)" + json +
           R"(, ["Content-Encoding", "gzip"]], "body": ")" + doc + R"("})",
       "orvel api call fail gzip: invalid header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(R"({"default": )" + c.response + "}");
    Outcome o = Call(server.HostPort(), "key");
    EXPECT_EQ(o.attempts, 1);
    if (!c.failure.empty()) {
      std::string want = c.failure;
      // "{api}" is 5 characters long; it is replaced by the server's host and port, which is known
      // only once the server runs.
      if (const size_t at = want.find("{api}"); at != std::string::npos) {
        want.replace(at, 5, server.HostPort());
      }
      EXPECT_EQ(o.Text(), want);
      continue;
    }
    ASSERT_TRUE(o.result.ok()) << o.Text();
    ASSERT_TRUE(o.result.value().has_value());
    EXPECT_EQ(*o.result.value(), want);
  }
}

// A literal null body, even with blanks around it, is a success without a document, which is how
// callers tell "no directory" from a failure.
TEST_F(GetClustersTest, NullIsNoDocumentAndNoError) {
  TestServer server(R"({"default": {"headers": [["Content-Type",
      "application/json"]], "body": " null "}})");
  Outcome o = Call(server.HostPort(), "key");
  ASSERT_TRUE(o.result.ok()) << o.Text();
  EXPECT_FALSE(o.result.value().has_value());
}

// Keeps every cluster, and the name of the thread that decided, last.
class KeepAllOnThread : public ClusterFilter {
 public:
  // Always keeps the cluster, recording the calling thread's name; 16 bytes is the Linux limit for
  // a thread name, terminator included.
  bool Keep(const ClusterView&) const override {
    char name[16] = "";
    pthread_getname_np(pthread_self(), name, sizeof name);
    last_thread = name;
    return true;
  }
  // Read once the decode is over.
  mutable std::string last_thread;
};

// A directory of almost 2 MB, past the threshold: decoded by the worker
// beside the transfer (the CPUs it needs asked for, whatever the machine
// has), it comes out as decoded inline, and its failures keep their texts.
// The filter sees where the decode ran: the clusters after the threshold
// are decided on the worker.
TEST_F(GetClustersTest, LargeBodiesAreDecodedBesideTheTransfer) {
  std::string doc = R"({"clusters":[)";
  for (int i = 0; i < 12000; ++i) {
    const std::string n = std::to_string(i);
    if (i > 0) doc += ',';
    doc += R"({"id":"c)" + n + R"(","name":"cluster )" + n +
           R"(","mediaServers":[{"friendlyName":"ms)" + n +
           R"(.example","serverAddress":"wss://ms)" + n +
           R"(.example:443/bridge","state":"ACTIVE"}]})";
  }
  doc += "]}";
  // A threshold of 256 KiB (262144 bytes) and the minimum CPU count, so the worker is used
  // whatever the machine offers.
  const BackgroundOptions beside{.threshold = 256 * 1024,
                                 .cpus = kBackgroundMinCpus};
  // The document must exceed 4 × 262144 = 1048576 bytes, so a good part of the decode runs after
  // the threshold.
  ASSERT_GT(doc.size(), 4 * beside.threshold);
  const KeepAllOnThread keep_all;
  // The expected set comes from an inline decode with the same filter, so the background path must
  // match it exactly.
  const ClustersSet want = DecodeDirectory(doc, &keep_all).value().value();
  std::string broken = doc;
  // Searching for "},{" from three quarters of the way in and replacing its comma with '<' puts
  // the syntax error well past the threshold, where the worker must report it.
  broken[broken.find("},{", broken.size() * 3 / 4) + 1] = '<';
  const std::string doc_file = test::WriteTempFile(doc);
  const std::string broken_file = test::WriteTempFile(broken);
  // An empty path means the temporary file could not be written.
  ASSERT_FALSE(doc_file.empty());
  ASSERT_FALSE(broken_file.empty());

  const std::string json =
      R"("headers": [["Content-Type", "application/json"])";
  struct Case {
    const char* name;
    std::string response;
    std::string failure;  // "" for want
  };
  const std::vector<Case> cases = {
      {"json", "{" + json + R"(], "body_file": ")" + doc_file + R"("})", ""},
      {"json, gzip, chunked",
       "{" + json + R"(, ["Content-Encoding", "gzip"]], "body_file": ")" +
           doc_file + R"(", "encode": "gzip", "length": "chunked"})",
       ""},
      {"text, read whole", R"({"body_file": ")" + doc_file + R"("})", ""},
      {"cut short",
       "{" + json + R"(], "body_file": ")" + doc_file + R"(", "truncate": )" +
           std::to_string(doc.size() / 2) + "}",
       "decode response body failed: unexpected EOF"},
      {"a syntax error",
       "{" + json + R"(], "body_file": ")" + broken_file + R"("})",
       "decode response body failed: invalid character '<' after array "
       "element"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(R"({"default": )" + c.response + "}");
    const KeepAllOnThread keep;
    Outcome o = Call(server.HostPort(), "key", beside, &keep);
    EXPECT_EQ(o.attempts, 1);
    // Every case, failures included, must have decided its last cluster on the background thread;
    // even a body cut at half its size passes the threshold.
    EXPECT_EQ(keep.last_thread, kBackgroundThreadName);
    if (!c.failure.empty()) {
      EXPECT_EQ(o.Text(), c.failure);
      continue;
    }
    ASSERT_TRUE(o.result.ok()) << o.Text();
    ASSERT_TRUE(o.result.value().has_value());
    EXPECT_TRUE(*o.result.value() == want);
  }
}

// Decoding overlaps the transfer and stops it once the value is complete.
TEST_F(GetClustersTest, StopsReadingAfterTheDocument) {
  TestServer server(R"({"default": {"headers": [["Content-Type",
      "application/json"]], "body": "{\"clusters\":[]}", "action": "endless"}})");
  Outcome o = Call(server.HostPort(), "key");
  ASSERT_TRUE(o.result.ok()) << o.Text();
  EXPECT_LT(o.seconds, 3);
}

}  // namespace
}  // namespace vindle

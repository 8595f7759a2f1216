// What happens when memory runs out inside libcurl's callbacks.

#include "app/internal/platform/http/curl_transfer.h"

#include <gtest/gtest.h>

#include <new>
#include <optional>
#include <string>

#include "app/internal/platform/http/http_client.h"
#include "testing/failing_allocation.h"
#include "testing/private_network.h"
#include "testing/test_server.h"

namespace vindle {
namespace {

// Keeps the body, as the directory decoder does: it allocates as it goes.
class Keep : public BodySink {
 public:
  explicit Keep(bool want) : want_(want) {}
  bool OnHead(const ResponseHead& h) override {
    content_type = h.content_type;
    return want_;
  }
  bool OnBody(std::string_view chunk) override {
    body.append(chunk);
    return true;
  }
  std::string content_type, body;

 private:
  bool want_;
};

std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

class CurlTransferTest : public ::testing::Test {
 protected:
  // The server and the client talk inside a network of their own.
  static void SetUpTestSuite() {
    Status entered = test::EnterPrivateNetwork();
    ASSERT_TRUE(entered.ok()) << entered.error().text();
  }
};

// Every allocation of a request is made to fail in turn: in our code around
// libcurl, in the header and write callbacks, in the content decoder and in
// the sink they call. Each request either ends as it should or throws
// std::bad_alloc back in our frames, and the same client then makes the
// next requests as if nothing had happened.

TEST_F(CurlTransferTest, AllocationFailureInsideARequest) {
  const std::string type(200, 't');  // a header value that needs memory
  const std::string body = Repeat("0123456789", 40000);  // 400 KB, in pieces
  const struct {
    const char* name;
    std::string script;
    bool want;  // whether the sink wants the body
    std::string want_body;
  } cases[] = {
      {"plain body",
       R"({"default": {"headers": [["Content-Type", ")" + type +
           R"("]], "body": "0123456789", "repeat": 40000}})",
       true, body},
      {"gzip body",
       R"({"default": {"headers": [["Content-Type", ")" + type +
           R"("], ["Content-Encoding", "gzip"]], "body": "0123456789",
           "repeat": 40000, "encode": "gzip"}})",
       true, body},
      {"gzip body not wanted",
       R"({"default": {"status": 500, "headers": [["Content-Type", ")" + type +
           R"("], ["Content-Encoding", "gzip"]], "body": "x",
           "encode": "gzip"}})",
       false, ""},
      {"redirect, then the body",
       R"({"routes": {"/x": [{"status": 302, "headers": [["Location", "/)" +
           type + R"("]], "body": "moved"}]},
           "default": {"headers": [["Content-Type", ")" +
           type + R"("]], "body": "0123456789", "repeat": 40000}})",
       true, body},
  };
  for (const auto& c : cases) {
    test::TestServer server(c.script, {.cert = ""});
    const std::string url = "http://" + server.HostPort() + "/x";
    CurlHttpClient client("vindle-test/1");
    int failures = 0;
    for (long n = 1;; ++n) {
      SCOPED_TRACE(std::string(c.name) + ", allocation " + std::to_string(n));
      ASSERT_LT(n, 10000);
      const Deadline deadline(std::chrono::seconds(10));
      Keep sink(c.want);
      std::optional<Result<Response>> got;
      const auto [failed, threw] = test::RunFailingAllocation(
          n, [&] { got = client.Get(url, {}, deadline, &sink); });
      EXPECT_EQ(threw, failed);
      if (!threw) {
        ASSERT_TRUE(got->ok()) << got->error().text();
        EXPECT_TRUE(got->value().body_end.failure.ok())
            << got->value().body_end.failure.error().text();
        EXPECT_EQ(sink.content_type, type);
        EXPECT_EQ(sink.body, c.want_body);
      }
      // The handle is fit for the next request.
      Keep next(c.want);
      Result<Response> again = client.Get(url, {}, deadline, &next);
      ASSERT_TRUE(again.ok()) << again.error().text();
      EXPECT_TRUE(again.value().body_end.failure.ok())
          << again.value().body_end.failure.error().text();
      EXPECT_EQ(next.body, c.want_body);
      if (!failed) break;
      ++failures;
    }
    EXPECT_GT(failures, 0) << c.name;
  }
}

}  // namespace
}  // namespace vindle

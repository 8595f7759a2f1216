/*
 * Tests HttpClient against a local TestServer over HTTPS. SetUp points SSL_CERT_FILE at the test
 * CA so that the server's certificate verifies. Collect records every handler call it receives.
 * The smoke test checks one GET's body and that the server saw exactly one request, then prints
 * that request's headers.
 */
#include "app/internal/platform/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/internal/platform/testing/test_server.h"

namespace vindle {
namespace {

using ::testing::ElementsAre;
using testing::TestServer;

class Collect : public ResponseHandler {
 public:
  bool OnHead(const ResponseHead& h) override { head = h; heads++; return true; }
  bool OnBody(std::string_view c) override { body.append(c); return true; }
  void OnBodyEnd(const Status& e) override { end = e; ended = true; }
  ResponseHead head;
  int heads = 0;
  std::string body;
  Status end;
  bool ended = false;
};

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before each test's client is made, so the test CA is among the trust roots used for peer
    // verification.
    setenv("SSL_CERT_FILE", testing::TestCerts().ca.c_str(), 1);
  }
};

TEST_F(HttpClientTest, Smoke) {
  TestServer server(R"({"default": {"status": 200, "headers": [["Content-Type", "text/plain"]], "body": "hello"}})");
  HttpClient client("ua/1");
  Result<Url> url = Url::Parse("https://" + server.HostPort() + "/x");
  ASSERT_TRUE(url.ok()) << url.error().text();
  Deadline d(std::chrono::seconds(10));
  Collect c;
  // The origin header value carries blanks that the client trims before sending; the URL is https,
  // so the header goes to this origin.
  Result<ResponseHead> r = client.Get(url.value(), {{"X-Auth-Token", " k "}}, d, &c);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(c.body, "hello");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  for (auto& [k, v] : reqs[0].headers) printf("%s: [%s]\n", k.c_str(), v.c_str());
}

}  // namespace
}  // namespace vindle

// The fixture of every test that runs the HTTP client against the test
// world's servers: the servers and the client talk inside a network of their
// own, and the world's CA is the one trusted (through SSL_CERT_FILE; no
// SSL_CERT_DIR).
//
//   class GetClustersTest : public test::HttpsTest {};
//   TEST_F(GetClustersTest, ...) { TestServer server(...); ... }

#ifndef VINDLE_TESTING_HTTPS_TEST_H_
#define VINDLE_TESTING_HTTPS_TEST_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include "testing/certs.h"
#include "testing/private_network.h"

namespace vindle::test {

class HttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Status entered = EnterPrivateNetwork();
    ASSERT_TRUE(entered.ok()) << entered.error().text();
  }

  void SetUp() override {
    setenv("SSL_CERT_FILE", TestCerts().ca.c_str(), 1);
    unsetenv("SSL_CERT_DIR");
  }
};

}  // namespace vindle::test

#endif  // VINDLE_TESTING_HTTPS_TEST_H_

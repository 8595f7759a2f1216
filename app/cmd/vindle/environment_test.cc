/*
 * Checks KeepOwnVariables through a table: each case builds a null-ended block of pointers into
 * its own strings, runs the filter on it in place, and compares the entries left, in order, with
 * those expected.
 */
#include "app/cmd/vindle/environment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vindle {
namespace {

// The entries KeepOwnVariables leaves of `entries`, run on a block of them.
std::vector<std::string> Kept(std::vector<std::string> entries) {
  // The block points into the buffers of `entries`, which live until Kept returns; the filter
  // moves pointers only, so the texts read back are the very strings given.
  std::vector<char*> block;
  for (std::string& e : entries) block.push_back(e.data());
  block.push_back(nullptr);
  KeepOwnVariables(block.data());
  std::vector<std::string> out;
  // Reads up to the null pointer the filter wrote after the last kept entry; when every entry is
  // dropped it stands at block[0] and `out` stays empty.
  for (char** e = block.data(); *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

TEST(KeepOwnVariablesTest, Table) {
  const struct {
    const char* name;
    std::vector<std::string> given, kept;
  } cases[] = {
      {"empty", {}, {}},
      {"own ones kept in order, others dropped",
       {"PATH=/bin", "TZ=", "SSLKEYLOGFILE=/tmp/k", "BRIDGE_WS_DOMAIN=a=b",
        "https_proxy=http://127.0.0.1:1", "BRIDGE_ORVEL_API=h",
        "BRIDGE_ORVEL_API_KEY=", "BRIDGE_CLUSTER_ID=,", "SSL_CERT_FILE=/c",
        "SSL_CERT_DIR=/d", "LD_PRELOAD=x.so"},
       {"TZ=", "BRIDGE_WS_DOMAIN=a=b", "BRIDGE_ORVEL_API=h",
        "BRIDGE_ORVEL_API_KEY=", "BRIDGE_CLUSTER_ID=,", "SSL_CERT_FILE=/c",
        "SSL_CERT_DIR=/d"}},
      {"repeats kept, the first still first",
       {"TZ=Asia/Tokyo", "HOME=/root", "TZ=UTC"},
       {"TZ=Asia/Tokyo", "TZ=UTC"}},
      {"names compared exactly",
       {"tz=UTC", "TZX=1", "T=1", "TZ", "BRIDGE_WS_DOMAIN", "=TZ",
        "BRIDGE_CLUSTER_IDS=a", "SSL_CERT=x"},
       {}},
      {"nothing but others", {"HOSTALIASES=/tmp/a", "OPENSSL_CONF=/x"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Kept(c.given), c.kept) << c.name;
  }
}

}  // namespace
}  // namespace vindle

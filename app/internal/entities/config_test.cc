/*
 * Drives Config::ParseEnvFrom through a table of blocks the test builds. For each case it checks
 * the exact error text, that the collected error stays the cause with "parse failed: " put in
 * front, and all four fields. The field checks show that present values are bound even when
 * another variable is missing. A last test goes through ParseEnv and the real process environment,
 * using setenv and unsetenv.
 */
#include "app/internal/entities/config.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace vindle {
namespace {

using Ids = std::optional<std::vector<std::string>>;

// An environment block the test owns: entries exactly as given, in order.
class EnvBlock {
 public:
  EnvBlock(std::initializer_list<std::string> entries) : entries_(entries) {}
  // Rebuilds the pointer array on each call and ends it with the null the parser stops at; the
  // pointers stay valid while the block and its strings live.
  const char* const* get() const {
    ptrs_.clear();
    for (const std::string& e : entries_) ptrs_.push_back(e.c_str());
    ptrs_.push_back(nullptr);
    return ptrs_.data();
  }

 private:
  std::vector<std::string> entries_;
  // Mutable so that the const get can refill it.
  mutable std::vector<const char*> ptrs_;
};

// All three clauses, in field order, joined by "; " with no separator after the last.
const char kAll3[] =
    "parse failed: env: required environment variable \"BRIDGE_WS_DOMAIN\" is "
    "not set; required environment variable \"BRIDGE_ORVEL_API\" is not set; "
    "required environment variable \"BRIDGE_ORVEL_API_KEY\" is not set";

struct Case {
  const char* name;
  EnvBlock env;
  const char* error;  // nullptr: no error
  std::string domain, api, key;
  Ids ids;
};

TEST(ParseEnvTest, Table) {
  // Each case fixes the block, the expected error (or nullptr), and the four field values expected
  // afterwards.
  const std::vector<Case> cases = {
      {"nothing set", {}, kAll3, "", "", "", std::nullopt},
      {"only domain missing",
       {"BRIDGE_ORVEL_API=a", "BRIDGE_ORVEL_API_KEY=k"},
       "parse failed: env: required environment variable "
       "\"BRIDGE_WS_DOMAIN\" is not set",
       "",
       "a",
       "k",
       std::nullopt},
      {"only key missing",
       {"BRIDGE_WS_DOMAIN=d", "BRIDGE_ORVEL_API=a", "BRIDGE_CLUSTER_ID=x"},
       "parse failed: env: required environment variable "
       "\"BRIDGE_ORVEL_API_KEY\" is not set",
       "d",
       "a",
       "",
       Ids{{"x"}}},
      {"domain and api missing",
       {"BRIDGE_ORVEL_API_KEY=k"},
       "parse failed: env: required environment variable "
       "\"BRIDGE_WS_DOMAIN\" is not set; required environment variable "
       "\"BRIDGE_ORVEL_API\" is not set",
       "",
       "",
       "k",
       std::nullopt},
      {"lowercase name does not count, entry without = skipped",
       {"bridge_ws_domain=d", "JUNK", "BRIDGE_ORVEL_API=a",
        "BRIDGE_ORVEL_API_KEY=k"},
       "parse failed: env: required environment variable "
       "\"BRIDGE_WS_DOMAIN\" is not set",
       "",
       "a",
       "k",
       std::nullopt},
      {"empty values are present and leave fields empty",
       {"BRIDGE_WS_DOMAIN=", "BRIDGE_ORVEL_API=", "BRIDGE_ORVEL_API_KEY=",
        "BRIDGE_CLUSTER_ID="},
       nullptr,
       "",
       "",
       "",
       std::nullopt},
      {"values kept as bytes; = inside value; first entry wins",
       {"BRIDGE_WS_DOMAIN= a=b= ", "BRIDGE_WS_DOMAIN=second",
        "BRIDGE_ORVEL_API=h\xff\n", "BRIDGE_ORVEL_API_KEY==k",
        "BRIDGE_CLUSTER_ID=one", "BRIDGE_CLUSTER_ID=two"},
       nullptr,
       " a=b= ",
       "h\xff\n",
       "=k",
       Ids{{"one"}}},
      {"comma alone gives two empty ids",
       {"BRIDGE_WS_DOMAIN=d", "BRIDGE_ORVEL_API=a", "BRIDGE_ORVEL_API_KEY=k",
        "BRIDGE_CLUSTER_ID=,"},
       nullptr,
       "d",
       "a",
       "k",
       Ids{{"", ""}}},
      {"trailing comma, double comma, blanks kept",
       {"BRIDGE_WS_DOMAIN=d", "BRIDGE_ORVEL_API=a", "BRIDGE_ORVEL_API_KEY=k",
        "BRIDGE_CLUSTER_ID= a, b,,c,"},
       nullptr,
       "d",
       "a",
       "k",
       Ids{{" a", " b", "", "c", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = NewConfig();
    Status err = cfg.ParseEnvFrom(c.env.get());
    if (c.error == nullptr) {
      // On an unexpected failure, the message shows the error's text.
      EXPECT_FALSE(!err.ok()) << err.error().text();
    } else {
      ASSERT_TRUE(!err.ok());
      EXPECT_EQ(err.error().text(), c.error);
      // The collected error stays reachable as the cause.
      ASSERT_NE(err.error().cause(), nullptr);
      // The wrapper's text is exactly the prefix followed by the cause's text, for example "parse
      // failed: " + "env: required ...".
      EXPECT_EQ("parse failed: " + err.error().cause()->text(),
                err.error().text());
    }
    // Checked on failure too: with only the key missing, domain "d", api "a" and ids {"x"} are
    // still bound.
    EXPECT_EQ(cfg.bridge_domain_name, c.domain);
    EXPECT_EQ(cfg.orvel_api, c.api);
    EXPECT_EQ(cfg.orvel_api_key, c.key);
    EXPECT_EQ(cfg.orvel_cluster_ids, c.ids);
  }
}

TEST(ParseEnvTest, ReadsTheProcessEnvironment) {
  // Writes the real environment, which ParseEnv reads through environ.
  setenv("BRIDGE_WS_DOMAIN", "dom", 1);
  setenv("BRIDGE_ORVEL_API", "api", 1);
  setenv("BRIDGE_ORVEL_API_KEY", "key", 1);
  setenv("BRIDGE_CLUSTER_ID", "a,b", 1);
  Config cfg = NewConfig();
  EXPECT_TRUE(cfg.ParseEnv().ok());
  EXPECT_EQ(cfg.bridge_domain_name, "dom");
  EXPECT_EQ(cfg.orvel_cluster_ids, (Ids{{"a", "b"}}));
  // Only the domain is removed, so the second parse fails on it alone while the other three are
  // still set.
  unsetenv("BRIDGE_WS_DOMAIN");
  Config cfg2 = NewConfig();
  ASSERT_FALSE(cfg2.ParseEnv().ok());
}

}  // namespace
}  // namespace vindle

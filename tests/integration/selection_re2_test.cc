// Cluster selection with the tool's pattern engine (RE2): the whole table of
// ways to choose, by IDs and by pattern.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/internal/platform/regex/re2_pattern_engine.h"
#include "app/internal/usecases/selection.h"
#include "testing/directory_records.h"

namespace vindle {
namespace {

using test::DirectoryWithoutMediaServers;
using test::SampleDirectory;
using test::SampleDirectoryWithoutEmptyId;
using ::testing::ElementsAreArray;
using Strings = std::vector<std::string>;

// One row of the selection table; a missing ID list means selection by pattern.
struct SelectionCase {
  const char* name;
  std::optional<Strings> ids;  // BRIDGE_CLUSTER_ID, split
  std::string pattern;         // BRIDGE_WS_DOMAIN
  // A function, so each case builds its own directory.
  ClustersSet (*directory)();
  Strings want_servers;
  Strings want_ids;
  // Empty means the case must succeed.
  std::string want_error;  // empty: success
};

TEST(CreateXmppServersListTest, Selection) {
  // The prefix every compile error of the pattern gets.
  const std::string bad = "couldn't find itself in the cluster err: ";
  // Entries are friendly name, colon, cluster ID, e.g. "z:b". By ID: configured order, repeats
  // repeated, only the first cluster of a shared ID, unknown IDs skipped, and an ID without
  // servers still listed, as "bare" shows. By pattern: a search over server addresses only,
  // case-sensitive, each matching cluster contributing its ID, so "a" can appear twice; a bad
  // pattern fails only when servers exist.
  const SelectionCase cases[] = {
      // By configured ID.
      {"configured order wins",
       Strings{"b", "a"},
       "",
       SampleDirectory,
       {"z:b", "x:a", "y:a"},
       {"b", "a"},
       ""},
      {"a single comma: two empty IDs",
       Strings{"", ""},
       "",
       SampleDirectory,
       {"e:", "e:"},
       {"", ""},
       ""},
      {"two empty IDs, no such cluster",
       Strings{"", ""},
       "",
       SampleDirectoryWithoutEmptyId,
       {},
       {},
       ""},
      {"case and blanks differ",
       Strings{"A", " a", "a ", "B"},
       "",
       SampleDirectory,
       {},
       {},
       ""},
      {"shared ID: first cluster only",
       Strings{"a"},
       "",
       SampleDirectory,
       {"x:a", "y:a"},
       {"a"},
       ""},
      {"same ID twice",
       Strings{"a", "a"},
       "",
       SampleDirectory,
       {"x:a", "y:a", "x:a", "y:a"},
       {"a", "a"},
       ""},
      {"cluster without media servers",
       Strings{"bare", "b"},
       "",
       SampleDirectory,
       {"z:b"},
       {"bare", "b"},
       ""},
      {"unknown ID skipped",
       Strings{"nope", "b"},
       "",
       SampleDirectory,
       {"z:b"},
       {"b"},
       ""},
      {"entries pass unchanged",
       Strings{"odd"},
       "",
       SampleDirectory,
       {":odd", "h:1:odd"},
       {"odd"},
       ""},
      {"IDs ignore the pattern, even a bad one",
       Strings{"b"},
       "(",
       SampleDirectory,
       {"z:b"},
       {"b"},
       ""},
      // By domain pattern.
      {"second server matches",
       std::nullopt,
       R"(bridge1\.example\.com)",
       SampleDirectory,
       {"x:a", "y:a"},
       {"a"},
       ""},
      {"search, not whole match",
       std::nullopt,
       "bridge1",
       SampleDirectory,
       {"x:a", "y:a"},
       {"a"},
       ""},
      {"anchors hold for the whole address",
       std::nullopt,
       "^bridge1",
       SampleDirectory,
       {},
       {},
       ""},
      {"case-sensitive", std::nullopt, "BRIDGE1", SampleDirectory, {}, {}, ""},
      {"escaped dots",
       std::nullopt,
       R"(z\.example\.org)",
       SampleDirectory,
       {"z:b"},
       {"b"},
       ""},
      {"unescaped dots match any byte",
       std::nullopt,
       "z.example.org",
       SampleDirectory,
       {"z:b", "w:a"},
       {"b", "a"},
       ""},
      {"empty pattern: every cluster with servers",
       std::nullopt,
       "",
       SampleDirectory,
       {"x:a", "y:a", "z:b", "w:a", "e:", ":odd", "h:1:odd"},
       {"a", "b", "a", "", "odd"},
       ""},
      {"nothing matches", std::nullopt, "nowhere", SampleDirectory, {}, {}, ""},
      {"friendly name plays no part",
       std::nullopt,
       "^x$",
       SampleDirectory,
       {},
       {},
       ""},
      {"invalid pattern",
       std::nullopt,
       "bridge(1",
       SampleDirectory,
       {},
       {},
       bad + "error parsing regexp: missing closing ): `bridge(1`"},
      {"invalid pattern, no media servers",
       std::nullopt,
       "bridge(1",
       DirectoryWithoutMediaServers,
       {},
       {},
       ""},
  };
  for (const SelectionCase& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = NewConfig();
    cfg.orvel_cluster_ids = c.ids;
    cfg.bridge_domain_name = c.pattern;
    Re2PatternEngine engine;
    // A new engine and pattern per case, so no compiled state carries over between rows.
    DomainPattern pattern(engine);
    Result<XmppServersList> got =
        CreateXmppServersList(cfg, c.directory(), pattern);
    // Error rows check only the text; no list is expected.
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.want_error);
      continue;
    }
    // The lists are compared whole and in order.
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_THAT(got.value().xmpp_servers, ElementsAreArray(c.want_servers));
    EXPECT_THAT(got.value().cluster_ids, ElementsAreArray(c.want_ids));
  }
}

// The error keeps the engine's compile error as its cause, whose text has no prefix.
TEST(CreateXmppServersListTest, WrapsTheCompileError) {
  Config cfg = NewConfig();
  cfg.bridge_domain_name = "[a";
  Re2PatternEngine engine;
  DomainPattern pattern(engine);
  Result<XmppServersList> got =
      CreateXmppServersList(cfg, SampleDirectory(), pattern);
  ASSERT_FALSE(got.ok());
  // Checked first, so reading the cause's text below cannot dereference null.
  ASSERT_NE(got.error().cause(), nullptr);
  EXPECT_EQ(got.error().cause()->text(),
            "error parsing regexp: missing closing ]: `[a`");
}

}  // namespace
}  // namespace vindle

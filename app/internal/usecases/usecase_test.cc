/*
 * Tests cluster selection and duplicate removal through fakes. FakePatternEngine treats a pattern
 * as plain text and records every compiled pattern and searched address, FakeResolver answers from
 * a map and records each asked host and deadline, and CapturingLogger keeps the written lines with
 * the time value replaced by "T". Most tests are tables whose cases run in a loop under
 * SCOPED_TRACE, each with fresh fakes, so one case's records never leak into the next.
 */
#include "app/internal/usecases/usecase.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/directory_records.h"
#include "testing/fake_clock.h"

namespace vindle {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;
using test::DirectoryWithoutMediaServers;
using test::MakeCluster;
using test::SampleDirectory;
using test::Server;

// Treats a pattern as a plain text to look for; "!" patterns do not compile.
// Remembers what it compiled and searched.
class FakePatternEngine : public PatternEngine {
 public:
  std::vector<std::string> compiled;
  std::vector<std::string> searched;

  // Records the pattern first, so a failing pattern is still listed in compiled; patterns starting
  // with "!" fail, and all others become a Literal writing into this engine's searched list.
  Result<std::unique_ptr<Pattern>> Compile(std::string_view pattern) override {
    compiled.emplace_back(pattern);
    if (pattern.starts_with("!")) {
      return Error("error parsing regexp: fake: `" + std::string(pattern) +
                   "`");
    }
    std::unique_ptr<Pattern> p =
        std::make_unique<Literal>(std::string(pattern), &searched);
    return p;
  }

 private:
  class Literal : public Pattern {
   public:
    // searched is borrowed from the engine, which must outlive the Literal.
    Literal(std::string text, std::vector<std::string>* searched)
        : text_(std::move(text)), searched_(searched) {}
    bool Search(std::string_view text) const override {
      searched_->emplace_back(text);
      // A plain substring test: pattern "z.example" does not match "zAexample-org:8443", though a
      // regular expression would.
      return text.find(text_) != std::string_view::npos;
    }

   private:
    std::string text_;
    std::vector<std::string>* searched_;
  };
};

// What selection by pattern asks of the engine, and when.
TEST(WithoutClusterIdTest, AsksTheEngine) {
  const struct {
    const char* name;
    std::string pattern;
    // A function rather than a value, so each case builds its own directory.
    ClustersSet (*directory)();
    Strings want_compiled;
    Strings want_searched;
    // One ID per matching cluster in directory order, so an ID shared by two matching clusters, or
    // an empty one, shows up as often as those clusters match.
    Strings want_ids;
    std::string want_error;
  } cases[] = {
      {"compiled once, every address searched until its cluster matches",
       "z.example",
       SampleDirectory,
       {"z.example"},
       {"x.example.org", "wss://bridge1.example.com:443/ws", "z.example.org",
        "zAexample-org:8443", "e.example.net", "colon.example.net",
        "colon.example.net"},
       {"b"},
       ""},
      {"first match ends its cluster's search",
       "example",
       SampleDirectory,
       {"example"},
       {"x.example.org", "z.example.org", "zAexample-org:8443", "e.example.net",
        "colon.example.net"},
       {"a", "b", "a", "", "odd"},
       ""},
      {"friendly names are never searched",
       "h:1",
       SampleDirectory,
       {"h:1"},
       {"x.example.org", "wss://bridge1.example.com:443/ws", "z.example.org",
        "zAexample-org:8443", "e.example.net", "colon.example.net",
        "colon.example.net"},
       {},
       ""},
      {"bad pattern fails at the first address",
       "!bad",
       SampleDirectory,
       {"!bad"},
       {},
       {},
       "couldn't find itself in the cluster err: error parsing regexp: fake: "
       "`!bad`"},
      {"no media servers: never compiled",
       "!bad",
       DirectoryWithoutMediaServers,
       {},
       {},
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = NewConfig();
    cfg.bridge_domain_name = c.pattern;
    FakePatternEngine engine;
    Result<XmppServersList> got =
        CreateXmppServersList(cfg, c.directory(), engine);
    // Both records are compared in full and in order, so an extra or repeated search fails the
    // case.
    EXPECT_THAT(engine.compiled, ElementsAreArray(c.want_compiled));
    EXPECT_THAT(engine.searched, ElementsAreArray(c.want_searched));
    // A failing case checks the wrapped text and its cause, then skips the value checks.
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.want_error);
      ASSERT_NE(got.error().cause(), nullptr);
      EXPECT_EQ(got.error().cause()->text(),
                "error parsing regexp: fake: `!bad`");
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_THAT(got.value().cluster_ids, ElementsAreArray(c.want_ids));
  }
}

// Selection by many IDs over many clusters: the same choice as looking each
// ID up from the start of the directory.
TEST(WithClusterIdTest, ManyIdsAsTheSimpleLookup) {
  ClustersSet set;
  for (int i = 0; i < 3000; ++i) {
    // IDs repeat every 1,000 clusters: only the first of each counts.
    const std::string id = "c" + std::to_string(i % 1000);
    set.clusters.push_back(
        MakeCluster(id, {Server("h" + std::to_string(i), "addr")}));
  }
  Config cfg = NewConfig();
  Strings ids;
  // Counts down from c1999 in steps of three to c1; since i % 1000 yields only c0 to c999, IDs
  // from c1000 up match no cluster and must be skipped, and c5, which is not in that sequence, is
  // added twice to check that a repeated ID is selected twice.
  for (int i = 1999; i >= 0; i -= 3) ids.push_back("c" + std::to_string(i));
  ids.push_back("c5");
  ids.push_back("c5");
  cfg.orvel_cluster_ids = ids;

  Strings want_servers, want_ids;
  // The reference answer: the first cluster with ID ck is cluster k, whose one server "hk" gives
  // entry "hk:ck".
  for (const std::string& id : ids) {
    for (const Cluster& cluster : set.clusters) {
      if (cluster.id != id) continue;
      want_servers.push_back(cluster.media_servers[0].friendly_name + ":" + id);
      want_ids.push_back(id);
      break;
    }
  }
  Result<XmppServersList> got = internal::WithClusterId(cfg, set);
  ASSERT_TRUE(got.ok());
  EXPECT_THAT(got.value().xmpp_servers, ElementsAreArray(want_servers));
  EXPECT_THAT(got.value().cluster_ids, ElementsAreArray(want_ids));
}

// The entries repeat their cluster's ID: their text is budgeted.
TEST(SelectionBudgetTest, FailsPastTheBudget) {
  // Entries "x:a" and "y:a" (3 bytes each), then "z:b".
  const struct {
    const char* name;
    // std::nullopt selects by the pattern "example" instead.
    std::optional<Strings> ids;
    size_t budget;
    bool want_ok;
  } cases[] = {
      {"by ID, exactly the budget", Strings{"a", "b"}, 9, true},
      {"by ID, one byte short", Strings{"a", "b"}, 8, false},
      {"by ID, a repeated ID counts twice", Strings{"a", "a"}, 11, false},
      {"by ID, no media servers cost nothing", Strings{"bare"}, 0, true},
      {"by pattern, exactly the budget", std::nullopt, 9, true},
      {"by pattern, one byte short", std::nullopt, 8, false},
  };
  ClustersSet set;
  // The entries are 3 bytes each: by IDs a and b, "x:a", "y:a" and "z:b" make 9; IDs a, a make 12,
  // over 11; "bare" has no servers and makes 0; pattern "example" matches a and b for 9 again.
  set.clusters = {
      MakeCluster("a", {Server("x", "p.example"), Server("y", "q.example")}),
      MakeCluster("b", {Server("z", "p.example")}),
      MakeCluster("bare", {}),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = NewConfig();
    cfg.orvel_cluster_ids = c.ids;
    cfg.bridge_domain_name = "example";
    FakePatternEngine engine;
    // The optional's presence picks the selection path, as CreateXmppServersList does.
    Result<XmppServersList> got =
        c.ids ? internal::WithClusterId(cfg, set, c.budget)
              : internal::WithoutClusterId(cfg, set, engine, c.budget);
    ASSERT_EQ(got.ok(), c.want_ok);
    if (!c.want_ok) {
      EXPECT_EQ(got.error().text(),
                "server list too large: the server entries exceed " +
                    std::to_string(c.budget) + " bytes");
    }
  }
}

// A 1 MiB cluster ID over 300 media servers would be 300 MiB of entries.
TEST(SelectionBudgetTest, LongIdOverManyServers) {
  const std::string id(1 << 20, 'i');
  std::vector<MediaServer> servers;
  for (int i = 0; i < 300; ++i) servers.push_back(Server("h", "addr"));
  ClustersSet set;
  set.clusters = {MakeCluster(id, servers)};
  // Each entry "h:" plus the ID is 1 MiB + 2 bytes; 268435456 bytes is 256 MiB, so 300 entries
  // exceed it and 255 (267387390 bytes) fit, while 256 would make 268435968.
  const std::string want =
      "server list too large: the server entries exceed 268435456 bytes";

  Config by_id = NewConfig();
  by_id.orvel_cluster_ids = Strings{id};
  FakePatternEngine engine;
  Result<XmppServersList> got = CreateXmppServersList(by_id, set, engine);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), want);

  Config by_pattern = NewConfig();
  by_pattern.bridge_domain_name = "addr";
  // The same entries by pattern: "addr" is found in every address.
  got = CreateXmppServersList(by_pattern, set, engine);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), want);

  // 255 servers fit: 255 * (1 MiB + 2) bytes.
  set.clusters[0].media_servers.resize(255);
  got = CreateXmppServersList(by_id, set, engine);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value().xmpp_servers.size(), 255u);
}

// Answers from a table and remembers what it was asked.
class FakeResolver : public Resolver {
 public:
  std::map<std::string, std::vector<Ipv4Address>> answers;
  std::vector<std::string> asked;
  std::vector<std::chrono::steady_clock::time_point> deadlines;

  Result<std::vector<Ipv4Address>> LookupIpv4(
      const std::string& host, const Deadline& deadline) override {
    asked.push_back(host);
    // Records the absolute deadline so that tests can compare lookups.
    deadlines.push_back(deadline.at());
    auto it = answers.find(host);
    if (it == answers.end()) {
      // Hosts missing from the map fail with this text, which Unresolved mirrors.
      return Error("lookup " + host + " on 127.0.0.53:53: no such host");
    }
    return it->second;
  }
};

// A logger that keeps its lines, with the time field blanked.
class CapturingLogger {
 public:
  // written_ is declared before logger_, so it exists before the write callback can append to it;
  // the callback reports every byte as written.
  CapturingLogger()
      : logger_(
            -1, [] { return std::time_t{0}; },
            [this](int, const char* data, size_t size) -> long {
              written_.append(data, size);
              return static_cast<long>(size);
            }) {}

  Logger& logger() { return logger_; }

  // Splits the captured text on line feeds and replaces each time value, up to its closing quote,
  // with "T".
  Strings Lines() const {
    Strings lines;
    size_t start = 0;
    while (start < written_.size()) {
      size_t end = written_.find('\n', start);
      std::string line = written_.substr(start, end - start);
      const std::string key = R"("time":")";
      size_t at = line.find(key);
      if (at != std::string::npos) {
        size_t from = at + key.size();
        line.replace(from, line.find('"', from) - from, "T");
      }
      lines.push_back(line);
      start = end + 1;
    }
    return lines;
  }

 private:
  std::string written_;
  Logger logger_;
};

// Inserts the entry unescaped, so callers pass the text as the logger writes it, such as "x\\n:a"
// for a line feed.
std::string BadFormat(const std::string& entry) {
  return R"({"level":"warn","time":"T","message":"invalid xmpp server format: )" +
         entry + R"("})";
}

// The error field comes before time and message, as AddError writes it ahead of the message.
std::string Unresolved(const std::string& host) {
  return R"({"level":"warn","error":"lookup )" + host +
         R"( on 127.0.0.53:53: no such host","time":"T","message":"couldn't resolve ip address )" +
         host + R"("})";
}

// Addresses from the range reserved for documentation.
constexpr Ipv4Address k1 = {192, 0, 2, 1};
constexpr Ipv4Address k2 = {192, 0, 2, 2};
constexpr Ipv4Address k3 = {192, 0, 2, 3};

struct DedupCase {
  const char* name;
  Strings entries;
  std::map<std::string, std::vector<Ipv4Address>> answers;
  Strings want;  // empty: the stage fails
  // Hosts in lookup order, repeats included.
  Strings want_asked;
  // Expected log lines after the time is blanked.
  Strings want_lines;
};

TEST(DeleteDuplicatesXmppServersTest, Table) {
  const DedupCase cases[] = {
      {"shared address: the first survives",
       {"x:a", "y:a"},
       {{"x", {k1}}, {"y", {k1}}},
       {"x:a"},
       {"x", "y"},
       {}},
      {"a later entry brings a new address",
       {"x:a", "y:a"},
       {{"x", {k1}}, {"y", {k1, k2}}},
       {"x:a", "y:a"},
       {"x", "y"},
       {}},
      {"three entries over two addresses",
       {"x:a", "y:a", "z:a"},
       {{"x", {k1, k2}}, {"y", {k1}}, {"z", {k2}}},
       {"x:a"},
       {"x", "y", "z"},
       {}},
      {"same entry twice: looked up twice, kept once",
       {"x:a", "x:a"},
       {{"x", {k1}}},
       {"x:a"},
       {"x", "x"},
       {}},
      {"same entry twice, new address the second time: kept once",
       {"x:a", "y:a", "x:a"},
       {{"x", {k1, k3}}, {"y", {k2}}},
       {"x:a", "y:a"},
       {"x", "y", "x"},
       {}},
      {"same host in two clusters",
       {"x:b", "x:a"},
       {{"x", {k1}}},
       {"x:b"},
       {"x", "x"},
       {}},
      {"kept entries stay in input order",
       {"c:1", "b:1", "a:1", "d:1"},
       {{"a", {k1}}, {"b", {k2}}, {"c", {k3}}, {"d", {k1}}},
       {"c:1", "b:1", "a:1"},
       {"c", "b", "a", "d"},
       {}},
      {"malformed entries are never looked up",
       {"x:a:b", "plain", "", "::", "x:a", "a b:\xff:c"},
       {{"x", {k1}}},
       {"x:a"},
       {"x"},
       {BadFormat("x:a:b"), BadFormat("plain"), BadFormat(""), BadFormat("::"),
        BadFormat("a b:\\ufffd:c")}},
      {"failures are logged and skipped",
       {"gone:a", "x:a", ":b"},
       {{"x", {k1}}},
       {"x:a"},
       {"gone", "x", ""},
       {Unresolved("gone"), Unresolved("")}},
      {"all failing",
       {"gone:a", "bad:x:y"},
       {},
       {},
       {"gone"},
       {Unresolved("gone"), BadFormat("bad:x:y")}},
      {"line breaks in a host or cluster ID: unusable, never looked up",
       {"x\n:a", "x:a\r", "x:real\nBRIDGE_AUTH_PASSWORD=forged", "\r:a", "y:b"},
       {{"x", {k1}}, {"y", {k2}}},
       {"y:b"},
       {"y"},
       {BadFormat("x\\n:a"), BadFormat("x:a\\r"),
        BadFormat("x:real\\nBRIDGE_AUTH_PASSWORD=forged"), BadFormat("\\r:a")}},
      {"empty input", {}, {}, {}, {}, {}},
  };
  for (const DedupCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeResolver resolver;
    resolver.answers = c.answers;
    CapturingLogger log;
    Result<Strings> got =
        DeleteDuplicatesXmppServers(c.entries, resolver, log.logger());
    // An empty want stands for failure, which works because success never returns an empty list.
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), "couldn't resolve any ip address");
    } else {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_THAT(got.value(), ElementsAreArray(c.want));
    }
    // asked shows that repeated hosts are looked up each time and malformed entries never.
    EXPECT_THAT(resolver.asked, ElementsAreArray(c.want_asked));
    EXPECT_THAT(log.Lines(), ElementsAreArray(c.want_lines));
  }
}

// All four lookups, including the failing "gone", get the same deadline, which lies five seconds
// after a moment between the before and after readings.
TEST(DeleteDuplicatesXmppServersTest, OneDeadlineForAllLookups) {
  FakeResolver resolver;
  resolver.answers = {{"x", {k1}}, {"y", {k2}}, {"z", {k3}}};
  CapturingLogger log;
  auto before = std::chrono::steady_clock::now();
  Result<Strings> got = DeleteDuplicatesXmppServers(
      {"x:a", "y:a", "gone:a", "z:a"}, resolver, log.logger());
  auto after = std::chrono::steady_clock::now();
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(resolver.deadlines.size(), 4u);
  for (const auto& d : resolver.deadlines) {
    EXPECT_EQ(d, resolver.deadlines[0]);
  }
  EXPECT_GE(resolver.deadlines[0], before + std::chrono::seconds(5));
  EXPECT_LE(resolver.deadlines[0], after + std::chrono::seconds(5));
}

// The deadline is read from the stage's clock: five seconds from the start,
// the same for every lookup.
TEST(DeleteDuplicatesXmppServersTest, DeadlineOnTheGivenClock) {
  FakeResolver resolver;
  resolver.answers = {{"x", {k1}}, {"y", {k2}}};
  CapturingLogger log;
  FakeClock clock;
  // Advancing an hour makes the start differ from a fresh clock's, so a deadline taken from any
  // other time would show.
  clock.Advance(std::chrono::hours(1));
  const auto start = clock.Now();
  Result<Strings> got = DeleteDuplicatesXmppServers(
      {"x:a", "gone:a", "y:a"}, resolver, clock, log.logger());
  ASSERT_TRUE(got.ok());
  EXPECT_THAT(resolver.deadlines, ElementsAre(start + std::chrono::seconds(5),
                                              start + std::chrono::seconds(5),
                                              start + std::chrono::seconds(5)));
}

}  // namespace
}  // namespace vindle

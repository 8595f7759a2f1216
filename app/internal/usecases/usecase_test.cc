#include "app/internal/usecases/usecase.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vindle {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

MediaServer Server(std::string friendly_name, std::string server_address) {
  MediaServer m;
  m.friendly_name = std::move(friendly_name);
  m.server_address = std::move(server_address);
  m.state = "active";
  return m;
}

Cluster MakeCluster(std::string id, std::vector<MediaServer> servers) {
  Cluster c;
  c.id = std::move(id);
  c.name = "cluster " + c.id;
  c.media_servers = std::move(servers);
  return c;
}

// Document order matters: "a" comes twice, the second one later.
ClustersSet Directory() {
  ClustersSet set;
  set.clusters = {
      MakeCluster("a", {Server("x", "x.example.org"),
                        Server("y", "wss://bridge1.example.com:443/ws")}),
      MakeCluster("b", {Server("z", "z.example.org")}),
      MakeCluster("a", {Server("w", "zAexample-org:8443")}),
      MakeCluster("bare", {}),
      MakeCluster("", {Server("e", "e.example.net")}),
      MakeCluster("odd", {Server("", "colon.example.net"),
                          Server("h:1", "colon.example.net")}),
  };
  return set;
}

ClustersSet WithoutEmptyId() {
  ClustersSet set = Directory();
  set.clusters.erase(set.clusters.begin() + 4);
  return set;
}

ClustersSet NoMediaServers() {
  ClustersSet set;
  set.clusters = {MakeCluster("bare", {}), MakeCluster("a", {})};
  return set;
}

struct SelectionCase {
  const char* name;
  std::optional<Strings> ids;  // BRIDGE_CLUSTER_ID, split
  std::string pattern;         // BRIDGE_WS_DOMAIN
  ClustersSet (*directory)();
  Strings want_servers;
  Strings want_ids;
  std::string want_error;  // empty: success
};

TEST(CreateXmppServersListTest, Selection) {
  const std::string bad = "couldn't find itself in the cluster err: ";
  const SelectionCase cases[] = {
      // By configured ID.
      {"configured order wins",
       Strings{"b", "a"},
       "",
       Directory,
       {"z:b", "x:a", "y:a"},
       {"b", "a"},
       ""},
      {"a single comma: two empty IDs",
       Strings{"", ""},
       "",
       Directory,
       {"e:", "e:"},
       {"", ""},
       ""},
      {"two empty IDs, no such cluster",
       Strings{"", ""},
       "",
       WithoutEmptyId,
       {},
       {},
       ""},
      {"case and blanks differ",
       Strings{"A", " a", "a ", "B"},
       "",
       Directory,
       {},
       {},
       ""},
      {"shared ID: first cluster only",
       Strings{"a"},
       "",
       Directory,
       {"x:a", "y:a"},
       {"a"},
       ""},
      {"same ID twice",
       Strings{"a", "a"},
       "",
       Directory,
       {"x:a", "y:a", "x:a", "y:a"},
       {"a", "a"},
       ""},
      {"cluster without media servers",
       Strings{"bare", "b"},
       "",
       Directory,
       {"z:b"},
       {"bare", "b"},
       ""},
      {"unknown ID skipped",
       Strings{"nope", "b"},
       "",
       Directory,
       {"z:b"},
       {"b"},
       ""},
      {"entries pass unchanged",
       Strings{"odd"},
       "",
       Directory,
       {":odd", "h:1:odd"},
       {"odd"},
       ""},
      {"IDs ignore the pattern, even a bad one",
       Strings{"b"},
       "(",
       Directory,
       {"z:b"},
       {"b"},
       ""},
      // By domain pattern.
      {"second server matches",
       std::nullopt,
       R"(bridge1\.example\.com)",
       Directory,
       {"x:a", "y:a"},
       {"a"},
       ""},
      {"search, not whole match",
       std::nullopt,
       "bridge1",
       Directory,
       {"x:a", "y:a"},
       {"a"},
       ""},
      {"anchors hold for the whole address",
       std::nullopt,
       "^bridge1",
       Directory,
       {},
       {},
       ""},
      {"case-sensitive", std::nullopt, "BRIDGE1", Directory, {}, {}, ""},
      {"escaped dots",
       std::nullopt,
       R"(z\.example\.org)",
       Directory,
       {"z:b"},
       {"b"},
       ""},
      {"unescaped dots match any byte",
       std::nullopt,
       "z.example.org",
       Directory,
       {"z:b", "w:a"},
       {"b", "a"},
       ""},
      {"empty pattern: every cluster with servers",
       std::nullopt,
       "",
       Directory,
       {"x:a", "y:a", "z:b", "w:a", "e:", ":odd", "h:1:odd"},
       {"a", "b", "a", "", "odd"},
       ""},
      {"nothing matches", std::nullopt, "nowhere", Directory, {}, {}, ""},
      {"friendly name plays no part",
       std::nullopt,
       "^x$",
       Directory,
       {},
       {},
       ""},
      {"invalid pattern",
       std::nullopt,
       "bridge(1",
       Directory,
       {},
       {},
       bad + "error parsing regexp: missing closing ): `bridge(1`"},
      {"invalid pattern, no media servers",
       std::nullopt,
       "bridge(1",
       NoMediaServers,
       {},
       {},
       ""},
  };
  for (const SelectionCase& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = NewConfig();
    cfg.orvel_cluster_ids = c.ids;
    cfg.bridge_domain_name = c.pattern;
    Result<XmppServersList> got = CreateXmppServersList(cfg, c.directory());
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.want_error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_THAT(got.value().xmpp_servers, ElementsAreArray(c.want_servers));
    EXPECT_THAT(got.value().cluster_ids, ElementsAreArray(c.want_ids));
  }
}

TEST(CreateXmppServersListTest, WrapsTheCompileError) {
  Config cfg = NewConfig();
  cfg.bridge_domain_name = "[a";
  Result<XmppServersList> got = CreateXmppServersList(cfg, Directory());
  ASSERT_FALSE(got.ok());
  ASSERT_NE(got.error().cause(), nullptr);
  EXPECT_EQ(got.error().cause()->text(),
            "error parsing regexp: missing closing ]: `[a`");
}

TEST(WithoutClusterIdTest, CompileErrorTexts) {
  const struct {
    std::string pattern, want;
  } cases[] = {
      {"a(b", "missing closing ): `a(b`"},
      {"((a)", "missing closing ): `((a)`"},
      {"a)", "unexpected ): `a)`"},
      {"[a", "missing closing ]: `[a`"},
      {R"(\q)", R"(invalid escape sequence: `\q`)"},
      {"[z-a]", "invalid character class range: `z-a`"},
      {"[[:foo:]]", "invalid character class range: `[:foo:]`"},
      {R"(\p{Foo})", R"(invalid character class range: `\p{Foo}`)"},
      {"a\\", "trailing backslash at end of expression: ``"},
      {"*", "missing argument to repetition operator: `*`"},
      {"a{1001}", "invalid repeat count: `{1001}`"},
      {"a**", "invalid nested repetition operator: `**`"},
      {"(?z)", "invalid or unsupported Perl syntax: `(?z`"},
      {"(?P<n!>x)", "invalid named capture: `(?P<n!>`"},
      {"a\xff", "invalid UTF-8: ``"},
      {R"(\pL{1000})", R"(expression too large: `\pL{1000}`)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    Config cfg = NewConfig();
    cfg.bridge_domain_name = c.pattern;
    Result<XmppServersList> got = internal::WithoutClusterId(cfg, Directory());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "error parsing regexp: " + c.want);
  }
}

TEST(RequiredLiteralTest, Table) {
  const struct {
    std::string pattern, want;
  } cases[] = {
      {R"(bridge\.example\.com)", "bridge.example.com"},
      {"bridge.example.com", "example"},
      {"wss://a-b_c:443/x", "wss://a-b_c:443/x"},
      {R"(\.\*x)", ".*x"},
      {"", ""},
      {"...", ""},
      {"ab*c", ""},
      {"ab+c", ""},
      {"ab?c", ""},
      {"ab{2}c", ""},
      {R"(a\.*b)", ""},
      {"a|b", ""},
      {"(ab)", ""},
      {"[ab]", ""},
      {"^ab", ""},
      {"ab$", ""},
      {R"(\d\.x)", ""},
      {R"(\bab)", ""},
      {"caf\xC3\xA9", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::RequiredLiteral(c.pattern), c.want) << c.pattern;
  }
}

// The shortcut past the engine never changes what is chosen.
TEST(WithoutClusterIdTest, SameChoiceAsTheEngineAlone) {
  const std::vector<std::string> addresses = {
      "wss://bridge.example.com:443/ws",
      "bridge-example-com",
      "bridgeXexampleYcom",
      "BRIDGE.EXAMPLE.COM",
      "a.b",
      "ab",
      "abbc",
      "ac",
      "x.*y",
      "",
      "caf\xC3\xA9.example",
      "a\nb",
  };
  const std::vector<std::string> patterns = {
      R"(bridge\.example\.com)",
      "bridge.example.com",
      "example",
      "a.b",
      "ab*c",
      "a.*b",
      R"(\.\*)",
      "(?i)bridge",
      "^ab$",
      "",
      "caf.",
      R"(a\x2eb)",
      "a.b|ac",
  };
  ClustersSet set;
  for (size_t i = 0; i < addresses.size(); ++i) {
    set.clusters.push_back(
        MakeCluster(std::to_string(i), {Server("h", addresses[i])}));
  }
  for (const std::string& pattern : patterns) {
    SCOPED_TRACE(pattern);
    Config cfg = NewConfig();
    cfg.bridge_domain_name = pattern;
    Result<XmppServersList> got = internal::WithoutClusterId(cfg, set);
    ASSERT_TRUE(got.ok());
    Strings want;
    RE2 re(pattern);
    for (size_t i = 0; i < addresses.size(); ++i) {
      if (RE2::PartialMatch(addresses[i], re))
        want.push_back(std::to_string(i));
    }
    EXPECT_THAT(got.value().cluster_ids, ElementsAreArray(want));
  }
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
    deadlines.push_back(deadline.at());
    auto it = answers.find(host);
    if (it == answers.end()) {
      return Error("lookup " + host + " on 127.0.0.53:53: no such host");
    }
    return it->second;
  }
};

// A logger that keeps its lines, with the time field blanked.
class CapturingLogger {
 public:
  CapturingLogger()
      : logger_(
            -1, [] { return std::time_t{0}; },
            [this](int, const char* data, size_t size) -> long {
              written_.append(data, size);
              return static_cast<long>(size);
            }) {}

  Logger& logger() { return logger_; }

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

std::string BadFormat(const std::string& entry) {
  return R"({"level":"warn","time":"T","message":"invalid xmpp server format: )" +
         entry + R"("})";
}

std::string Unresolved(const std::string& host) {
  return R"({"level":"warn","error":"lookup )" + host +
         R"( on 127.0.0.53:53: no such host","time":"T","message":"couldn't resolve ip address )" +
         host + R"("})";
}

constexpr Ipv4Address k1 = {192, 0, 2, 1};
constexpr Ipv4Address k2 = {192, 0, 2, 2};
constexpr Ipv4Address k3 = {192, 0, 2, 3};

struct DedupCase {
  const char* name;
  Strings entries;
  std::map<std::string, std::vector<Ipv4Address>> answers;
  Strings want;  // empty: the stage fails
  Strings want_asked;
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
      {"empty input", {}, {}, {}, {}, {}},
  };
  for (const DedupCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeResolver resolver;
    resolver.answers = c.answers;
    CapturingLogger log;
    Result<Strings> got =
        DeleteDuplicatesXmppServers(c.entries, resolver, log.logger());
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), "couldn't resolve any ip address");
    } else {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_THAT(got.value(), ElementsAreArray(c.want));
    }
    EXPECT_THAT(resolver.asked, ElementsAreArray(c.want_asked));
    EXPECT_THAT(log.Lines(), ElementsAreArray(c.want_lines));
  }
}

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

}  // namespace
}  // namespace vindle

#include "app/internal/usecases/selection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/usecases/domain_pattern.h"
#include "testing/directory_records.h"
#include "testing/fake_pattern_engine.h"

namespace vindle {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;
using test::DirectoryWithoutMediaServers;
using test::FakePatternEngine;
using test::MakeCluster;
using test::SampleDirectory;
using test::Server;

// What selection by pattern asks of the engine, and when.
TEST(WithoutClusterIdTest, AsksTheEngine) {
  const struct {
    const char* name;
    std::string pattern;
    ClustersSet (*directory)();
    Strings want_compiled;
    Strings want_searched;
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
    DomainPattern pattern(engine);
    Result<XmppServersList> got =
        CreateXmppServersList(cfg, c.directory(), pattern);
    EXPECT_THAT(engine.compiled, ElementsAreArray(c.want_compiled));
    EXPECT_THAT(engine.searched, ElementsAreArray(c.want_searched));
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

// A run asks for its pattern twice, for the directory decoder's filter and
// then for the selection: it is compiled once between them, and a pattern
// that does not compile is still reported by the selection alone.
TEST(DomainPatternTest, FilterAndSelectionShareOneCompile) {
  const struct {
    const char* name;
    std::string pattern;
    bool want_filter;
    Strings want_ids;
    std::string want_error;
  } cases[] = {
      {"compiles", "z.example", true, {"b"}, ""},
      {"does not compile",
       "!bad",
       false,
       {},
       "couldn't find itself in the cluster err: error parsing regexp: fake: "
       "`!bad`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = NewConfig();
    cfg.bridge_domain_name = c.pattern;
    FakePatternEngine engine;
    DomainPattern pattern(engine);
    const std::unique_ptr<ClusterFilter> filter =
        NewSelectionFilter(cfg, pattern);
    EXPECT_EQ(filter != nullptr, c.want_filter);
    Result<XmppServersList> got =
        CreateXmppServersList(cfg, SampleDirectory(), pattern);
    EXPECT_THAT(engine.compiled, ElementsAre(c.pattern));
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.want_error);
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
  for (int i = 1999; i >= 0; i -= 3) ids.push_back("c" + std::to_string(i));
  ids.push_back("c5");
  ids.push_back("c5");
  cfg.orvel_cluster_ids = ids;

  Strings want_servers, want_ids;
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
    DomainPattern pattern(engine);
    Result<XmppServersList> got =
        c.ids ? internal::WithClusterId(cfg, set, c.budget)
              : internal::WithoutClusterId(cfg, set, pattern, c.budget);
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
  const std::string want =
      "server list too large: the server entries exceed 268435456 bytes";

  Config by_id = NewConfig();
  by_id.orvel_cluster_ids = Strings{id};
  FakePatternEngine engine;
  DomainPattern pattern(engine);
  Result<XmppServersList> got = CreateXmppServersList(by_id, set, pattern);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), want);

  Config by_pattern = NewConfig();
  by_pattern.bridge_domain_name = "addr";
  got = CreateXmppServersList(by_pattern, set, pattern);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), want);

  // 255 servers fit: 255 * (1 MiB + 2) bytes.
  set.clusters[0].media_servers.resize(255);
  got = CreateXmppServersList(by_id, set, pattern);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value().xmpp_servers.size(), 255u);
}

// What a pattern search sees of the directory it runs in: at each search,
// per cluster, how many media servers its vector has room for and whether
// its texts still hold memory of their own ("2+ 0-"). Addresses starting
// with "p" match.
class WatchingEngine : public PatternEngine {
 public:
  explicit WatchingEngine(const std::vector<Cluster>* clusters)
      : clusters_(clusters->data()), count_(clusters->size()) {}
  Strings seen;

  Result<std::unique_ptr<Pattern>> Compile(std::string_view) override {
    std::unique_ptr<Pattern> p = std::make_unique<Watch>(this);
    return p;
  }

 private:
  class Watch : public Pattern {
   public:
    explicit Watch(WatchingEngine* engine) : engine_(engine) {}
    bool Search(std::string_view text) const override {
      const size_t none = std::string().capacity();  // no buffer of its own
      std::string held;
      for (size_t i = 0; i < engine_->count_; ++i) {
        const Cluster& c = engine_->clusters_[i];
        if (i > 0) held += " ";
        const bool texts = c.id.capacity() > none || c.name.capacity() > none;
        held +=
            std::to_string(c.media_servers.capacity()) + (texts ? "+" : "-");
      }
      engine_->seen.push_back(held);
      return text.starts_with("p");
    }

   private:
    WatchingEngine* engine_;
  };
  // The records the directory's vector holds: moving the directory into
  // selection keeps them where they are.
  const Cluster* clusters_;
  size_t count_;
};

// Selection releases the directory as it goes: when a cluster's addresses
// are searched, every earlier cluster has been freed, texts and all; each
// chosen cluster's ID is moved into cluster_ids, not copied (a repeated
// configured ID gets a copy of its own); the entries are as ever.
TEST(SelectionMemoryTest, ReleasesTheDirectoryAsItGoes) {
  const std::string a(100, 'a'), b(100, 'b'), c(100, 'c'), name(100, 'x');
  auto directory = [&] {
    ClustersSet set;
    set.clusters = {
        MakeCluster(a, {Server(name, "p.example"), Server("y", "q.example")},
                    name),
        MakeCluster(b, {Server("z", "q.example")}, name),
        MakeCluster(c, {Server("w", "p.example")}, name)};
    for (Cluster& cluster : set.clusters) cluster.media_servers.shrink_to_fit();
    return set;
  };

  ClustersSet set = directory();
  const char* id_a = set.clusters[0].id.data();
  const char* id_c = set.clusters[2].id.data();
  WatchingEngine engine(&set.clusters);
  DomainPattern pattern(engine);
  Result<XmppServersList> got =
      CreateXmppServersList(NewConfig(), std::move(set), pattern);
  ASSERT_TRUE(got.ok());
  EXPECT_THAT(engine.seen, ElementsAre("2+ 1+ 1+", "0- 1+ 1+", "0- 0- 1+"));
  EXPECT_THAT(got.value().xmpp_servers,
              ElementsAre(name + ":" + a, "y:" + a, "w:" + c));
  EXPECT_THAT(got.value().cluster_ids, ElementsAre(a, c));
  EXPECT_EQ(got.value().cluster_ids[0].data(), id_a);
  EXPECT_EQ(got.value().cluster_ids[1].data(), id_c);

  set = directory();
  id_a = set.clusters[0].id.data();
  id_c = set.clusters[2].id.data();
  Config by_id = NewConfig();
  by_id.orvel_cluster_ids = Strings{c, a, c};
  got = CreateXmppServersList(by_id, std::move(set), pattern);
  ASSERT_TRUE(got.ok());
  EXPECT_THAT(got.value().xmpp_servers,
              ElementsAre("w:" + c, name + ":" + a, "y:" + a, "w:" + c));
  EXPECT_THAT(got.value().cluster_ids, ElementsAre(c, a, c));
  EXPECT_EQ(got.value().cluster_ids[0].data(), id_c);
  EXPECT_EQ(got.value().cluster_ids[1].data(), id_a);
}

}  // namespace
}  // namespace vindle

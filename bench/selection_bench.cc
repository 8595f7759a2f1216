// Cluster selection over directories built in memory (each iteration hands
// selection a copy made outside the timed part; selection frees it as it
// goes, and that freeing is timed, as the tool pays it):
//   - by domain pattern over a directory of the size the directory generator
//     produces: 20,000 clusters of 10 media servers each (200,000 addresses);
//   - by configured IDs (2,000 and 20,000 of them) over 3,000,000 clusters.

#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "app/internal/entities/clusters.h"
#include "app/internal/entities/config.h"
#include "app/internal/platform/regex/re2_pattern_engine.h"
#include "app/internal/usecases/selection.h"

namespace vindle {
namespace {

constexpr int kClusters = 20000;
constexpr int kServersPerCluster = 10;

const ClustersSet& Directory() {
  static const ClustersSet* set = [] {
    auto* s = new ClustersSet;
    const char* regions[] = {"eu-west", "eu-central", "us-east", "ap-south"};
    for (int c = 0; c < kClusters; ++c) {
      Cluster cluster;
      cluster.id = "cluster-" + std::to_string(c);
      cluster.name = "Cluster " + std::to_string(c);
      cluster.type = "media";
      for (int m = 0; m < kServersPerCluster; ++m) {
        int n = c * kServersPerCluster + m;
        MediaServer server;
        server.friendly_name = "ms" + std::to_string(n) + ".media.example.net";
        server.server_address = "wss://ms" + std::to_string(n) + "." +
                                regions[c % 4] + ".media.example.net:443/ws/" +
                                std::to_string(n);
        server.state = "active";
        server.media_bridges_rest_paths = {"/rest/conferences"};
        cluster.media_servers.push_back(std::move(server));
      }
      s->clusters.push_back(std::move(cluster));
    }
    return s;
  }();
  return *set;
}

void RunSelection(benchmark::State& state, const std::string& pattern,
                  size_t want_servers) {
  Config cfg = NewConfig();
  cfg.bridge_domain_name = pattern;
  const ClustersSet& directory = Directory();
  Re2PatternEngine engine;
  DomainPattern domain_pattern(engine);
  for (auto _ : state) {
    state.PauseTiming();
    ClustersSet copy = directory;  // selection takes the directory it uses
    state.ResumeTiming();
    Result<XmppServersList> got =
        CreateXmppServersList(cfg, std::move(copy), domain_pattern);
    if (!got.ok() || got.value().xmpp_servers.size() != want_servers) {
      state.SkipWithError("unexpected selection");
    }
    benchmark::DoNotOptimize(got);
  }
}

// Every address is tested and none matches.
void BM_SelectionNoMatch(benchmark::State& state) {
  RunSelection(state, R"(bridge\.nowhere\.example\.org)", 0);
}

// One cluster matches, at its last server near the end of the document.
void BM_SelectionOneCluster(benchmark::State& state) {
  RunSelection(state, R"(ms199999\.ap-south\.media\.example\.net)",
               kServersPerCluster);
}

// A quarter of the clusters match at their first server: 50,000 entries.
void BM_SelectionOneRegion(benchmark::State& state) {
  RunSelection(state, R"(\.eu-west\.media\.example\.net:443)",
               kClusters / 4 * kServersPerCluster);
}

// 3,000,000 clusters "cluster-N", each with one media server.
constexpr int kManyClusters = 3000000;

const ClustersSet& ManyClusters() {
  static const ClustersSet* set = [] {
    auto* s = new ClustersSet;
    s->clusters.resize(kManyClusters);
    for (int c = 0; c < kManyClusters; ++c) {
      s->clusters[c].id = "cluster-" + std::to_string(c);
      s->clusters[c].media_servers.resize(1);
      s->clusters[c].media_servers[0].friendly_name = "ms";
    }
    return s;
  }();
  return *set;
}

// state.range(0) configured IDs spread over the whole directory, the last
// one matching no cluster.
void BM_SelectionByIds(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<std::string> ids;
  for (int i = 0; i < n - 1; ++i) {
    ids.push_back("cluster-" +
                  std::to_string(kManyClusters - 1 - i * (kManyClusters / n)));
  }
  ids.push_back("no-such-cluster");
  Config cfg = NewConfig();
  cfg.orvel_cluster_ids = ids;
  const ClustersSet& directory = ManyClusters();
  Re2PatternEngine engine;
  DomainPattern pattern(engine);
  for (auto _ : state) {
    state.PauseTiming();
    ClustersSet copy = directory;
    state.ResumeTiming();
    Result<XmppServersList> got =
        CreateXmppServersList(cfg, std::move(copy), pattern);
    if (!got.ok() || got.value().cluster_ids.size() != ids.size() - 1) {
      state.SkipWithError("unexpected selection");
    }
    benchmark::DoNotOptimize(got);
  }
}

BENCHMARK(BM_SelectionNoMatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectionOneCluster)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectionOneRegion)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectionByIds)
    ->Arg(2000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vindle

BENCHMARK_MAIN();

// Cluster selection by domain pattern over a directory of the size the
// directory generator produces: 20,000 clusters of 10 media servers each
// (200,000 addresses), built in memory.

#include <benchmark/benchmark.h>

#include <string>

#include "app/internal/entities/clusters.h"
#include "app/internal/entities/config.h"
#include "app/internal/usecases/usecase.h"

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
  for (auto _ : state) {
    Result<XmppServersList> got = CreateXmppServersList(cfg, directory);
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

BENCHMARK(BM_SelectionNoMatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectionOneCluster)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectionOneRegion)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vindle

BENCHMARK_MAIN();

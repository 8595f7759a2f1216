// Test helpers: directory records built in one line, and the small sample
// directory the selection tests choose from.
//
//   ClustersSet set;
//   set.clusters = {MakeCluster("a", {Server("x", "wss://x.example")})};

#ifndef VINDLE_TESTING_DIRECTORY_RECORDS_H_
#define VINDLE_TESTING_DIRECTORY_RECORDS_H_

#include <string>
#include <utility>
#include <vector>

#include "app/internal/entities/clusters.h"

namespace vindle::test {

inline MediaServer Server(std::string friendly_name,
                          std::string server_address = "",
                          std::string state = "",
                          std::vector<std::string> rest_paths = {}) {
  MediaServer m;
  m.friendly_name = std::move(friendly_name);
  m.server_address = std::move(server_address);
  m.state = std::move(state);
  m.media_bridges_rest_paths = std::move(rest_paths);
  return m;
}

inline Cluster MakeCluster(std::string id,
                           std::vector<MediaServer> servers = {},
                           std::string name = "", std::string type = "") {
  Cluster c;
  c.id = std::move(id);
  c.media_servers = std::move(servers);
  c.name = std::move(name);
  c.type = std::move(type);
  return c;
}

// The sample directory of the selection tests. Document order matters: "a"
// comes twice, the second one later; one cluster has an empty ID, one no
// media servers, one a media server with an empty name and one whose name
// holds a ":".
inline ClustersSet SampleDirectory() {
  auto server = [](std::string name, std::string address) {
    return Server(std::move(name), std::move(address), "active");
  };
  auto cluster = [](std::string id, std::vector<MediaServer> servers) {
    return MakeCluster(id, std::move(servers), "cluster " + id);
  };
  ClustersSet set;
  set.clusters = {
      cluster("a", {server("x", "x.example.org"),
                    server("y", "wss://bridge1.example.com:443/ws")}),
      cluster("b", {server("z", "z.example.org")}),
      cluster("a", {server("w", "zAexample-org:8443")}),
      cluster("bare", {}),
      cluster("", {server("e", "e.example.net")}),
      cluster("odd", {server("", "colon.example.net"),
                      server("h:1", "colon.example.net")}),
  };
  return set;
}

// The sample without its cluster with the empty ID.
inline ClustersSet SampleDirectoryWithoutEmptyId() {
  ClustersSet set = SampleDirectory();
  set.clusters.erase(set.clusters.begin() + 4);
  return set;
}

// Two clusters, neither with a media server.
inline ClustersSet DirectoryWithoutMediaServers() {
  ClustersSet set;
  set.clusters = {MakeCluster("bare", {}, "cluster bare"),
                  MakeCluster("a", {}, "cluster a")};
  return set;
}

}  // namespace vindle::test

#endif  // VINDLE_TESTING_DIRECTORY_RECORDS_H_

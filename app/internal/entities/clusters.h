// The records of the cluster directory document.
//
// The directory lists server clusters, each with its media servers. The
// records are plain data, filled once by the directory decoder and only read
// afterwards. An absent key leaves its field empty; an empty and an absent
// list are the same to every reader.

#ifndef VINDLE_ENTITIES_CLUSTERS_H_
#define VINDLE_ENTITIES_CLUSTERS_H_

#include <string>
#include <vector>

namespace vindle {

// One element of "mediaServers".
struct MediaServer {
  std::vector<std::string> media_bridges_rest_paths;  // "mediaBridgesRestPaths"
  std::string friendly_name;   // "friendlyName": the host that is resolved
  std::string server_address;  // "serverAddress": matched by the domain pattern
  std::string state;           // "state"

  bool operator==(const MediaServer&) const = default;
};

// One element of "clusters".
struct Cluster {
  std::vector<MediaServer> media_servers;  // "mediaServers"
  std::string id;                          // "id"
  std::string name;                        // "name"
  std::string type;                        // "type"

  bool operator==(const Cluster&) const = default;
};

// The whole document.
struct ClustersSet {
  std::vector<Cluster> clusters;  // "clusters"

  bool operator==(const ClustersSet&) const = default;
};

}  // namespace vindle

#endif  // VINDLE_ENTITIES_CLUSTERS_H_

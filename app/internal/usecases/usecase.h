// Server list: which clusters the bridge belongs to, and which of their media
// servers add a new address.

#ifndef VINDLE_USECASES_USECASE_H_
#define VINDLE_USECASES_USECASE_H_

#include <string>
#include <vector>

#include "app/internal/entities/clusters.h"
#include "app/internal/entities/config.h"
#include "app/internal/platform/error.h"

namespace vindle {

// What cluster selection yields: one entry "friendlyName:clusterId" per media
// server of every chosen cluster, and the ID of every chosen cluster (repeats
// possible). Either list may be empty.
struct XmppServersList {
  std::vector<std::string> xmpp_servers;
  std::vector<std::string> cluster_ids;
};

// Chooses the clusters: by cfg.orvel_cluster_ids when that list is present,
// else by cfg.bridge_domain_name read as a pattern. Fails only when the
// pattern does not compile and at least one address is tested:
//   couldn't find itself in the cluster err: error parsing regexp: ...
Result<XmppServersList> CreateXmppServersList(const Config& cfg,
                                              const ClustersSet& clusters);

}  // namespace vindle

#endif  // VINDLE_USECASES_USECASE_H_

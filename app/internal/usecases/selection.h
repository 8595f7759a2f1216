// Cluster selection: which clusters the bridge belongs to, by configured IDs
// or by the domain pattern, and the server entries of their media servers.

#ifndef VINDLE_USECASES_SELECTION_H_
#define VINDLE_USECASES_SELECTION_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "app/internal/base/error.h"
#include "app/internal/directory/decoder.h"
#include "app/internal/entities/clusters.h"
#include "app/internal/entities/config.h"
#include "app/internal/usecases/domain_pattern.h"
#include "app/internal/usecases/pattern_engine.h"

namespace vindle {

// What cluster selection yields: one entry "friendlyName:clusterId" per media
// server of every chosen cluster, and the ID of every chosen cluster (repeats
// possible). Either list may be empty.
struct XmppServersList {
  std::vector<std::string> xmpp_servers;
  std::vector<std::string> cluster_ids;
};

// Chooses the clusters: by cfg.orvel_cluster_ids when that list is present
// (whatever its length), else by cfg.bridge_domain_name read as a pattern
// (compiled by `pattern`, once for the run: the filter below takes the same).
// Fails when the pattern does not compile and at least one address is
// tested:
//   couldn't find itself in the cluster err: error parsing regexp: ...
// (the returned error wraps the engine's compile error), and when the
// entries of the chosen clusters would hold more than kMaxEntryBytes of text:
//   server list too large: the server entries exceed 268435456 bytes
//
// The directory is taken by value (the run moves it in) and released as
// selection goes: a chosen cluster's media servers are freed once their
// entries are built, its ID moves into cluster_ids (a cluster chosen again
// through a repeated configured ID gets a copy), and by pattern a cluster
// not chosen is freed once tested. So selection holds at most the directory
// plus the entries: never a third copy of a cluster ID or a friendly name.
Result<XmppServersList> CreateXmppServersList(const Config& cfg,
                                              ClustersSet clusters,
                                              DomainPattern& pattern);

// The clusters CreateXmppServersList could choose with `cfg`, as a filter
// for the directory decoder, so that a large directory is never held whole:
//   - by IDs (cfg.orvel_cluster_ids present): a cluster whose ID is one of
//     the configured IDs;
//   - by pattern: a cluster that has a media server whose server address
//     holds a match of cfg.bridge_domain_name (compiled by `pattern` now).
// Both are the very tests selection makes, so selection over the kept
// clusters gives the same result as over the whole directory (they keep
// their document order). Returns nullptr (keep everything) when the pattern
// does not compile, so that selection reports the compile error exactly
// when it would have without a filter. The filter must not outlive `cfg`
// or `pattern`.
std::unique_ptr<ClusterFilter> NewSelectionFilter(const Config& cfg,
                                                  DomainPattern& pattern);

// How much text the server entries of one selection may hold together. Each
// entry repeats its cluster's ID, so a directory of a few megabytes could
// otherwise ask for gigabytes.
inline constexpr size_t kMaxEntryBytes = size_t{256} << 20;

// The two ways of selection, reachable for tests. Both release the directory
// as CreateXmppServersList says.
namespace internal {

// Selection by configured cluster ID: for each configured ID in order, the
// first cluster with exactly that ID (bytes compared, nothing trimmed); all
// its media servers in document order and its ID, also when it has no media
// servers. IDs that match no cluster are skipped. Fails only past
// `max_entry_bytes` of entry text. Requires cfg.orvel_cluster_ids to be
// present. Time linear in the clusters plus the configured IDs.
Result<XmppServersList> WithClusterId(const Config& cfg, ClustersSet clusters,
                                      size_t max_entry_bytes = kMaxEntryBytes);

// Selection by domain pattern: every cluster, in document order, that has a
// media server whose server address holds a match of cfg.bridge_domain_name
// (pattern.Compiled, then Pattern::Search); all its media servers and its
// ID. The pattern is asked for at the first tested address, so a directory
// without media servers never reports a bad pattern. The engine's compile
// error comes back wrapped: "couldn't find itself in the cluster err: ...".
// Fails also past `max_entry_bytes` of entry text.
Result<XmppServersList> WithoutClusterId(
    const Config& cfg, ClustersSet clusters, DomainPattern& pattern,
    size_t max_entry_bytes = kMaxEntryBytes);

}  // namespace internal

}  // namespace vindle

#endif  // VINDLE_USECASES_SELECTION_H_

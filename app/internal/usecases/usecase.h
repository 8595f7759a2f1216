// Server list: which clusters the bridge belongs to, and which of their media
// servers add a new address.

#ifndef VINDLE_USECASES_USECASE_H_
#define VINDLE_USECASES_USECASE_H_

#include <chrono>
#include <string>
#include <vector>

#include "app/internal/entities/clusters.h"
#include "app/internal/entities/config.h"
#include "app/internal/logline/logline.h"
#include "app/internal/base/error.h"
#include "app/internal/platform/resolver.h"

namespace vindle {

// What cluster selection yields: one entry "friendlyName:clusterId" per media
// server of every chosen cluster, and the ID of every chosen cluster (repeats
// possible). Either list may be empty.
struct XmppServersList {
  std::vector<std::string> xmpp_servers;
  std::vector<std::string> cluster_ids;
};

// Chooses the clusters: by cfg.orvel_cluster_ids when that list is present
// (whatever its length), else by cfg.bridge_domain_name read as a pattern.
// Fails only when the pattern does not compile and at least one address is
// tested:
//   couldn't find itself in the cluster err: error parsing regexp: ...
// The returned error wraps the compile error.
Result<XmppServersList> CreateXmppServersList(const Config& cfg,
                                              const ClustersSet& clusters);

// How long all the lookups of one DeleteDuplicatesXmppServers call may take
// together.
inline constexpr std::chrono::seconds kLookupTimeout{5};

// Resolves the host of every entry "host:clusterId" to its IPv4 addresses,
// one lookup at a time in input order under one deadline of kLookupTimeout,
// and keeps the entries that were the first to bring one of their addresses.
// Addresses are compared by their four-byte value. The kept entries come back
// in input order, each text once.
//
// An entry that does not split into exactly two parts at ":" gets the warn
// line "invalid xmpp server format: <entry>"; a failed lookup gets the warn
// line "couldn't resolve ip address <host>" with the resolver's error. Both
// are dropped and the loop goes on. When nothing is kept (also for an empty
// input) the error is "couldn't resolve any ip address".
//
// This overload uses the system's resolver configuration and the process
// logger.
Result<std::vector<std::string>> DeleteDuplicatesXmppServers(
    const std::vector<std::string>& xmpp_servers);

// As above, with the given resolver and logger.
Result<std::vector<std::string>> DeleteDuplicatesXmppServers(
    const std::vector<std::string>& xmpp_servers, Resolver& resolver,
    Logger& logger);

// The two ways of selection, reachable for tests.
namespace internal {

// Selection by configured cluster ID: for each configured ID in order, the
// first cluster with exactly that ID (bytes compared, nothing trimmed); all
// its media servers in document order and its ID, also when it has no media
// servers. IDs that match no cluster are skipped. Cannot fail. Requires
// cfg.orvel_cluster_ids to be present.
XmppServersList WithClusterId(const Config& cfg, const ClustersSet& clusters);

// Selection by domain pattern: every cluster, in document order, that has a
// media server whose server address contains a match of
// cfg.bridge_domain_name (RE2 syntax, default flags, unanchored search);
// all its media servers and its ID. The pattern is compiled at the first
// tested address, so a directory without media servers never reports a bad
// pattern. The compile error reads
//   error parsing regexp: <kind>: `<part of the pattern at fault>`
Result<XmppServersList> WithoutClusterId(const Config& cfg,
                                         const ClustersSet& clusters);

// A text that every match of `pattern` contains, or "" when none is known.
// Found only for a plain sequence of letters, digits, "_:/@=,%~-", escaped
// punctuation and unescaped dots: the longest run between the dots.
// WithoutClusterId tests an address with the engine only when it holds this
// text.
std::string RequiredLiteral(std::string_view pattern);

}  // namespace internal

}  // namespace vindle

#endif  // VINDLE_USECASES_USECASE_H_

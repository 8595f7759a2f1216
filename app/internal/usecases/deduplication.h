// De-duplication: the server entries that bring an IPv4 address no earlier
// entry brought.

#ifndef VINDLE_USECASES_DEDUPLICATION_H_
#define VINDLE_USECASES_DEDUPLICATION_H_

#include <chrono>
#include <string>
#include <vector>

#include "app/internal/base/clock.h"
#include "app/internal/base/error.h"
#include "app/internal/logline/logline.h"
#include "app/internal/usecases/resolver.h"

namespace vindle {

// How long all the lookups of one DeleteDuplicatesXmppServers call may take
// together.
inline constexpr std::chrono::seconds kLookupTimeout{5};

// Resolves the host of every entry "host:clusterId" to its IPv4 addresses,
// one lookup at a time in input order under one deadline of kLookupTimeout
// on `clock`, and keeps the entries that were the first to bring one of
// their addresses. Addresses are compared by their four-byte value. The kept
// entries come back in input order, each text once.
//
// The entries are taken by value (the run moves them in): the resolver gets
// each host as a view into its entry, an entry that is dropped is freed once
// its warn line is written, and the kept entries are moved, not copied, into
// the result. The stage holds no copy of an entry; a failed lookup's error
// (which names the host) is the only text it makes of that size, one at a
// time.
//
// An entry that does not split (SplitServerEntry, entities/server_entry.h)
// gets the warn line "invalid xmpp server format: <entry>"; a failed lookup
// gets the warn line "couldn't resolve ip address <host>" with the
// resolver's error. Both are dropped and the loop goes on. When nothing is
// kept (also for an empty input) the error is "couldn't resolve any ip
// address".
Result<std::vector<std::string>> DeleteDuplicatesXmppServers(
    std::vector<std::string> xmpp_servers, Resolver& resolver, Clock& clock,
    Logger& logger);

// As above, on the system clock.
Result<std::vector<std::string>> DeleteDuplicatesXmppServers(
    std::vector<std::string> xmpp_servers, Resolver& resolver, Logger& logger);

}  // namespace vindle

#endif  // VINDLE_USECASES_DEDUPLICATION_H_

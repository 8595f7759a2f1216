// The names the system's resolver asks DNS about for one name, and when it
// stops: the search list and "ndots" of resolv.conf (resolv_conf.h), applied
// as the C library applies them.
//
// A name with a final dot is asked about as it is, and only so. Otherwise,
// with D the number of dots in it:
//
// 1. When D >= ndots, the name as it is comes first. An answer ends the
//    lookup; a failure is kept as the lookup's failure, and the search list
//    follows.
// 2. The name with each domain of the search list appended, in order ("."
//    or an empty domain stands for the name as it is, with a final dot). A
//    name that does not exist, or has no record of the type, goes on to the
//    next domain, and so does a server failure (SERVFAIL); an unreachable
//    DNS (no server could be asked) ends the lookup at once; any other
//    failure (a time-out, a refusal) ends the search list.
// 3. When the name as it is has not been asked about yet, it is now, unless
//    "no-tld-query" is set, D is 0 and the search list was tried.
//
// The failure that stands: that of step 1, else "no record of the type" if
// any was met, else a server failure if any was met, else the last one.
// A candidate that no DNS server may be asked about (IsDomainName: a search
// domain with a blank or a "#" in it, say, or a name that grows past 253
// bytes) is passed over as if it did not exist.

#ifndef VINDLE_PLATFORM_DNS_DNS_SEARCH_H_
#define VINDLE_PLATFORM_DNS_DNS_SEARCH_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "app/internal/platform/dns/resolv_conf.h"

namespace vindle {

// How one name fared with DNS.
enum class DnsOutcome {
  kAnswered,       // it has records of the type: the lookup ends
  kNoSuchName,     // NXDOMAIN
  kNoData,         // the name exists, without records of the type
  kServerFailure,  // SERVFAIL from the servers
  kUnreachable,    // no server could be asked
  kFailed,         // a time-out, a refusal or another failure
};

// Letters, digits, "-" and "_" in dot-separated labels of 1 to 63 bytes, at
// most 253 bytes without a final dot: the names a DNS server may be asked
// about.
bool IsDomainName(std::string_view name);

// Asks `ask` about the names `name` stands for under `conf`, in order, and
// returns the position (0 for the first name asked about) of the one whose
// outcome the lookup reports, or npos when none was asked.
size_t DnsSearch(const ResolvConf& conf, std::string_view name,
                 const std::function<DnsOutcome(const std::string&)>& ask);

}  // namespace vindle

#endif  // VINDLE_PLATFORM_DNS_DNS_SEARCH_H_

// The name resolver the de-duplication stage needs: the IPv4 addresses of
// one host under a deadline. CaresResolver (platform/dns/cares_resolver.h)
// is the one for the tool; tests hand in fakes (testing/fake_resolver.h).

#ifndef VINDLE_USECASES_RESOLVER_H_
#define VINDLE_USECASES_RESOLVER_H_

#include <string_view>
#include <vector>

#include "app/internal/base/deadline.h"
#include "app/internal/base/error.h"
#include "app/internal/base/ipv4.h"

namespace vindle {

class Resolver {
 public:
  virtual ~Resolver() = default;

  // The IPv4 addresses of `host`, at least one, in the order obtained. A
  // dotted-decimal literal (ParseIpv4Literal) yields itself without a
  // lookup, whatever the deadline. Any other host is a name, also one made
  // of digits and dots such as "0127.0.0.1" or "1.2.3": it fails at once
  // with "i/o timeout" when `deadline` has passed, and a lookup still
  // waiting at `deadline` is cut off with that reason. Time is read through
  // the deadline's clock.
  //
  // A failure reads
  //
  //   lookup <host>[ on <server address:port>]: <reason>
  //
  // The " on ..." part names the DNS server that gave the failure (or that
  // was waited on when the deadline passed) and is absent when no server was
  // asked. Reasons: "no such host" (the name does not exist, has no IPv4
  // address, or is empty; a name that no DNS server can be asked about
  // exists only in the system's hosts file), "i/o timeout" (the
  // deadline passed, or the servers did not answer), "server misbehaving"
  // (the server answered with a failure), "connection refused", or another
  // short lower-case reason.
  //
  // `host` is a view (of a server entry, say): the resolver copies it only
  // where a lookup needs a name of its own, such as a query sent to a DNS
  // server, never a name longer than DNS allows.
  virtual Result<std::vector<Ipv4Address>> LookupIpv4(
      std::string_view host, const Deadline& deadline) = 0;
};

}  // namespace vindle

#endif  // VINDLE_USECASES_RESOLVER_H_

// The Resolver of the tool over c-ares (usecases/resolver.h has the
// contract and the failure texts).
//
// CaresResolver asks what the system's resolver would ask: the hosts file
// and DNS in the order of the "hosts:" line of nsswitch.conf (the hosts file,
// then DNS, when nothing says); the hosts file answers every name it holds,
// whatever the name (hosts_file.h: names match byte for byte, ASCII letters
// in either case). DNS is asked as resolv.conf says (resolv_conf.h): the
// names of the search list (dns_search.h), each asked of the servers in
// order, with the configured waits and attempts, and "rotate". c-ares
// carries each query to one server and its answer back, over one channel
// reused for every lookup; a lookup cut off before its answer closes the
// channel's connections, and the next one opens new ones. It asks for IPv4
// addresses only and writes nothing anywhere.
//
// A name no DNS server is asked about (IsDomainName: anything but letters,
// digits, "-" and "_" in dot-separated labels of 1 to 63 bytes, at most 253
// bytes without a final dot; a name with a byte past 0x7F such as the UTF-8
// of "media.test" with an accented e, "ms+1.test", a 64-byte label, a
// blank, a NUL) is looked up in the hosts file only, and when the hosts
// file lacks it the lookup fails with "lookup <host>: no such host", no
// query sent. A name of digits and dots that is no dotted-decimal literal
// ("0127.0.0.1") is a name like any other.
//
// The host is read where it lies (a view): only a name sent to c-ares, which
// takes NUL-terminated names, is copied, and such a name is at most 253
// bytes. The hosts file is searched with the view, and failure texts are
// built at their exact size.
//
// Nothing is thrown through c-ares: a std::bad_alloc inside its callbacks
// ends the lookup and is thrown again by LookupIpv4 once c-ares has returned.

#ifndef VINDLE_PLATFORM_DNS_CARES_RESOLVER_H_
#define VINDLE_PLATFORM_DNS_CARES_RESOLVER_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/base/deadline.h"
#include "app/internal/base/error.h"
#include "app/internal/base/ipv4.h"
#include "app/internal/platform/dns/dns_search.h"
#include "app/internal/platform/dns/resolv_conf.h"
#include "app/internal/usecases/resolver.h"

struct ares_channeldata;  // c-ares' channel

namespace vindle {

struct CaresResolverOptions {
  // When not empty, the DNS servers to use instead of those of resolv.conf:
  // "addr[:port],..." as c-ares' ares_set_servers_ports_csv takes them
  // ("127.0.0.53:5353,[::1]:53").
  std::string servers;
  // When not empty, the lookup order instead of the system's: "fb" for the
  // hosts file then DNS, "b" for DNS only, "f" for the hosts file only.
  std::string lookups;
  // Read the hosts file named by $CARES_HOSTS, when that is set, instead of
  // /etc/hosts. Off for the tool: its settings come from its own variables.
  bool hosts_from_environment = false;
};

// One c-ares channel for the object's whole life: create one per batch of
// lookups. Not thread-safe.
class CaresResolver : public Resolver {
 public:
  explicit CaresResolver(const CaresResolverOptions& options = {});
  ~CaresResolver() override;
  CaresResolver(const CaresResolver&) = delete;
  CaresResolver& operator=(const CaresResolver&) = delete;

  Result<std::vector<Ipv4Address>> LookupIpv4(
      std::string_view host, const Deadline& deadline) override;

  struct Pending;  // one lookup in progress
  struct Wire;     // what went over the channel's sockets

 private:
  // One name asked about over DNS: its outcome, and what makes up the
  // lookup's answer or failure text.
  struct Try {
    DnsOutcome outcome = DnsOutcome::kFailed;
    int status = 0;  // c-ares' status, ARES_SUCCESS when nothing failed
    int rcode = 0;   // the failing answer's rcode, 0 when none came
    std::string server;
    std::vector<Ipv4Address> addresses;
  };

  // Asks the servers about `name` (of the lookup of `host`) as the system's
  // resolver does: each attempt goes through the servers in order (from the
  // next one on with "rotate"), each given its ServerWait, until one answers
  // (the name's addresses, no such name, or no address); a server failure,
  // a refusal, an unreachable server or a time-out moves on to the next.
  // Sets `cut` when the deadline cut the lookup off.
  Try AskServers(const std::string& name, std::string_view host,
                 const Deadline& deadline, std::optional<Error>* cut);
  // Points the channel at conf_.servers[index]; false when c-ares refuses.
  bool UseServer(int index);
  // Runs the channel until `pending` is called back, or cuts the lookup off
  // at the deadline (then `pending` may move to orphans_) and returns the
  // failure. When `server_wait` passes first, the query is cancelled and
  // `pending` ends with ARES_ETIMEOUT. What our code threw inside a callback
  // ends the lookup the same way and is thrown again from here.
  std::optional<Error> Wait(std::unique_ptr<Pending>& pending,
                            std::string_view host, const Deadline& deadline,
                            const Deadline* server_wait);
  // Ends every query of the channel at once: c-ares calls each back, else
  // `pending` moves to orphans_ to outlive this call. c-ares 1.18 leaves a
  // cancelled query's unsent TCP request queued on its connection, pointing
  // into the freed query, and sends it with the next lookup: setting the
  // same servers again closes every connection and drops those queues
  // (c-ares refuses while a query is left).
  void CancelLookup(std::unique_ptr<Pending>& pending);
  // The addresses of an answered name, or the lookup's failure.
  Result<std::vector<Ipv4Address>> Answer(std::string_view host, Try& done);

  ResolvConf conf_;  // the servers possibly replaced by options.servers
  unsigned next_offset_ = 0;  // the first server of the next query
  int server_in_use_ = -1;    // the channel's server, of conf_.servers
  ares_channeldata* channel_ = nullptr;
  std::string lookups_;       // "fb", "bf", "f" or "b"
  std::string init_failure_;  // why there is no channel
  bool hosts_from_environment_;
  std::unique_ptr<Wire> wire_;
  // Lookups whose callback c-ares still owes; freed after the channel.
  std::vector<std::unique_ptr<Pending>> orphans_;
};

}  // namespace vindle

#endif  // VINDLE_PLATFORM_DNS_CARES_RESOLVER_H_

// The system's resolver configuration (/etc/resolv.conf), read the way the C
// library's resolver reads it, so that the tool asks the same servers, in the
// same order, with the same waits, about the same names as every other
// program on the machine.
//
// A line counts when it starts, in its first column, with a keyword followed
// by a blank or a tab; a line starting with "#" or ";" is a comment, and
// every other line is passed over.
//
// - "nameserver ADDR": an IPv4 address (inet_aton's forms, "127.1" too) or
//   an IPv6 one (a "%scope" suffix is dropped), on port 53; what follows the
//   address on the line is passed over, and a line whose address does not
//   parse is passed over. The first three count, in file order. None: the
//   server on this machine, 127.0.0.1.
// - "search D1 D2 ...", "domain D": the search list, the last such line
//   winning ("domain" keeps its first name only). Neither: the host name's
//   part after its first ".", when it has one.
// - "options ...": any number of lines, each option a blank-separated word
//   matched by its beginning, a later one winning:
//     ndots:N     default 1, capped to 15; a negative N is kept in four bits
//                 as the C library keeps it (-1 is 15, -2 is 14)
//     timeout:N   seconds, default 5, capped to 30
//     attempts:N  default 2, capped to 5
//     rotate      the queries start at the servers in turn (the first at
//                 one picked at random), not all at the first
//     no-tld-query (or no_tld_query): a name without a dot is never asked
//                 about as it is once the search list has been tried
//   N is read as atoi reads it ("2x" is 2, "x" is 0), a value past the range
//   of int being the largest or smallest int. Other options are passed over.
//
// The environment variables the C library also reads (LOCALDOMAIN,
// RES_OPTIONS) play no part.

#ifndef VINDLE_PLATFORM_DNS_RESOLV_CONF_H_
#define VINDLE_PLATFORM_DNS_RESOLV_CONF_H_

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace vindle {

struct ResolvConf {
  static constexpr int kMaxServers = 3;
  static constexpr int kMaxNdots = 15;
  static constexpr int kMaxTimeoutSeconds = 30;
  static constexpr int kMaxAttempts = 5;

  // "addr:53" or "[addr]:53", at least one, at most kMaxServers.
  std::vector<std::string> servers;
  // The domains of the search list, as written (possibly "." or ending in
  // a dot).
  std::vector<std::string> search;
  int ndots = 1;            // 0 to kMaxNdots
  int timeout_seconds = 5;  // up to kMaxTimeoutSeconds; see ServerWait
  int attempts = 2;         // up to kMaxAttempts; 0 or less: none
  bool rotate = false;
  bool no_tld_query = false;
};

// The configuration that `text`, a whole resolv.conf, gives on a machine
// named `host_name`.
ResolvConf ParseResolvConf(std::string_view text, std::string_view host_name);

// /etc/resolv.conf parsed for this machine's host name; the defaults when
// the file cannot be read.
ResolvConf ReadSystemResolvConf();

// How long one query waits for server `index` (0-based, of conf.servers)
// before the next server is tried. As the C library reckons it: the timeout
// for the first server, and for server i > 0 the timeout times 2^i divided
// by the number of servers (whole seconds, rounded down); never less than a
// second.
std::chrono::seconds ServerWait(const ResolvConf& conf, int index);

}  // namespace vindle

#endif  // VINDLE_PLATFORM_DNS_RESOLV_CONF_H_

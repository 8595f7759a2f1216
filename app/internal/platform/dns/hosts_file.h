// The IPv4 addresses a hosts file gives a name, read the way the resolver's
// library reads it for any other name, for the names the resolver looks up
// on its own (see cares_resolver.h).
//
// A line holds an address and then the names it belongs to, separated by
// blanks, tabs, carriage returns, vertical tabs or form feeds; "#" starts a
// comment, and a NUL ends the line there (as the C libraries read it).
// A name is any other run of bytes, of any length: bytes past 0x7F, "+",
// "_", control bytes and labels longer than DNS allows included. Names
// match byte for byte, but for ASCII letters, which match in either case
// (an accented letter matches only itself). Every matching line counts, in
// file order; an address is taken as c-ares takes it in a hosts file
// (ares_inet_pton: "010.0.0.1" is 10.0.0.1), and a line whose address is no
// IPv4 address is skipped. A name holding a separator, "#", a line feed or
// a NUL matches no line.

#ifndef VINDLE_PLATFORM_DNS_HOSTS_FILE_H_
#define VINDLE_PLATFORM_DNS_HOSTS_FILE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/base/ipv4.h"

namespace vindle {

// The addresses that `text`, a whole hosts file, gives `name`; empty when
// none.
std::vector<Ipv4Address> HostsFileIpv4(std::string_view text,
                                       std::string_view name);

// The contents of the hosts file at `path`, or nullopt when it cannot be
// read (missing, unreadable, or larger than 64 MiB).
std::optional<std::string> ReadHostsFile(const std::string& path);

}  // namespace vindle

#endif  // VINDLE_PLATFORM_DNS_HOSTS_FILE_H_

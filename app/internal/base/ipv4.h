// IPv4 addresses as values: what a lookup yields and what de-duplication
// compares.

#ifndef VINDLE_BASE_IPV4_H_
#define VINDLE_BASE_IPV4_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vindle {

// An IPv4 address, network byte order: 192.0.2.1 is {192, 0, 2, 1}.
using Ipv4Address = std::array<uint8_t, 4>;

// "192.0.2.1".
std::string FormatIpv4(const Ipv4Address& address);

// The address of a dotted-decimal literal: exactly four decimal numbers from
// 0 to 255, without leading zeros, separated by single dots. Anything else
// gives nullopt.
std::optional<Ipv4Address> ParseIpv4Literal(std::string_view text);

}  // namespace vindle

#endif  // VINDLE_BASE_IPV4_H_

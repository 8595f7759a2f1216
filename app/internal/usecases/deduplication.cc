#include "app/internal/usecases/deduplication.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "app/internal/base/deadline.h"
#include "app/internal/entities/server_entry.h"

namespace vindle {

Result<std::vector<std::string>> DeleteDuplicatesXmppServers(
    std::vector<std::string> xmpp_servers, Resolver& resolver, Clock& clock,
    Logger& logger) {
  // Which entry (by index) first brought each address, compared as four
  // bytes whatever way the address was obtained.
  std::unordered_map<uint32_t, size_t> ip_results;
  ip_results.reserve(xmpp_servers.size());
  const Deadline deadline(clock, kLookupTimeout);

  for (size_t i = 0; i < xmpp_servers.size(); ++i) {
    std::string& entry = xmpp_servers[i];
    const std::optional<ServerEntryParts> parts = SplitServerEntry(entry);
    if (!parts) {
      logger.StartLine(LogLevel::kWarn)
          .FinishFormatted("invalid xmpp server format: %s", {entry});
      std::string().swap(entry);  // dropped: freed now
      continue;
    }
    const std::string_view host = parts->host;
    Result<std::vector<Ipv4Address>> addresses =
        resolver.LookupIpv4(host, deadline);
    if (!addresses.ok()) {
      logger.StartLine(LogLevel::kWarn)
          .AddError(addresses.error())
          .FinishFormatted("couldn't resolve ip address %s", {host});
      std::string().swap(entry);  // dropped: freed now
      continue;
    }
    for (const Ipv4Address& a : addresses.value()) {
      uint32_t key = (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) |
                     (uint32_t{a[2]} << 8) | uint32_t{a[3]};
      ip_results.try_emplace(key, i);
    }
  }

  // The surviving entries, in input order, each text once, moved into the
  // result. `seen` views the result's texts: reserved up front, the result
  // never moves them.
  std::vector<bool> brought(xmpp_servers.size(), false);
  for (const auto& [address, index] : ip_results) brought[index] = true;
  std::vector<std::string> result;
  result.reserve(ip_results.size());
  std::unordered_set<std::string_view> seen;
  for (size_t i = 0; i < xmpp_servers.size(); ++i) {
    if (brought[i] && !seen.contains(xmpp_servers[i])) {
      result.push_back(std::move(xmpp_servers[i]));
      seen.insert(result.back());
    }
  }
  if (result.empty()) return Error("couldn't resolve any ip address");
  return result;
}

Result<std::vector<std::string>> DeleteDuplicatesXmppServers(
    std::vector<std::string> xmpp_servers, Resolver& resolver, Logger& logger) {
  return DeleteDuplicatesXmppServers(std::move(xmpp_servers), resolver,
                                     Clock::System(), logger);
}

}  // namespace vindle

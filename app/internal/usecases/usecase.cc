/*
 * Builds the bridge's XMPP server list in two stages. CreateXmppServersList chooses clusters
 * either from configured IDs or by matching a pattern against media server addresses, and
 * AddCluster turns each chosen cluster into "friendlyName:clusterId" entries plus its ID.
 * DeleteDuplicatesXmppServers then resolves the host of each entry and keeps only the entries that
 * brought a new IPv4 address. Pattern selection compiles with RE2 and runs a substring search for
 * the RequiredLiteral text first, so most addresses never reach the engine.
 */
#include "app/internal/usecases/usecase.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace vindle {
namespace {

// Appends one entry per media server and the cluster ID once, even when there are no servers:
// servers "x" and "y" of cluster "a" add "x:a", "y:a" and then "a".
void AddCluster(const Cluster& cluster, XmppServersList* out) {
  for (const MediaServer& server : cluster.media_servers) {
    std::string entry;
    entry.reserve(server.friendly_name.size() + 1 + cluster.id.size());
    entry.append(server.friendly_name);
    entry.push_back(':');
    entry.append(cluster.id);
    out->xmpp_servers.push_back(std::move(entry));
  }
  out->cluster_ids.push_back(cluster.id);
}

// The kind of fault in a compile error, in the tool's words.
const char* CompileErrorKind(RE2::ErrorCode code) {
  switch (code) {
    case RE2::ErrorBadEscape:
      return "invalid escape sequence";
    case RE2::ErrorBadCharClass:
      return "invalid character class";
    case RE2::ErrorBadCharRange:
      return "invalid character class range";
    case RE2::ErrorMissingBracket:
      return "missing closing ]";
    case RE2::ErrorMissingParen:
      return "missing closing )";
    case RE2::ErrorUnexpectedParen:
      return "unexpected )";
    case RE2::ErrorTrailingBackslash:
      return "trailing backslash at end of expression";
    case RE2::ErrorRepeatArgument:
      return "missing argument to repetition operator";
    case RE2::ErrorRepeatSize:
      return "invalid repeat count";
    case RE2::ErrorRepeatOp:
      return "invalid nested repetition operator";
    case RE2::ErrorBadPerlOp:
      return "invalid or unsupported Perl syntax";
    case RE2::ErrorBadUTF8:
      return "invalid UTF-8";
    case RE2::ErrorBadNamedCapture:
      return "invalid named capture";
    case RE2::ErrorPatternTooLarge:
      return "expression too large";
    default:
      return "internal error";
  }
}

// Builds the error text from the engine's code and argument; for pattern "a(b" with
// ErrorMissingParen the text ends "missing closing ): `a(b`".
Error CompileError(const RE2& re) {
  // The part at fault is the engine's, except that an unclosed group and an
  // expression too large to compile are blamed on the whole pattern.
  std::string part = re.error_arg();
  if (re.error_code() == RE2::ErrorMissingParen ||
      re.error_code() == RE2::ErrorPatternTooLarge) {
    part = re.pattern();
  }
  return Error("error parsing regexp: " +
               std::string(CompileErrorKind(re.error_code())) + ": `" + part +
               "`");
}

}  // namespace

namespace internal {

// Scans byte by byte: "z.example" splits at the dot into "z" and "example" and returns "example";
// "bridge\.example" keeps the escaped dot and returns "bridge.example"; "a+b" returns "" at the
// '+'.
std::string RequiredLiteral(std::string_view pattern) {
  std::string run, longest;
  for (size_t i = 0; i < pattern.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(pattern[i]);
    // The c != 0 test is needed because strchr also finds the terminating NUL, which would let a
    // NUL byte join the run.
    if (std::isalnum(c) || (c != 0 && std::strchr("_:/@=,%~-", c) != nullptr)) {
      run.push_back(static_cast<char>(c));
    } else if (c == '\\' && i + 1 < pattern.size() &&
               std::ispunct(static_cast<unsigned char>(pattern[i + 1]))) {
      // Escapes of letters or digits, such as \d, are classes, so they fall through to the empty
      // result, as does a trailing backslash.
      run.push_back(pattern[++i]);  // an escaped punctuation mark
    } else if (c == '.') {
      // An unescaped dot matches any one byte, so each side is required on its own but the joined
      // text is not; only a strictly longer run replaces the kept one.
      if (run.size() > longest.size()) longest = run;
      run.clear();
    } else {
      // Repetition, alternation, groups, classes, anchors, other escapes:
      // too much to follow here.
      return "";
    }
  }
  // On a tie the earlier run is kept: "ab.cd" gives "ab".
  return run.size() > longest.size() ? run : longest;
}

// Scans every cluster for each configured ID, so the cost grows with IDs times clusters; an ID
// listed twice in the config adds its cluster twice.
XmppServersList WithClusterId(const Config& cfg, const ClustersSet& clusters) {
  XmppServersList out;
  for (const std::string& id : *cfg.orvel_cluster_ids) {
    for (const Cluster& cluster : clusters.clusters) {
      if (cluster.id == id) {
        AddCluster(cluster, &out);
        break;
      }
    }
  }
  return out;
}

Result<XmppServersList> WithoutClusterId(const Config& cfg,
                                         const ClustersSet& clusters) {
  XmppServersList out;
  std::unique_ptr<RE2> re;  // compiled at the first tested address
  std::string required;     // a text every match contains
  // Stays empty when RequiredLiteral finds nothing, and then every address goes to the engine.
  std::optional<std::boyer_moore_horspool_searcher<std::string::iterator>>
      search_required;
  const std::vector<Cluster>& all = clusters.clusters;
  for (size_t c = 0; c < all.size(); ++c) {
    const Cluster& cluster = all[c];
    // The records and their texts live apart in memory: while this cluster
    // is tested, ask for the records two clusters ahead and for the
    // addresses of the next one.
    if (c + 2 < all.size()) {
      for (const MediaServer& later : all[c + 2].media_servers) {
        __builtin_prefetch(&later.server_address);
      }
    }
    if (c + 1 < all.size()) {
      for (const MediaServer& next : all[c + 1].media_servers) {
        __builtin_prefetch(next.server_address.data());
      }
    }
    for (const MediaServer& server : cluster.media_servers) {
      // re stays null until the first address, so compilation happens at most once per call.
      if (re == nullptr) {
        RE2::Options options;  // UTF-8, RE2 syntax, case-sensitive
        options.set_log_errors(false);
        re = std::make_unique<RE2>(cfg.bridge_domain_name, options);
        if (!re->ok()) return CompileError(*re);
        // Skipping an address without this text loses no match; "z.example" gives "example", so
        // "x.example.org" still reaches the engine.
        required = RequiredLiteral(cfg.bridge_domain_name);
        if (!required.empty()) {
          search_required.emplace(required.begin(), required.end());
        }
      }
      const std::string& address = server.server_address;
      if (search_required.has_value() &&
          std::search(address.begin(), address.end(), *search_required) ==
              address.end()) {
        continue;  // cannot match: spares the engine most addresses
      }
      // UNANCHORED lets the match start anywhere in the address; no submatches are asked for.
      if (re->Match(address, 0, address.size(), RE2::UNANCHORED, nullptr, 0)) {
        AddCluster(cluster, &out);
        // One matching address is enough: the cluster is added once and its remaining addresses
        // are not tested.
        break;
      }
    }
  }
  return out;
}

}  // namespace internal

Result<XmppServersList> CreateXmppServersList(const Config& cfg,
                                              const ClustersSet& clusters) {
  // Presence alone decides: an empty ID list yields an empty result and the pattern is never
  // tried.
  if (cfg.orvel_cluster_ids.has_value()) {
    return internal::WithClusterId(cfg, clusters);
  }
  Result<XmppServersList> chosen = internal::WithoutClusterId(cfg, clusters);
  if (!chosen.ok()) {
    return Error::Wrap("couldn't find itself in the cluster err: ",
                       chosen.error());
  }
  return chosen;
}

Result<std::vector<std::string>> DeleteDuplicatesXmppServers(
    const std::vector<std::string>& xmpp_servers, Resolver& resolver,
    Logger& logger) {
  // Which entry (by index) first brought each address, compared as four
  // bytes whatever way the address was obtained.
  std::unordered_map<uint32_t, size_t> ip_results;
  ip_results.reserve(xmpp_servers.size());
  // One absolute deadline for the whole loop, so slow early lookups leave less time for later
  // ones.
  const Deadline deadline(kLookupTimeout);

  for (size_t i = 0; i < xmpp_servers.size(); ++i) {
    const std::string& entry = xmpp_servers[i];
    // Exactly one colon is required: "x:a:b" and "::" fail here, while ":b" passes with an empty
    // host.
    size_t colon = entry.find(':');
    if (colon == std::string::npos ||
        entry.find(':', colon + 1) != std::string::npos) {
      logger.StartLine(LogLevel::kWarn)
          .FinishFormatted("invalid xmpp server format: %s", {entry});
      continue;
    }
    std::string host = entry.substr(0, colon);
    Result<std::vector<Ipv4Address>> addresses =
        resolver.LookupIpv4(host, deadline);
    if (!addresses.ok()) {
      logger.StartLine(LogLevel::kWarn)
          .AddError(addresses.error())
          .FinishFormatted("couldn't resolve ip address %s", {host});
      continue;
    }
    for (const Ipv4Address& a : addresses.value()) {
      uint32_t key = (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) |
                     (uint32_t{a[2]} << 8) | uint32_t{a[3]};
      // try_emplace never overwrites, so each address stays with its first entry: if x resolves to
      // A and y to A and B, A stays with entry 0, B goes to entry 1, and both entries are kept.
      ip_results.try_emplace(key, i);
    }
  }

  // The surviving entries, in input order, each text once.
  std::vector<bool> brought(xmpp_servers.size(), false);
  for (const auto& [address, index] : ip_results) brought[index] = true;
  std::vector<std::string> result;
  // The views point into xmpp_servers, which outlives the set; they drop a text that owns
  // addresses a second time, as when the same host resolves to new addresses on a later lookup.
  std::unordered_set<std::string_view> seen;
  for (size_t i = 0; i < xmpp_servers.size(); ++i) {
    if (brought[i] && seen.insert(xmpp_servers[i]).second) {
      result.push_back(xmpp_servers[i]);
    }
  }
  // Also reached when every entry was malformed or failed to resolve.
  if (result.empty()) return Error("couldn't resolve any ip address");
  return result;
}

Result<std::vector<std::string>> DeleteDuplicatesXmppServers(
    const std::vector<std::string>& xmpp_servers) {
  CaresResolver resolver;
  return DeleteDuplicatesXmppServers(xmpp_servers, resolver, Logger::Process());
}

}  // namespace vindle

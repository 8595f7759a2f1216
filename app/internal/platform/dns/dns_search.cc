/*
 * Implements search-list name resolution. DnsSearch builds candidate names from a name and a
 * ResolvConf and passes each one IsDomainName accepts to the caller's ask callback. It returns the
 * zero-based index of the query whose outcome should be reported, or npos if none was sent.
 * Rejected candidates count as kNoSuchName without a query.
 */
#include "app/internal/platform/dns/dns_search.h"

#include <algorithm>

#include "app/internal/base/ascii.h"

namespace vindle {

// Checks limits after dropping one trailing dot: at most 253 characters overall and 1 to 63 per
// label, so "a..b" and ".a" fail.
bool IsDomainName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!IsAsciiAlnum(c) && c != '-' && c != '_') return false;
    if (++label > 63) return false;
  }
  return true;
}

size_t DnsSearch(const ResolvConf& conf, std::string_view name,
                 const std::function<DnsOutcome(const std::string&)>& ask) {
  size_t asked = 0;
  size_t kept = std::string::npos;  // the failure of step 1
  size_t last = std::string::npos;
  size_t no_data = std::string::npos;
  size_t server_failure = std::string::npos;
  // Asks about `candidate` unless no server may be asked about it.
  auto query = [&](const std::string& candidate, DnsOutcome* outcome) {
    if (!IsDomainName(candidate)) {
      *outcome = DnsOutcome::kNoSuchName;
      return false;
    }
    *outcome = ask(candidate);
    // Only sent queries are numbered, so indexes match the order of ask calls.
    last = asked++;
    return true;
  };

  const bool final_dot = !name.empty() && name.back() == '.';
  const int dots = static_cast<int>(std::count(name.begin(), name.end(), '.'));
  const std::string as_is(name);
  bool tried_as_is = false;
  DnsOutcome outcome;
  if (dots >= conf.ndots || final_dot) {
    const bool sent = query(as_is, &outcome);
    // An absolute name is never searched, whatever the outcome.
    if (final_dot || outcome == DnsOutcome::kAnswered) return last;
    if (sent) kept = last;
    tried_as_is = true;
  }

  bool searched = false;
  bool root_on_list = false;
  for (const std::string& domain : conf.search) {
    searched = true;
    std::string_view d = domain;
    if (!d.empty() && d.front() == '.') d.remove_prefix(1);
    // An entry of "." or "" means the root, so the candidate is the name plus a trailing dot,
    // which stands in for the later bare-name query.
    if (d.empty()) root_on_list = true;
    std::string candidate = as_is + ".";
    candidate += d;
    const bool sent = query(candidate, &outcome);
    if (outcome == DnsOutcome::kAnswered) return last;
    if (outcome == DnsOutcome::kUnreachable) return last;
    if (!sent) continue;
    if (outcome == DnsOutcome::kNoData) {
      if (no_data == std::string::npos) no_data = last;
    } else if (outcome == DnsOutcome::kServerFailure) {
      if (server_failure == std::string::npos) server_failure = last;
    } else if (outcome != DnsOutcome::kNoSuchName) {
      // Any outcome other than no-such-name, no-data or server failure ends the search list.
      break;
    }
  }

  // Asks the bare name last unless it was already asked or covered by a root entry; single-label
  // names skip it when no_tld_query is set and a search list exists.
  if ((dots > 0 || !searched || !conf.no_tld_query) &&
      !(tried_as_is || root_on_list)) {
    query(as_is, &outcome);
    if (outcome == DnsOutcome::kAnswered) return last;
  }
  // Priority: first as-is failure, then earliest no-data, then earliest server failure, else the
  // last query sent.
  if (kept != std::string::npos) return kept;
  if (no_data != std::string::npos) return no_data;
  if (server_failure != std::string::npos) return server_failure;
  return last;
}

}  // namespace vindle

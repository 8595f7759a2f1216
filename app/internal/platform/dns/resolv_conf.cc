/*
 * Parses resolv.conf text into a ResolvConf, reads the system's file, and works out how long to
 * wait on each server. ParseResolvConf splits the text into lines, cuts each at a NUL, skips
 * comments, and uses Keyword to find each line's directive. Words splits the rest on blanks and
 * tabs only, and ServerAddress normalizes a name server address. SetOptions folds option words
 * into the same ResolvConf, so a later line overwrites an earlier one. The defaults for servers
 * and the search list are applied only after the whole text is read, because they depend on
 * whether any line supplied them.
 */
#include "app/internal/platform/dns/resolv_conf.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>

#include "app/internal/base/ascii.h"

namespace vindle {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The blank-separated words of `text`.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !IsBlank(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// `line` starts with `keyword` and a blank: the rest, else nothing.
bool Keyword(std::string_view line, std::string_view keyword,
             std::string_view* rest) {
  if (line.size() <= keyword.size() ||
      line.substr(0, keyword.size()) != keyword ||
      !IsBlank(line[keyword.size()])) {
    return false;
  }
  *rest = line.substr(keyword.size());
  return true;
}

// What atoi makes of `text`, saturated to int's range.
int AtoiSaturated(std::string_view text) {
  // Skips leading white space in the set isspace knows, as atoi does.
  size_t i = 0;
  while (i < text.size() &&
         (IsBlank(text[i]) || text[i] == '\n' || text[i] == '\r' ||
          text[i] == '\v' || text[i] == '\f')) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  long long value = 0;
  for (; i < text.size() && IsAsciiDigit(text[i]); ++i) {
    value = value * 10 + (text[i] - '0');
    // Stopping once past INT_MAX keeps value far from overflowing long long. "99999999999" stops
    // after ten digits at 9999999999, which saturates to INT_MAX, or to INT_MIN when negated.
    if (value > INT_MAX) break;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// "addr:53" for a name server line's address, or "" when it does not parse.
std::string ServerAddress(std::string_view word) {
  const std::string text(word);
  bool exact = true;  // inet_aton would pass over trailing white space
  for (char c : text) {
    if (c == '\r' || c == '\v' || c == '\f') exact = false;
  }
  in_addr a;
  char out[INET6_ADDRSTRLEN];
  if (exact && inet_aton(text.c_str(), &a) != 0 &&
      inet_ntop(AF_INET, &a, out, sizeof out) != nullptr) {
    return std::string(out) + ":53";
  }
  // A scope suffix is dropped before parsing, so "fe80::1%eth0" becomes "[fe80::1]:53"; the
  // brackets keep the port apart from the address's colons.
  const std::string v6 = text.substr(0, text.find('%'));
  in6_addr a6;
  if (inet_pton(AF_INET6, v6.c_str(), &a6) == 1 &&
      inet_ntop(AF_INET6, &a6, out, sizeof out) != nullptr) {
    std::string address = "[";
    address.append(out).append("]:53");
    return address;
  }
  return "";
}

void SetOptions(std::string_view text, ResolvConf& conf) {
  // Matches `name` as a prefix of the word and reads the number right after it by atoi's rules; a
  // bare "ndots" with no colon does not match.
  auto value = [](std::string_view word, std::string_view name, int* out) {
    if (word.substr(0, name.size()) != name) return false;
    *out = AtoiSaturated(word.substr(name.size()));
    return true;
  };
  for (std::string_view word : Words(text)) {
    int n = 0;
    // ndots:16 gives 15 by the cap, and ndots:-2 gives 14 because the low four bits of -2 are
    // 1110; values 0 to 15 pass unchanged.
    if (value(word, "ndots:", &n)) {
      // Kept in four bits: a negative count wraps.
      conf.ndots = n > ResolvConf::kMaxNdots
                       ? ResolvConf::kMaxNdots
                       : static_cast<int>(static_cast<unsigned>(n) & 15u);
    } else if (value(word, "timeout:", &n)) {
      // There is only an upper cap: a zero or negative timeout is kept as written, and ServerWait
      // raises any wait below one second to one.
      conf.timeout_seconds = std::min(n, ResolvConf::kMaxTimeoutSeconds);
    } else if (value(word, "attempts:", &n)) {
      // A zero or negative attempt count is kept as written too.
      conf.attempts = std::min(n, ResolvConf::kMaxAttempts);
    } else if (word.substr(0, 6) == "rotate") {
      // Reached for any word that begins with "rotate", "rotated" included.
      conf.rotate = true;
    } else if (word.substr(0, 12) == "no-tld-query" ||
               word.substr(0, 12) == "no_tld_query") {
      // Both spellings are matched by their first 12 bytes.
      conf.no_tld_query = true;
    }
  }
}

}  // namespace

ResolvConf ParseResolvConf(std::string_view text, std::string_view host_name) {
  ResolvConf conf;
  // Set by any search or domain line, even one a later line replaces, so the host-name fallback
  // applies only when no such line appeared.
  bool have_search = false;
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size()
                                                         : newline + 1);
    // A NUL ends the line, as it ends the C library's string.
    line = line.substr(0, line.find('\0'));
    // Directives must start in the first column, so an indented line fails every Keyword check and
    // is passed over.
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    std::string_view rest;
    if (Keyword(line, "domain", &rest)) {
      std::vector<std::string_view> words = Words(rest);
      // A keyword followed only by blanks leaves the earlier list in place.
      if (words.empty()) continue;
      // domain keeps only its first word and replaces whatever list was there, as a later search
      // line replaces it in turn.
      conf.search.assign(1, std::string(words[0]));
      have_search = true;
    } else if (Keyword(line, "search", &rest)) {
      std::vector<std::string_view> words = Words(rest);
      if (words.empty()) continue;
      conf.search.assign(words.begin(), words.end());
      have_search = true;
    } else if (Keyword(line, "nameserver", &rest)) {
      std::vector<std::string_view> words = Words(rest);
      if (words.empty()) continue;
      std::string server = ServerAddress(words[0]);
      // A fourth or later valid server is parsed and dropped; a server that does not parse takes
      // no slot.
      if (!server.empty() &&
          conf.servers.size() < static_cast<size_t>(ResolvConf::kMaxServers)) {
        conf.servers.push_back(std::move(server));
      }
    } else if (Keyword(line, "options", &rest)) {
      SetOptions(rest, conf);
    }
  }
  // Applied after the loop, so it fills in only when no line gave a valid server.
  if (conf.servers.empty()) conf.servers.push_back("127.0.0.1:53");
  if (!have_search) {
    // For "box.corp.test" the list becomes {"corp.test"}; "sandbox" has no dot and leaves the list
    // empty.
    const size_t dot = host_name.find('.');
    if (dot != std::string_view::npos) {
      conf.search.emplace_back(host_name.substr(dot + 1));
    }
  }
  return conf;
}

ResolvConf ReadSystemResolvConf() {
  char host_name[256] = {};
  // Passing one byte less than the zeroed buffer keeps its last byte a NUL even when the name is
  // cut short. A failure leaves an empty host name, and so no derived search domain.
  if (gethostname(host_name, sizeof host_name - 1) != 0) host_name[0] = '\0';
  std::ifstream in("/etc/resolv.conf", std::ios::binary);
  std::ostringstream text;
  // A missing file gives empty text, which parses to the defaults.
  if (in) text << in.rdbuf();
  return ParseResolvConf(text.str(), host_name);
}

std::chrono::seconds ServerWait(const ResolvConf& conf, int index) {
  // For example, a timeout of 5 with 3 servers gives 5 for server 0, (5 << 1) / 3 = 3 for server 1
  // and (5 << 2) / 3 = 6 for server 2.
  long long seconds = static_cast<long long>(conf.timeout_seconds) << index;
  if (index > 0) seconds /= static_cast<long long>(conf.servers.size());
  // A zero or negative result becomes one second.
  return std::chrono::seconds(seconds <= 0 ? 1 : seconds);
}

}  // namespace vindle
